#include "command_processor/pm4_executor.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "command_processor/interrupts.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "xenos/pm4_packet.h"
#include "command_processor/register_file.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kSwapMarker = 0x53574150;  // "SWAP"
constexpr int64_t kWaitGiveUpNs = 2'000'000'000;
constexpr uint32_t kWaitSpinPolls = 200;
constexpr int64_t kPerfReportNs = 2'000'000'000;
constexpr uint64_t kPerfReportMinUs = 20000;
// The hardware nests two levels of indirect buffers; a few more are allowed, and a deeper one (a
// buffer that reaches itself, say) is skipped instead of recursing until the thread's stack ends.
// Each level multiplies the work a buffer of many calls can ask for, so the bound stays low.
constexpr size_t kMaxIndirectBufferDepth = 4;

uint64_t DecimalEnvironment(const char* name, uint64_t unset) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : unset;
}

// What the environment says at load about tracing and slowing the command stream down: plain
// words, read without the guard of a function's static.
const bool gpuTrace = EnvironmentSet("MOVRA_GPUTRACE");
[[maybe_unused]] const bool kSlowPausesRead =
    (pm4_executor_detail::SlowPauses() = DecimalEnvironment("MOVRA_GPUSLOW", 0), true);

Switch& TracePredication() {
  static Switch s("MOVRA_TRACE_PRED");
  return s;
}

// Both are taken when the library loads, so a later change of the environment does not reach
// them.
[[maybe_unused]] const bool kReadAtLoad = (TracePredication(), true);

// Command-processor thread, except the swap count and the trace budget.
struct ExecutorState {
  uint64_t predMask = ~uint64_t{0};
  uint64_t predSelect = ~uint64_t{0};
  std::atomic<uint64_t> swapCount{0};
  LogBudget predTrace;
  LogBudget ibTrace;
  LogBudget waitGiveUp;
  LogBudget interruptWithoutContext;
  LogBudget tooDeep;
  std::vector<uint32_t> spill;  // shader words of a packet that wraps at the top of memory
};

ExecutorState& State() {
  static ExecutorState state;
  return state;
}

// What an indirect buffer saw the first time it ran in the current frame.
struct IndirectBufferRun {
  uint32_t windowOffset;
  uint32_t surfaceInfo;
  int32_t scissor[4];
};

struct IndirectBufferMap {
  std::unordered_map<uint64_t, IndirectBufferRun> runs;
  uint64_t emptiedAtSwap = 0;
};

IndirectBufferMap& BufferRuns() {
  static IndirectBufferMap map;
  return map;
}

// Time the command processor spent in WAIT_REG_MEM, per wait target, between reports.
struct WaitStatistics {
  // (function, memory, target): the map's order is the report's order.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> totalUs;
  bool started = false;
  int64_t lastReport = 0;
};

WaitStatistics& WaitStats() {
  static WaitStatistics stats;
  return stats;
}

// One packet in guest memory. Words past the packet's data are read as the guest memory that
// follows it; past the top of memory that is physical 0.
struct Packet {
  uint32_t offset;
  uint32_t header;
  uint32_t count;  // data words of a type-0 or type-3 packet

  uint32_t WordOffset(uint32_t i) const { return GuestDwordAfter(offset, i); }
  uint32_t Word(uint32_t i) const { return LoadGuestBig(WordOffset(i)); }
  // Trace lines show 0 for words past the data, so they never print a neighbour's words.
  uint32_t TraceWord(uint32_t i) const { return i <= count ? Word(i) : 0; }
};

using pm4::ConstantRegister;

void Pause() { Clock().cpuPause(); }

uint32_t Poll(bool memory, uint32_t target) {
  return memory ? ReadGuestWord(target) : ReadRegister(target);
}

bool MemoryConditionHolds(const Packet& p, uint32_t function) {
  return pm4::Compare(function, ReadGuestWord(p.Word(2)) & p.Word(4), p.Word(3));
}

int64_t SpinNs() {
  static const int64_t spin = static_cast<int64_t>(DecimalEnvironment("MOVRA_CP_SPIN_MS", 100)) *
                              1'000'000;
  return spin;
}

void NoteWait(uint32_t function, bool memory, uint32_t target, int64_t waitedNs) {
  WaitStatistics& stats = WaitStats();
  int64_t now = NowNs();
  if (!stats.started) {
    stats.started = true;
    stats.lastReport = now;
  }
  stats.totalUs[{function, memory ? 1u : 0u, target}] += static_cast<uint64_t>(waitedNs / 1000);
  if (now - stats.lastReport <= kPerfReportNs) return;
  for (const auto& [key, us] : stats.totalUs) {
    if (us <= kPerfReportMinUs) continue;
    const auto& [f, onMemory, where] = key;
    LogPrintf("perf: CP waited %llu ms on %s %08X (fn %u)",
              static_cast<unsigned long long>(us / 1000), onMemory ? "mem" : "reg", where, f);
  }
  stats.totalUs.clear();
  stats.lastReport = now;
}

void WaitRegMem(const Packet& p) {
  const uint32_t info = p.Word(1);
  const uint32_t function = info & 7;
  const bool memory = info & 0x10;
  const CpDownstream& down = Downstream();
  // A wait may be long: the draw worker goes on with what is queued meanwhile.
  down.publishWorkerRecords();
  // A memory wait that fails, or whose value moves under it, usually waits on work still held
  // in the segment run or the draw worker: hand that on first, or the wait could never end.
  if (memory && function != 7) {
    if (MemoryConditionHolds(p, function)) {
      if (!MemoryConditionHolds(p, function)) down.waitDrawWorker();
    } else {
      down.flushSegments();
      if (!MemoryConditionHolds(p, function)) down.waitDrawWorker();
    }
  }

  const int64_t start = NowNs();
  uint32_t target = 0;
  for (uint32_t i = 0;; ++i) {
    // The guest may rewrite the packet while it waits; each poll takes its words afresh.
    target = p.Word(2);
    const uint32_t reference = p.Word(3);
    const uint32_t mask = p.Word(4);
    if (pm4::Compare(function, Poll(memory, target) & mask, reference)) break;
    const int64_t elapsed = NowNs() - start;
    if (elapsed > kWaitGiveUpNs) {
      if (State().waitGiveUp.Take(1))
        LogPrintf("gpu: WAIT_REG_MEM on %08X never satisfied; continuing", target);
      break;
    }
    if (i < kWaitSpinPolls)
      Pause();
    else if (elapsed < SpinNs())
      Clock().yieldThread();
    else
      Clock().sleepMs(1);
  }

  static Switch perf("MOVRA_PERF");
  if (perf.on) NoteWait(function, memory, target, NowNs() - start);
}

void ConditionalWrite(const Packet& p) {
  const uint32_t info = p.Word(1);
  uint32_t x;
  if (info & 0x10) {
    const CpDownstream& down = Downstream();
    down.flushSegments();
    down.waitDrawWorker();
    x = ReadGuestWord(p.Word(2)) & p.Word(4);
  } else {
    x = ReadRegister(p.Word(2)) & p.Word(4);
  }
  if (!pm4::Compare(info & 7, x, p.Word(3))) return;
  if (info & 0x100)
    WriteMemoryFenced(p.Word(5), p.Word(6));
  else
    WriteRegister(p.Word(5), p.Word(6));
}

void Interrupt(DrawContext& context, const Packet& p) {
  const CpDownstream& down = Downstream();
  down.flushSegments();
  down.waitDrawWorker();
  // The guest's handler reads what the stream wrote before the interrupt.
  static Switch noFenceOrder("MOVRA_NO_FENCE_ORDER");
  if (!noFenceOrder.on) DrainFenceWrites();
  const uint32_t processors = p.Word(1);
  jov::runtime::PPCContext* guest = context.guestContext;
  if (!guest) {
    if (State().interruptWithoutContext.Take(1))
      LogPrintf("gpu: interrupt packet (processors %02X) on a thread without a guest context; "
                "not delivered",
                processors & 0x3F);
    return;
  }
  for (uint32_t n = 0; n < 6; ++n)
    if (processors & (1u << n)) DeliverInterrupt(1, n, *guest);
}

// False, and says so the first time, when the buffer would nest deeper than allowed.
bool NestingAllowed(const DrawContext& context, uint32_t offset, uint32_t dwords) {
  if (context.indirectBuffers.size() < kMaxIndirectBufferDepth) return true;
  if (State().tooDeep.Take(1))
    LogPrintf("gpu: indirect buffer at %08X (%u dwords) nested deeper than %zu buffers; skipped",
              offset, dwords, kMaxIndirectBufferDepth);
  return false;
}

void RunIndirectBuffer(DrawContext& context, uint32_t offset, uint32_t dwords, bool tileReplay) {
  std::vector<IndirectBufferEntry>& stack = context.indirectBuffers;
  stack.push_back({offset, GuestDwordAfter(offset, dwords), tileReplay});
  // The entry is addressed by index: nested buffers may grow the stack and move it.
  const size_t level = stack.size() - 1;
  for (uint32_t c = 0; c < dwords;) {
    const uint32_t packet = GuestDwordAfter(offset, c);
    const uint32_t header = LoadGuestBig(packet);
    stack[level].next = GuestDwordAfter(packet, pm4::PacketDwords(header));
    c += ExecutePacket(context, packet, header);
  }
  stack.pop_back();
}

void IndirectBuffer(DrawContext& context, const Packet& p) {
  ExecutorState& state = State();
  const uint32_t address = p.Word(1);
  const uint32_t dwords = p.Word(2) & 0xFFFFF;
  static Switch traceIb("MOVRA_TRACE_IB");
  if (traceIb.on && state.ibTrace.Take(400))
    LogPrintf("ib: %08X %u dwords, window offset %08X scissor %08X %08X, swaps %llu", address,
              dwords, ReadViewRegister(context, reg::kWindowOffset),
              ReadViewRegister(context, reg::kWindowScissorTopLeft),
              ReadViewRegister(context, reg::kWindowScissorBottomRight),
              static_cast<unsigned long long>(SwapCount()));
  // Judged before the map: a skipped buffer is no run of the frame.
  if (!NestingAllowed(context, PhysicalDwordOffset(address), dwords)) return;

  IndirectBufferMap& map = BufferRuns();
  const uint64_t swaps = SwapCount();
  if (swaps != map.emptiedAtSwap) {
    map.runs.clear();
    map.emptiedAtSwap = swaps;
  }
  const CpDownstream& down = Downstream();
  IndirectBufferRun current{ReadViewRegister(context, reg::kWindowOffset),
                            ReadViewRegister(context, reg::kSurfaceInfo),
                            {}};
  down.windowScissor(context, current.scissor);
  const uint64_t key = (uint64_t{address} << 32) | dwords;
  auto [entry, inserted] = map.runs.try_emplace(key, current);
  // A buffer first run at window offset 0 and run again at another offset on the same surface
  // draws another tile of the same frame (judged only while draws run on this thread).
  bool replay = false;
  if (!inserted) {
    const IndirectBufferRun& first = entry->second;
    if (first.windowOffset == 0 && current.windowOffset != 0 &&
        first.surfaceInfo == current.surfaceInfo && !down.drawWorkerRunning())
      replay = down.noteTileRect(current.surfaceInfo, first.scissor, current.scissor);
  }

  RunIndirectBuffer(context, PhysicalDwordOffset(address), dwords, TileReplay(context) || replay);
}

void Swap(DrawContext& context, const Packet& p) {
  if (p.count < 2 || p.Word(1) != kSwapMarker) return;
  const uint64_t swaps = State().swapCount.fetch_add(1) + 1;
  const CpDownstream& down = Downstream();
  down.endFrameAtSwap(context, swaps, p.Word(2) & 0x1FFFF000);
  down.paceSwap(swaps);
}

void SetLow(uint64_t& value, uint32_t low) { value = (value & 0xFFFFFFFF00000000) | low; }
void SetHigh(uint64_t& value, uint32_t high) {
  value = (value & 0xFFFFFFFF) | (uint64_t{high} << 32);
}

void ExecuteCommand(DrawContext& context, const Packet& p, uint32_t opcode) {
  ExecutorState& state = State();
  const CpDownstream& down = Downstream();
  const uint32_t n = p.count;
  switch (opcode) {
    case pm4::kRegRmw: {
      const uint32_t index = p.Word(1) & 0x1FFF;
      WriteRegister(index, (ReadRegister(index) & p.Word(2)) | p.Word(3));
      break;
    }
    case pm4::kDrawIndex:
      down.handleDraw(context, p.Word(2), n >= 3 ? p.Word(3) : 0, n >= 4 ? p.Word(4) : 0,
                      TileReplay(context));
      break;
    case pm4::kImLoad:
      down.loadShaderFromMemory(context, p.Word(1), p.Word(2));
      break;
    case pm4::kImLoadImmediate: {
      // Without a size word there is no microcode, and nothing past the packet is read.
      if (n < 2) break;
      const uint32_t size = p.Word(2) & 0xFFFF;
      const uint32_t words = n - 2 < size ? n - 2 : size;
      down.routeShaderLoad(context, p.Word(1) & 3, GuestDwords(p.WordOffset(3), words, state.spill),
                           words, p.WordOffset(3));
      break;
    }
    case pm4::kSetConstant:
      WriteRegisters(ConstantRegister(p.Word(1)), p.WordOffset(2), n - 1);
      break;
    case pm4::kLoadConstants:
      WriteRegisters(ConstantRegister(p.Word(2)), PhysicalDwordOffset(p.Word(1)),
                     p.Word(3) & 0xFFF);
      break;
    case pm4::kDrawIndexAuto:
      down.handleDraw(context, p.Word(1), 0, 0, TileReplay(context));
      break;
    case pm4::kIndirectBuffer:
    case pm4::kIndirectBufferPfd:
      IndirectBuffer(context, p);
      break;
    case pm4::kWaitRegMem:
      WaitRegMem(p);
      break;
    case pm4::kMemWrite: {
      const uint32_t address = p.Word(1);
      for (uint32_t i = 0; i + 1 < n; ++i) WriteMemoryFenced(address + 4 * i, p.Word(2 + i));
      break;
    }
    case pm4::kCondWrite:
      ConditionalWrite(p);
      break;
    case pm4::kSetPredMask:
      state.predMask = (uint64_t{p.Word(1)} << 32) | p.Word(2);
      break;
    case pm4::kSetPredSelect:
      state.predSelect = (uint64_t{p.Word(1)} << 32) | p.Word(2);
      break;
    case pm4::kInterrupt:
      Interrupt(context, p);
      break;
    case pm4::kSetRegisters:
      WriteRegisters(p.Word(1) & 0xFFFF, p.WordOffset(2), n - 1);
      break;
    case pm4::kEventWrite:
      WriteMemoryFenced(p.Word(2), (p.Word(1) & 0x80000000)
                                       ? static_cast<uint32_t>(SwapCount())
                                       : p.Word(3));
      break;
    case pm4::kEventWriteExtent: {
      // The extent report: a fixed answer, since no extent is measured.
      const uint32_t target = PhysicalDwordOffset(p.Word(1));
      StoreGuestBig(target, 0x00000400);
      StoreGuestBig(GuestDwordAfter(target, 1), 0x00000400);
      StoreGuestBig(GuestDwordAfter(target, 2), 0x00000001);
      break;
    }
    case pm4::kEventWriteZpd:
      down.zpdEvent(context);
      break;
    case pm4::kPredMaskLow:
      SetLow(state.predMask, p.Word(1));
      break;
    case pm4::kPredMaskHigh:
      SetHigh(state.predMask, p.Word(1));
      break;
    case pm4::kPredSelectLow:
      SetLow(state.predSelect, p.Word(1));
      break;
    case pm4::kPredSelectHigh:
      SetHigh(state.predSelect, p.Word(1));
      break;
    case pm4::kSwap:
      Swap(context, p);
      break;
    default:
      break;
  }
}

void TracePredicated(const Packet& p, uint32_t opcode, bool run) {
  ExecutorState& state = State();
  // Streams that use no predication leave both words at 0xFFFFFFFF; their packets would only
  // flood the trace.
  if (!(state.predMask == 0xFFFFFFFF && state.predSelect == 0xFFFFFFFF)) {
    const uint64_t limit = DecimalEnvironment("MOVRA_TRACE_PRED_MAX", 400);
    if (state.predTrace.Take(limit))
      LogPrintf("pred: op %02X mask %016llX select %016llX -> %s", opcode,
                static_cast<unsigned long long>(state.predMask),
                static_cast<unsigned long long>(state.predSelect), run ? "run" : "skip");
  }
  if (opcode == pm4::kSetConstant && run && state.predTrace.Count() <= 99999999)
    LogPrintf("pred: set constant %08X: %08X %08X %08X (count %u)", p.TraceWord(1),
              p.TraceWord(2), p.TraceWord(3), p.TraceWord(4), p.count);
}

[[gnu::noinline]] uint32_t ExecuteType3(DrawContext& context, const Packet& p) {
  ExecutorState& state = State();
  const uint32_t opcode = pm4::Opcode(p.header);
  const bool predicated = pm4::Predicated(p.header);
  const bool run = (state.predMask & state.predSelect) != 0;
  if (predicated && TracePredication().on) TracePredicated(p, opcode, run);
  if (opcode != pm4::kNop && Downstream().drawTraceArmed())
    LogPrintf("pm4: op %02X count %u%s", opcode, p.count,
              predicated && !run ? " (predicated off)" : "");
  if (predicated && !run) return p.count + 1;
  if (opcode != pm4::kNop && gpuTrace)
    LogPrintf("gpu: %08X op %02X count %u: %08X %08X %08X %08X", p.offset, opcode, p.count,
              p.Word(1), p.TraceWord(2), p.TraceWord(3), p.TraceWord(4));
  ExecuteCommand(context, p, opcode);
  return p.count + 1;
}

// Types 1 and 3, out of the register packets' path.
[[gnu::noinline]] uint32_t ExecuteCommandPacket(DrawContext& context, uint32_t offset,
                                                uint32_t header) {
  if (pm4::Type(header) == pm4::kType1) {
    WriteRegisterPair(pm4::Type1First(header), pm4::Type1Second(header),
                      LoadGuestBig(GuestDwordAfter(offset, 1)),
                      LoadGuestBig(GuestDwordAfter(offset, 2)));
    return 3;
  }
  return ExecuteType3(context, Packet{offset, header, pm4::Count(header)});
}

}  // namespace

uint32_t ExecutePacket(DrawContext& context, uint32_t offset) {
  return ExecutePacket(context, offset, LoadGuestBig(offset));
}

namespace pm4_executor_detail {

uint32_t ExecuteAnyPacket(DrawContext& context, uint32_t offset, uint32_t header) {
  for (uint64_t i = 0, pauses = SlowPauses(); i < pauses; ++i) Pause();
  uint32_t dwords;
  switch (pm4::Type(header)) {
    case pm4::kType0: {
      const uint32_t base = pm4::Type0Base(header);
      const uint32_t count = pm4::Count(header);
      const uint32_t data = GuestDwordAfter(offset, 1);
      if (pm4::Type0OneRegister(header))
        WriteOneRegister(base, data, count);
      else
        WriteRegisters(base, data, count);
      dwords = count + 1;
      break;
    }
    case pm4::kType2:
      return 1;
    default:
      dwords = ExecuteCommandPacket(context, offset, header);
      break;
  }
  return dwords;
}

}  // namespace pm4_executor_detail

uint64_t SwapCount() { return State().swapCount.load(); }

void ExecuteIndirectBuffer(DrawContext& context, uint32_t offset, uint32_t dwords) {
  if (!NestingAllowed(context, offset, dwords)) return;
  RunIndirectBuffer(context, offset, dwords, TileReplay(context));
}

bool TileReplay(const DrawContext& context) {
  return !context.indirectBuffers.empty() && context.indirectBuffers.back().tileReplay;
}

uint64_t PredicationMask() { return State().predMask; }

uint64_t PredicationSelect() { return State().predSelect; }

}  // namespace quab2gpu

#include "support/pm4_fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/lookahead_scan.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "command_processor/shader_load.h"
#include "common/guest_memory.h"
#include "jov/jovruntime.h"
#include "platform/clock.h"
#include "support/pm4_builder.h"
#include "xenos/pm4_packet.h"

namespace movratest {
namespace {

using namespace quab2gpu;
namespace packet = quab2gpu::pm4;  // the console's packet format
namespace build = movratest::pm4;  // the tests' packet builder

constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint64_t kGuard = 0x01000000;  // past the guest space: never mapped readable
constexpr uint32_t kViewBegin = 0xA0000000;
// The physical view and the most any packet, buffer or load reads past its end.
constexpr uint32_t kViewEnd = 0xC0800000;
constexpr size_t kFillChunk = 2 << 20;

// The guest address space of the runs: reserved without access, the physical view mapped
// privately from one chunk of 0xFF bytes. A run's writes land in private pages, which the next
// run drops again.
struct FuzzMemory {
  uint8_t* base = nullptr;
  bool ok = false;

  FuzzMemory() {
    void* space = mmap(nullptr, kGuestSpace + kGuard, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) return;
    base = static_cast<uint8_t*>(space);
    const int fill = memfd_create("movra-pm4-fuzz", MFD_CLOEXEC);
    if (fill < 0 || ftruncate(fill, kFillChunk) != 0) return;
    std::vector<uint8_t> ones(kFillChunk, 0xFF);
    if (pwrite(fill, ones.data(), ones.size(), 0) != static_cast<ssize_t>(ones.size())) return;
    for (uint64_t at = kViewBegin; at < kViewEnd; at += kFillChunk)
      if (mmap(base + at, kFillChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fill, 0) ==
          MAP_FAILED)
        return;
    close(fill);
    ok = true;
  }

  void Reset() const { madvise(base + kViewBegin, kViewEnd - kViewBegin, MADV_DONTNEED); }
};

FuzzMemory& Memory() {
  static FuzzMemory* memory = new FuzzMemory;
  return *memory;
}

// What the run's downstream saw that breaks a promise; the first one is kept.
struct RunState {
  uint8_t flags = 0;
  std::string broken;
  uint64_t checksum = 0;  // of every word handed on, so each is read
};

RunState& Run() {
  static RunState state;
  return state;
}

void Break(const char* what) {
  if (Run().broken.empty()) Run().broken = what;
}

bool InGuest(const void* p, uint64_t bytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = reinterpret_cast<uintptr_t>(Memory().base);
  return at >= base && at - base <= kGuestSpace && bytes <= kGuestSpace - (at - base);
}

// Words handed on: read every one (a buffer that is not what it claims faults or trips the
// sanitizer here), and those in guest memory must lie inside it.
void Touch(const uint32_t* words, uint32_t count) {
  if (count > 0 && !words) {
    Break("words handed on without a buffer");
    return;
  }
  const uintptr_t at = reinterpret_cast<uintptr_t>(words);
  const uintptr_t base = reinterpret_cast<uintptr_t>(Memory().base);
  if (at >= base && at < base + kGuestSpace + kGuard && !InGuest(words, uint64_t{count} * 4)) {
    Break("words handed on past the end of guest memory");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) Run().checksum += words[i];
}

void CheckRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
  if (type != kRecordRegisters && type != kRecordFencedWrite && type != kRecordRawWrite)
    Break("a record of an unknown type");
  if (type == kRecordRegisters && (lead >= kRegisterCount || count > kRegisterCount - lead))
    Break("a register record past the register file");
  if (type != kRecordRegisters && count != 1) Break("a write record without exactly one value");
  Touch(words, count);
}

CpDownstream FuzzDownstream() {
  CpDownstream d = DefaultDownstream();
  // Every draw scans the stream ahead of it, as a wait of the draw would: the scan reads nothing
  // outside guest memory and leaves the executor's predication as it was.
  d.handleDraw = [](DrawContext& context, uint32_t, uint32_t, uint32_t, bool) {
    const uint64_t mask = PredicationMask(), select = PredicationSelect();
    const LookaheadScanCounts counts =
        ScanAhead(context, LookaheadSink{.draw = [](void*, const LookaheadDraw&) {}, .user = nullptr});
    if (mask != PredicationMask() || select != PredicationSelect())
      Break("the lookahead changed the executor's predication");
    if (counts.packets > kLookaheadPacketLimit) Break("the lookahead read past its packet limit");
  };
  d.routeShaderLoad = [](DrawContext&, uint32_t type, const uint32_t* words, uint32_t count,
                         uint32_t) {
    if (type > 3) Break("a shader load of a type past 3");
    if (count > 0x10000) Break("a shader load of more than 65536 dwords");
    Touch(words, count);
  };
  d.loadShaderFromMemory = [](DrawContext& context, uint32_t w1, uint32_t w2) {
    LoadShaderFromMemoryInMode(context, w1, w2, (Run().flags & kPm4FuzzCopyLoads) != 0);
  };
  d.endFrameAtSwap = [](DrawContext&, uint64_t, uint32_t frontBuffer) {
    if (frontBuffer & ~0x1FFFF000u) Break("a front buffer off its 4 KiB grid");
  };
  d.paceSwap = [](uint64_t) {};
  d.zpdEvent = [](DrawContext&) {};
  d.storeGammaLut = [](uint32_t index, uint32_t) {
    if (index > 0xFF) Break("a gamma table index past 255");
  };
  d.storeGammaPwl = [](uint32_t index, uint32_t component, uint32_t) {
    if (index > 0x7F || component > 2) Break("a piecewise gamma entry past the ramp");
  };
  d.noteTileRect = [](uint32_t, const int32_t*, const int32_t*) {
    return (Run().flags & kPm4FuzzTileReplay) != 0;
  };
  d.windowScissor = [](const DrawContext&, int32_t out[4]) { out[0] = out[1] = 0, out[2] = out[3] = 8192; };
  d.drawTraceArmed = [] { return false; };
  // No fence: every memory write lands at once, so no writer thread runs.
  d.signalFence = [] { return uint64_t{0}; };
  d.waitFence = [](uint64_t, void*) {};
  d.drainWritebacks = [](uint64_t) {};
  d.drawWorkerRunning = [] { return (Run().flags & kPm4FuzzWorker) != 0; };
  d.putWorkerRecord = CheckRecord;
  d.waitDrawWorker = [] {};
  d.recording = [] { return (Run().flags & kPm4FuzzRecording) != 0; };
  d.appendSegmentRecord = CheckRecord;
  d.flushSegments = [] {};
  return d;
}

// Time moves only when the executor pauses, yields or sleeps, so a wait that is never
// satisfied gives up after 2 s of this clock in a few thousand polls.
std::atomic<int64_t>& FakeNow() {
  static std::atomic<int64_t> now{1'000'000'000};
  return now;
}

void InstallFakeClock() {
  InstallClock(ClockHooks{
      [] { return FakeNow().load(); },
      [](uint32_t ms) { FakeNow() += (ms == 0 ? 1 : int64_t{ms}) * 1'000'000; },
      [] { FakeNow() += 1'000'000; },
      [] { FakeNow() += 1000; },
  });
}

// The command-processor thread's context for every run, with a guest context for interrupts.
DrawContext& FuzzContext() {
  static jov::runtime::PPCContext guest{};
  static DrawContext context;
  context.guestContext = &guest;
  return context;
}

uint32_t Offset(uint32_t physical) { return physical | kViewBegin; }

void Store(uint32_t physical, const std::vector<uint32_t>& words) {
  build::StoreBig(GuestBase(), Offset(physical), words);
}

// A prologue of this harness's own before each run: predication back to all ones and a swap,
// so the tile-replay map of one run never reaches into the next.
constexpr uint32_t kPrologue = 0x00080000;

void Prologue() {
  Store(kPrologue, {build::Type3(packet::kSetPredMask, 2), 0xFFFFFFFF, 0xFFFFFFFF,
                    build::Type3(packet::kSetPredSelect, 2), 0xFFFFFFFF, 0xFFFFFFFF,
                    build::Type3(packet::kSwap, 2), 0x53574150, 0});
  for (uint32_t at = 0; at < 9; at += ExecutePacket(FuzzContext(), Offset(kPrologue) + 4 * at)) {
  }
}


}  // namespace

std::vector<uint8_t> Pm4FuzzInput(uint8_t flags, const std::vector<uint32_t>& ring,
                                  const std::vector<uint32_t>& window) {
  std::vector<uint8_t> bytes = {flags, static_cast<uint8_t>(std::min<size_t>(ring.size(), 255))};
  for (const std::vector<uint32_t>* part : {&ring, &window})
    for (uint32_t word : *part) {
      const uint32_t guest = __builtin_bswap32(word);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&guest);
      bytes.insert(bytes.end(), p, p + 4);
    }
  return bytes;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> Pm4FuzzSeeds() {
  using namespace packet;
  using build::Type0;
  using build::Type1;
  using build::Type3;
  const uint32_t ib = kFuzzWindow;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  seeds.push_back({"registers", Pm4FuzzInput(0, {Type0(0x2000, 2), 1, 2, Type0(0x1925, 3, true),
                                                 7, 8, 9, Type1(0x578, 0x1DD), 3, 4,
                                                 build::kType2},
                                             {})});
  seeds.push_back({"constants", Pm4FuzzInput(0, {Type3(kSetConstant, 3), 0x00010004, 5, 6,
                                                 Type3(kLoadConstants, 3), ib, 0x00000010, 4,
                                                 Type3(kSetRegisters, 2), 0x2080, 9,
                                                 Type3(kRegRmw, 3), 0x2000, 0xFF, 0x100},
                                             {1, 2, 3, 4})});
  seeds.push_back({"indirect", Pm4FuzzInput(kPm4FuzzTileReplay,
                                            {Type3(kIndirectBuffer, 2), ib, 6, Type0(0x2080, 1),
                                             0x10, Type3(kIndirectBufferPfd, 2), ib, 6},
                                            {Type0(0x2100, 1), 0xAB, Type3(kIndirectBuffer, 2),
                                             ib + 0x40, 3, build::kType2})});
  seeds.push_back({"shaders", Pm4FuzzInput(kPm4FuzzCopyLoads,
                                           {Type3(kImLoadImmediate, 4), 0, 2, 0x11, 0x22,
                                            Type3(kImLoad, 2), ib | 1, 4},
                                           {0x31, 0x32, 0x33, 0x34})});
  seeds.push_back({"memory", Pm4FuzzInput(kPm4FuzzWorker,
                                          {Type3(kMemWrite, 3), ib | 2, 5, 6,
                                           Type3(kEventWrite, 3), 0x80000000, ib | 2, 7,
                                           Type3(kEventWriteExtent, 1), ib,
                                           Type3(kCondWrite, 6), 0x113, ib, 0, 0, ib, 1,
                                           Type3(kWaitRegMem, 5), 0x13, ib, 0, 0, 0},
                                          {0})});
  seeds.push_back({"frame", Pm4FuzzInput(kPm4FuzzRecording,
                                         {Type3(kPredMaskLow, 1), 1, Type3(kPredSelectLow, 1), 1,
                                          Type3(kDrawIndex, 4, true), 0, 4, ib, 16,
                                          Type3(kDrawIndexAuto, 1), 4, Type3(kEventWriteZpd, 1),
                                          0, Type3(kInterrupt, 1), 0x21, Type3(kSwap, 2),
                                          0x53574150, 0x1F000123},
                                         {})});
  return seeds;
}

std::string RunPm4Input(const uint8_t* data, size_t size) {
  FuzzMemory& memory = Memory();
  if (!memory.ok) return "no guest memory for the run";
  if (size < 2) return {};
  static const bool installed = [] {
    InstallFakeClock();
    return true;
  }();
  (void)installed;
  memory.Reset();
  SetGuestBase(memory.base);
  std::memset(LiveRegisterFile(), 0, 4 * size_t{kRegisterCount});
  Run() = RunState{};
  Run().flags = data[0];
  InstallDownstream(FuzzDownstream());
  Prologue();

  const size_t dwords = (size - 2) / 4;
  const uint32_t ringDwords = static_cast<uint32_t>(std::min<size_t>(data[1], dwords));
  const uint8_t* body = data + 2;
  std::memcpy(GuestPointer(Offset(kFuzzRing)), body, size_t{ringDwords} * 4);
  std::memcpy(GuestPointer(Offset(kFuzzWindow)), body + size_t{ringDwords} * 4,
              (dwords - ringDwords) * 4);

  // The ring reader's loop over the ring, one packet at a time, each taking what its header says.
  uint32_t at = 0;
  for (uint32_t step = 0; at < ringDwords && step < kFuzzRingSteps; ++step) {
    const uint32_t offset = Offset(kFuzzRing) + 4 * at;
    const uint32_t occupied = packet::PacketDwords(LoadGuestBig(offset));
    const uint32_t consumed = ExecutePacket(FuzzContext(), offset);
    if (consumed != occupied) return "a packet consumed other than its size";
    if (!FuzzContext().indirectBuffers.empty()) return "an indirect buffer left on the stack";
    at += consumed;
  }
  InstallDownstream(DefaultDownstream());
  return Run().broken;
}

}  // namespace movratest

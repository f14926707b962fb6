#include "command_processor/ring_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/stop_signal.h"
#include "command_processor/pm4_executor.h"
#include "xenos/pm4_packet.h"
#include "command_processor/register_file.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kScratchBytes = 4 * pm4::kMaxPacketDwords + 4;
// Register packets (types 0 to 2) change nothing the guest waits on but the read pointer, which
// is published before the next command packet and after it, at the end of the turn, and at the
// latest once this many dwords ran unpublished.
constexpr uint32_t kQuietPublishDwords = 1024;

struct RingState {
  std::mutex lock;  // guards the fields below and the publication of the read pointer
  uint32_t base = 0;
  uint32_t dwords = 0;
  std::atomic<uint32_t> rptr{0};
  // Changed under the lock; also loaded without it after a run of register packets.
  std::atomic<uint32_t> generation{0};
  // Moved by every new ring (with the generation) and by the stop: the one word a run of
  // register packets looks at between two packets.
  std::atomic<uint32_t> changes{0};
  std::atomic<uint32_t> rptrWriteback{0};
};

RingState& Ring() {
  static RingState ring;
  return ring;
}

// Written only by the command-processor thread.
struct ReaderState {
  uint32_t nextPacket = 0;
  uint32_t scratch = 0;  // guest copy of a packet that wraps around the ring's end
  bool scratchFailed = false;
  LogBudget partialPacket;  // a packet waits for the rest of its words
  LogBudget oversizedPacket;
  // Idle accounting for MOVRA_PERF.
  bool idle = false;
  int64_t idleSince = 0;
  double idleSeconds = 0;
  int64_t windowStart = 0;
};

ReaderState& Reader() {
  static ReaderState reader;
  return reader;
}

StopSignal& ReaderStop() {
  static StopSignal* stop = new StopSignal;
  return *stop;
}

bool PerfEnabled() {
  static const bool perf = EnvironmentSet("MOVRA_PERF");
  return perf;
}

void CloseIdlePeriod(ReaderState& reader) {
  int64_t now = NowNs();
  if (reader.windowStart == 0) reader.windowStart = now;
  if (reader.idle) {
    reader.idleSeconds += static_cast<double>(now - reader.idleSince) / 1e9;
    reader.idle = false;
  }
  double window = static_cast<double>(now - reader.windowStart) / 1e9;
  if (window >= 2.0) {
    LogPrintf("perf: command processor idle %.0f%% of the time (waiting on the title to queue work)",
              reader.idleSeconds / window * 100.0);
    reader.idleSeconds = 0;
    reader.windowStart = now;
  }
}

// Guest offset of a packet that runs past the ring's end, copied whole into one buffer.
uint32_t CopyWrappedPacket(ReaderState& reader, uint32_t base, uint32_t dwords, uint32_t rptr,
                           uint32_t size) {
  if (!reader.scratch && !reader.scratchFailed) {
    const Host& host = GetHost();
    reader.scratch = host.alloc ? host.alloc(false, kScratchBytes, 16) : 0;
    if (!reader.scratch) {
      reader.scratchFailed = true;
      LogPrintf("gpu: no guest memory for packets that wrap the ring; they are skipped");
    }
  }
  if (!reader.scratch) return 0;
  for (uint32_t i = 0; i < size; ++i)
    std::memcpy(GuestPointer(reader.scratch + 4 * i),
                GuestPointer(GuestDwordAfter(base, (rptr + i) % dwords)), 4);
  return reader.scratch;
}

// Where a run of register packets may go: each packet must lie whole before `end` (the write
// pointer, the ring's end or the end of the guest memory's part, whichever comes first, so the
// packets' words are contiguous), and the run stops after the packet that reaches `publishAt`
// (at most `end`), where the read pointer is due to the guest.
struct RegisterRun {
  uint32_t end;
  uint32_t publishAt;
  uint32_t mask;     // of ring positions
  uint32_t changes;  // RingState::changes when the turn began
};

// Register packets (types 0 to 2) back to back from ring position `next`, whose header at guest
// offset `at` is `header` and whose `size` dwords lie whole before the run's end. Between two
// packets only the run's bounds, the ring's changes and the next header are looked at; the run
// ends before a command packet. Returns the ring position after the last packet run (not
// masked).
uint32_t RunRegisterPackets(DrawContext& context, ReaderState& reader, const RegisterRun& run,
                            uint32_t next, uint32_t at, uint32_t header, uint32_t size) {
  const std::atomic<uint32_t>& changes = Ring().changes;
  for (;;) {
    next += size;
    reader.nextPacket = next & run.mask;
    // A register packet occupies its size by the packet size rule, whatever it writes; its
    // words lie whole inside the part.
    ExecutePacketInPart(context, at, header);
    at += 4 * size;  // inside the part: the run ends at the part's end at the latest
    if (next >= run.publishAt || changes.load(std::memory_order_acquire) != run.changes) break;
    header = LoadGuestBig(at);
    if (pm4::Type(header) == pm4::kType3) break;
    size = pm4::PacketDwords(header);
    if (next + size > run.end) break;
  }
  return next;
}

}  // namespace

void InitRing(uint32_t address, uint32_t sizeLog2) {
  RingState& ring = Ring();
  uint32_t base, dwords;
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    // Packets are dwords: a ring base off a dword boundary is taken as the dword holding it.
    ring.base = base = PhysicalDwordOffset(address);
    ring.dwords = dwords = (1u << ((sizeLog2 + 3) & 31)) >> 2;
    ring.rptr = 0;
    ring.generation.fetch_add(1, std::memory_order_relaxed);
    ring.changes.fetch_add(1, std::memory_order_release);
    StoreRegister(reg::kRingReadPointer, 0);
    StoreRegister(reg::kRingWritePointer, 0);
  }
  LogPrintf("gpu: ring buffer at %08X, %u dwords", base, dwords);
}

void InitRptrWriteback(uint32_t address, uint32_t blockSizeLog2) {
  // The driver's word is a dword, at the dword holding the address.
  uint32_t offset = PhysicalDwordOffset(address);
  Ring().rptrWriteback.exchange(offset);
  LogPrintf("gpu: rptr writeback at %08X (from %08X), block log2 %u", offset, address,
            blockSizeLog2);
}

bool ProcessRing(DrawContext& context) {
  RingState& ring = Ring();
  ReaderState& reader = Reader();
  uint32_t base, dwords, generation, changes;
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    base = ring.base;
    dwords = ring.dwords;
    generation = ring.generation.load(std::memory_order_relaxed);
    // Acquire: a stop that moved it is seen with it.
    changes = ring.changes.load(std::memory_order_acquire);
  }
  if (base == 0 || dwords == 0) {
    Clock().sleepMs(1);
    return false;
  }
  const uint32_t wptr = ReadRegister(reg::kRingWritePointer) % dwords;
  const uint32_t mask = dwords - 1;  // the size is a power of two

  static Switch noRptrHold("MOVRA_NO_RPTR_HOLD");
  uint32_t rptr = ring.rptr.load(std::memory_order_relaxed);
  uint32_t unpublished = 0;  // dwords run since the read pointer was last published
  // False when the driver set a new ring meanwhile: it starts from 0, the packets since the last
  // publication uncounted.
  auto publish = [&] {
    unpublished = 0;
    std::lock_guard<std::mutex> hold(ring.lock);
    if (ring.generation.load(std::memory_order_relaxed) != generation) return false;
    ring.rptr = rptr;
    if (Downstream().recording() && !noRptrHold.on) return true;
    StoreRegister(reg::kRingReadPointer, rptr);
    if (uint32_t writeback = ring.rptrWriteback.load()) StoreGuestBig(writeback, rptr);
    return true;
  };

  bool executed = false;
  const StopSignal& stop = ReaderStop();
  while (rptr != wptr && !stop.Stopped()) {
    // A ring that reaches the top of memory goes on at physical 0.
    const uint32_t at = GuestDwordAfter(base, rptr);
    const uint32_t header = LoadGuestBig(at);
    const uint32_t size = pm4::PacketDwords(header);
    // As the ring hardware does, a packet runs only once the write pointer covers all of it:
    // the words past the write pointer are old ring contents. Until then the reader waits as on
    // an empty ring and reads the ring afresh on its next turn.
    const uint32_t covered = (wptr - rptr) & mask;
    const bool fits = size <= covered;
    if (!fits && size < dwords) {
      if (reader.partialPacket.Take(1))
        LogPrintf("gpu: packet at ring position %u needs %u dwords, the write pointer covers %u; "
                  "waiting for the rest",
                  rptr, size, covered);
      break;
    }
    if (!executed && PerfEnabled()) CloseIdlePeriod(reader);
    executed = true;
    // A command packet may wait, interrupt or hand work on: the guest sees the read pointer at
    // it, as after every packet before.
    const bool quiet = pm4::Type(header) != pm4::kType3;
    if (!quiet && unpublished != 0 && !publish()) return true;
    uint32_t consumed = covered;
    if (fits && quiet && rptr + size <= dwords && size <= DwordsToPartEnd(at)) {
      // Register packets that lie whole before the write pointer, the ring's end and the top of
      // memory run back to back, up to the publication bound.
      const uint32_t end = std::min(wptr > rptr ? wptr : dwords, rptr + DwordsToPartEnd(at));
      const RegisterRun run{.end = end,
                            .publishAt = std::min(end, rptr + (kQuietPublishDwords - unpublished)),
                            .mask = mask,
                            .changes = changes};
      consumed = RunRegisterPackets(context, reader, run, rptr, at, header, size) - rptr;
      if (ring.generation.load(std::memory_order_relaxed) != generation) return true;
    } else if (fits) {
      reader.nextPacket = (rptr + size) & mask;
      uint32_t offset = at;
      consumed = size;
      if (rptr + size > dwords) offset = CopyWrappedPacket(reader, base, dwords, rptr, size);
      if (offset) consumed = ExecutePacket(context, offset, header);
    } else if (reader.oversizedPacket.Take(1)) {
      // The ring can never hold it whole: what the driver queued is dropped, so the reader
      // neither waits for ever nor runs through old ring contents.
      LogPrintf("gpu: packet at ring position %u needs %u dwords, more than the ring's %u; the "
                "%u dwords queued are dropped",
                rptr, size, dwords, covered);
    }
    rptr = (rptr + consumed) & mask;
    unpublished += consumed;
    if (quiet && fits && unpublished < kQuietPublishDwords && rptr != wptr) {
      if (ring.generation.load(std::memory_order_relaxed) != generation) return true;
      continue;
    }
    if (!publish()) return true;
  }
  // Stopped, or before a packet not yet whole, with register packets unpublished.
  if (unpublished != 0 && !publish()) return true;
  if (executed) return true;
  // Nothing to do: the ring is empty or its next packet is not whole yet. What the stream
  // handed on is passed on in full before the reader idles.
  const CpDownstream& down = Downstream();
  down.flushSegments();
  down.publishWorkerRecords();
  if (PerfEnabled() && !reader.idle) {
    reader.idle = true;
    reader.idleSince = NowNs();
  }
  Clock().sleepMs(0);
  return false;
}

void CommandProcessorThread(jov::runtime::PPCContext& guest) {
  // Lives as long as the thread, which parks at shutdown and stays until the process ends.
  DrawContext context;
  // Interrupt packets run the guest's callback on this thread's guest context.
  context.guestContext = &guest;
  StopSignal& stop = ReaderStop();
  if (EnvironmentSet("MOVRA_DRAW_THREAD") && !stop.Stopped()) StartDrawWorker();
  while (!stop.Stopped()) ProcessRing(context);
  // Between packets, holding nothing: the host's thread waits here until the process ends.
  stop.Park();
}

bool ParkCommandProcessor(uint32_t ms) {
  StopSignal& stop = ReaderStop();
  stop.Stop();
  Ring().changes.fetch_add(1, std::memory_order_release);
  return stop.WaitParked(ms);
}

uint32_t NextPacket() { return Reader().nextPacket; }

RingPlace CurrentRing() {
  RingState& ring = Ring();
  std::lock_guard<std::mutex> hold(ring.lock);
  return {ring.base, ring.dwords};
}

uint32_t RingReadPointer() {
  return Ring().rptr.load();
}

void PublishHeldReadPointer() {
  RingState& ring = Ring();
  std::lock_guard<std::mutex> hold(ring.lock);
  const uint32_t rptr = ring.rptr.load(std::memory_order_relaxed);
  StoreRegister(reg::kRingReadPointer, rptr);
  if (uint32_t writeback = ring.rptrWriteback.load()) StoreGuestBig(writeback, rptr);
}

}  // namespace quab2gpu

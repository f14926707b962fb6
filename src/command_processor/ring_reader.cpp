#include "command_processor/ring_reader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_routing.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "command_processor/pm4_executor.h"
#include "xenos/pm4_packet.h"
#include "command_processor/register_file.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kScratchBytes = 4 * pm4::kMaxPacketDwords + 4;

struct RingState {
  std::mutex lock;  // guards the fields below and the publication of the read pointer
  uint32_t base = 0;
  uint32_t dwords = 0;
  std::atomic<uint32_t> rptr{0};  // also read without the lock at the top of each packet
  uint32_t generation = 0;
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

thread_local std::vector<IndirectBufferEntry> indirectBuffers;
thread_local jov::runtime::PPCContext* guestContext = nullptr;

bool PerfEnabled() {
  static const bool perf = std::getenv("MOVRA_PERF") != nullptr;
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
    Host& host = GetHost();
    reader.scratch = host.alloc ? host.alloc(false, kScratchBytes, 16) : 0;
    if (!reader.scratch) {
      reader.scratchFailed = true;
      LogPrintf("gpu: no guest memory for packets that wrap the ring; they are skipped");
    }
  }
  if (!reader.scratch) return 0;
  for (uint32_t i = 0; i < size; ++i)
    std::memcpy(GuestPointer(reader.scratch + 4 * i), GuestPointer(base + 4 * ((rptr + i) % dwords)),
                4);
  return reader.scratch;
}

}  // namespace

void InitRing(uint32_t address, uint32_t sizeLog2) {
  RingState& ring = Ring();
  uint32_t base, dwords;
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.base = base = PhysicalOffset(address);
    ring.dwords = dwords = (1u << ((sizeLog2 + 3) & 31)) >> 2;
    ring.rptr = 0;
    ring.generation += 1;
    StoreRegister(reg::kRingReadPointer, 0);
    StoreRegister(reg::kRingWritePointer, 0);
  }
  LogPrintf("gpu: ring buffer at %08X, %u dwords", base, dwords);
}

void InitRptrWriteback(uint32_t address, uint32_t blockSizeLog2) {
  uint32_t offset = PhysicalOffset(address);
  Ring().rptrWriteback.exchange(offset);
  LogPrintf("gpu: rptr writeback at %08X (from %08X), block log2 %u", offset, address,
            blockSizeLog2);
}

bool ProcessRing() {
  RingState& ring = Ring();
  ReaderState& reader = Reader();
  uint32_t base, dwords, generation;
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    base = ring.base;
    dwords = ring.dwords;
    generation = ring.generation;
  }
  if (base == 0 || dwords == 0) {
    Clock().sleepMs(1);
    return false;
  }
  uint32_t wptr = ReadRegister(reg::kRingWritePointer) % dwords;
  if (ring.rptr == wptr) {
    Downstream().flushSegments();
    if (PerfEnabled() && !reader.idle) {
      reader.idle = true;
      reader.idleSince = NowNs();
    }
    Clock().sleepMs(0);
    return false;
  }
  if (PerfEnabled()) CloseIdlePeriod(reader);

  static Switch noRptrHold("MOVRA_NO_RPTR_HOLD");
  const StopSignal& stop = ReaderStop();
  while (ring.rptr != wptr && !stop.Stopped()) {
    uint32_t rptr = ring.rptr;
    uint32_t size = pm4::PacketDwords(LoadGuestBig(base + 4 * rptr));
    reader.nextPacket = (rptr + size) % dwords;
    uint32_t offset = base + 4 * rptr;
    uint32_t consumed = size;
    if (rptr + size > dwords) offset = CopyWrappedPacket(reader, base, dwords, rptr, size);
    if (offset) consumed = ExecutePacket(offset);

    std::lock_guard<std::mutex> hold(ring.lock);
    // The driver set a new ring while the packet ran: it starts from 0, this packet uncounted.
    if (ring.generation != generation) return true;
    ring.rptr = (rptr + consumed) % dwords;
    if (Downstream().recording() && !noRptrHold.on) continue;
    StoreRegister(reg::kRingReadPointer, ring.rptr);
    if (uint32_t writeback = ring.rptrWriteback.load()) StoreGuestBig(writeback, ring.rptr.load());
  }
  return true;
}

void CommandProcessorThread(jov::runtime::PPCContext& context) {
  // Interrupt packets run the guest's callback on this thread's context.
  SetThreadGuestContext(&context);
  StopSignal& stop = ReaderStop();
  if (std::getenv("MOVRA_DRAW_THREAD") && !stop.Stopped()) StartDrawWorker();
  while (!stop.Stopped()) ProcessRing();
  // Between packets, holding nothing: the host's thread waits here until the process ends.
  stop.Park();
}

bool ParkCommandProcessor(uint32_t ms) {
  StopSignal& stop = ReaderStop();
  stop.Stop();
  return stop.WaitParked(ms);
}

void ExecuteIndirectBuffer(uint32_t offset, uint32_t dwords) {
  indirectBuffers.push_back({offset, offset + 4 * dwords});
  // The entry is addressed by index: nested buffers may grow the stack and move it.
  size_t level = indirectBuffers.size() - 1;
  uint32_t c = 0;
  while (c < dwords) {
    uint32_t packet = offset + 4 * c;
    indirectBuffers[level].next = packet + 4 * pm4::PacketDwords(LoadGuestBig(packet));
    c += ExecutePacket(packet);
  }
  indirectBuffers.pop_back();
}

const std::vector<IndirectBufferEntry>& IndirectBufferStack() { return indirectBuffers; }

uint32_t NextPacket() { return Reader().nextPacket; }

jov::runtime::PPCContext* ThreadGuestContext() { return guestContext; }

void SetThreadGuestContext(jov::runtime::PPCContext* context) { guestContext = context; }

uint32_t RingReadPointer() {
  return Ring().rptr.load();
}

}  // namespace quab2gpu

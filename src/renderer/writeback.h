// Resolve write-backs ordered behind the frame fence. A resolve arms a `Writeback` record of the
// current frame slot; the next fence point queues it behind its fence value; the fence writer
// runs it once that value has completed, and the frame begin runs whatever is left when the
// slot comes round again. Each arming (generation) of a record is copied into guest memory once.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

enum WritebackPhase : uint64_t {
  kWritebackReady = 0,
  kWritebackRunning = 1,
  kWritebackDone = 2,
};

// One fence-ordered write-back. state = generation x 4 + phase.
struct Writeback {
  Microsoft::WRL::ComPtr<ID3D12Resource> readback;  // kept and reused by later armings
  uint32_t rowPitch = 0;
  uint32_t copyWidth = 0;  // image pixels
  uint32_t copyRows = 0;
  uint32_t format = 28;  // DXGI format: 28, 10 or 41
  uint32_t address = 0;  // image key
  uint32_t width = 0;    // guest pixels
  uint32_t rows = 0;
  uint32_t destInfo = 0;  // RB_COPY_DEST_INFO of the resolve
  uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  uint8_t depth = 0;
  uint8_t depthFormat = 0;  // WritebackDepthFormat of the depth surface (RB_DEPTH_INFO bit 16)
  std::atomic<uint64_t> state{0};

  // Any thread, never with the write-back lock held. Copies the read-back buffer into guest
  // memory once for `generation`: false, doing nothing, when the record is in another
  // generation or this one already runs or ran.
  bool Run(uint64_t generation);
};

// The current generation of a record.
inline uint64_t WritebackGeneration(const Writeback& record) {
  return record.state.load(std::memory_order_acquire) / 4;
}

// Resolving thread, for the current frame slot `slot`. The slot's next record (a new one when
// the list is that short), armed for a new generation; the caller fills the copy fields.
Writeback& ArmWriteback(uint32_t slot);

// Drawing thread. The slot's records armed this frame that no fence point has queued yet.
bool WritebacksWaiting(uint32_t slot);

// Drawing thread, at a fence point with value `fence`: queues the slot's records armed since the
// last fence point behind it. Returns how many it queued.
uint32_t QueueSlotWritebacks(uint32_t slot, uint64_t fence);

// Fence writer thread. Runs, oldest first, the queued records whose fence value is at most
// `value`.
void RunQueuedWritebacks(uint64_t value);

// Any thread. Some queued record waits behind a fence value of at most `value`.
bool WritebacksDueBy(uint64_t value);

// Frame begin, after the slot's fence: drops the slot's queued entries and runs each record the
// slot armed this frame in its current generation (waiting while another thread runs one),
// calling `written` (when given) with each such record's image key once its copy is done, by
// whichever thread; then the slot arms from its first record again.
void RunSlotWritebacks(uint32_t slot, void (*written)(uint32_t address) = nullptr);

// Any thread. Write-backs whose read-back buffer could not be mapped, so far.
uint64_t WritebackMapFailures();

// Tests: the queued entries, and the records the slot armed this frame.
size_t QueuedWritebackCount();
uint64_t ArmedWritebackCount(uint32_t slot);

}  // namespace quab2gpu

#include "renderer/writeback.h"

#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/log_budget.h"
#include "edram/guest_writeback.h"
#include "renderer/frame_slot.h"

namespace quab2gpu {
namespace {

// A record's list only grows, so a queued pointer stays valid for the process.
struct SlotWritebacks {
  std::vector<std::unique_ptr<Writeback>> records;
  uint64_t armed = 0;   // records in use this frame; armed under the lock
  uint64_t handed = 0;  // of those, queued behind a fence point; under the lock
};

struct QueuedWriteback {
  Writeback* record;
  uint64_t fence;
  uint64_t generation;
  uint32_t slot;
};

struct WritebackQueue {
  std::mutex lock;  // the queue and the handed counts; taken alone
  std::deque<QueuedWriteback> queued;
  SlotWritebacks slots[kFrameSlotCount];
  LogBudget mapFailures;  // counts every failure, lets the first few through to the log
};

WritebackQueue& Queue() {
  static WritebackQueue* queue = new WritebackQueue;  // run by threads until the process ends
  return *queue;
}

constexpr uint64_t kMapFailuresLogged = 4;

}  // namespace

bool Writeback::Run(uint64_t generation) {
  uint64_t expected = generation * 4 + kWritebackReady;
  if (!state.compare_exchange_strong(expected, generation * 4 + kWritebackRunning,
                                     std::memory_order_acq_rel))
    return false;
  void* data = nullptr;
  const HRESULT hr = readback ? readback->Map(0, nullptr, &data) : E_POINTER;
  if (SUCCEEDED(hr) && data != nullptr) {
    WritebackToGuest(static_cast<const uint8_t*>(data), rowPitch, format, copyWidth, copyRows,
                     address, width, destInfo, depth, depthFormat, x0, x1, y0, y1);
    const D3D12_RANGE nothingWritten = {0, 0};
    readback->Unmap(0, &nothingWritten);
  } else {
    // The generation still counts as done: a later run could not map it either.
    if (Queue().mapFailures.Take(kMapFailuresLogged))
      LogPrintf("renderer: write-back to %08X not mapped (%08lX); guest memory left as it is",
                address, static_cast<unsigned long>(hr));
  }
  state.exchange(generation * 4 + kWritebackDone, std::memory_order_acq_rel);
  return true;
}

Writeback& ArmWriteback(uint32_t slot) {
  WritebackQueue& queue = Queue();
  // Draw pieces resolve on several threads at once.
  std::lock_guard<std::mutex> hold(queue.lock);
  SlotWritebacks& list = queue.slots[slot % kFrameSlotCount];
  if (list.armed == list.records.size()) list.records.push_back(std::make_unique<Writeback>());
  Writeback& record = *list.records[list.armed++];
  const uint64_t state = record.state.load(std::memory_order_acquire);
  record.state.store((state & ~uint64_t{3}) + 4, std::memory_order_release);
  return record;
}

bool WritebacksWaiting(uint32_t slot) {
  WritebackQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  const SlotWritebacks& list = queue.slots[slot % kFrameSlotCount];
  return list.handed < list.armed;
}

uint32_t QueueSlotWritebacks(uint32_t slot, uint64_t fence) {
  WritebackQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  SlotWritebacks& list = queue.slots[slot % kFrameSlotCount];
  uint32_t count = 0;
  for (; list.handed < list.armed; ++list.handed, ++count) {
    Writeback* record = list.records[list.handed].get();
    queue.queued.push_back({record, fence, WritebackGeneration(*record), slot % kFrameSlotCount});
  }
  return count;
}

void RunQueuedWritebacks(uint64_t value) {
  WritebackQueue& queue = Queue();
  for (;;) {
    QueuedWriteback entry;
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (queue.queued.empty() || queue.queued.front().fence > value) return;
      entry = queue.queued.front();
      queue.queued.pop_front();
    }
    entry.record->Run(entry.generation);
  }
}

bool WritebacksDueBy(uint64_t value) {
  WritebackQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  return !queue.queued.empty() && queue.queued.front().fence <= value;
}

void RunSlotWritebacks(uint32_t slot, void (*written)(uint32_t address)) {
  WritebackQueue& queue = Queue();
  slot %= kFrameSlotCount;
  SlotWritebacks& list = queue.slots[slot];
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    std::erase_if(queue.queued, [slot](const QueuedWriteback& e) { return e.slot == slot; });
    list.handed = 0;
  }
  for (uint64_t i = 0; i < list.armed; ++i) {
    Writeback& record = *list.records[i];
    const uint64_t generation = WritebackGeneration(record);
    // The fence writer may hold an entry it took out of the queue before the erase: whichever
    // of the two swaps the state first copies, and this run waits until that copy is done.
    while (!record.Run(generation)) {
      if (record.state.load(std::memory_order_acquire) != generation * 4 + kWritebackRunning)
        break;
      std::this_thread::yield();
    }
    if (written != nullptr) written(record.address);
  }
  list.armed = 0;
}

uint64_t WritebackMapFailures() { return Queue().mapFailures.Count(); }

size_t QueuedWritebackCount() {
  WritebackQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  return queue.queued.size();
}

uint64_t ArmedWritebackCount(uint32_t slot) { return Queue().slots[slot % kFrameSlotCount].armed; }

}  // namespace quab2gpu

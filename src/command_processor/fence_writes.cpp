#include "command_processor/fence_writes.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "platform/event.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

struct FenceWrite {
  uint64_t fence;  // 0: none of its own
  uint32_t address;
  uint32_t value;
  bool raw;
};

// Producers: the command-processor and draw-worker threads; the writer is the only consumer.
// The lock guards the queue only: the writer holds it neither while it waits for the GPU nor
// while it stores, so producers never wait for the GPU.
struct FenceQueue {
  std::mutex lock;
  std::condition_variable workCv;     // a write was queued
  std::condition_variable drainedCv;  // a write was stored
  std::deque<FenceWrite> writes;      // oldest first; the writer's current write stays at the front
  bool writerStarted = false;
  uint32_t drainWaiters = 0;
  bool stopping = false;  // the writer ends once the queue is empty
  std::thread writer;
};

// Never destroyed: the writer's thread object may still be joinable when the process exits.
FenceQueue& Queue() {
  static FenceQueue* queue = new FenceQueue;
  return *queue;
}

void Store(const FenceWrite& write) {
  if (write.raw)
    StoreGuestBig(write.address, write.value);
  else
    WriteGuestWord(write.address, write.value);
}

constexpr int64_t kFenceWaitLimitNs = 2'000'000'000;
constexpr int kTimeOutsLogged = 4;

void FenceWriterThread() {
  NameThisThread(L"gpu fence writer");
  void* event = CreateAutoResetEvent();  // the thread's until it ends
  FenceQueue& queue = Queue();
  for (;;) {
    FenceWrite write;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      queue.workCv.wait(hold, [&] { return !queue.writes.empty() || queue.stopping; });
      if (queue.writes.empty()) break;
      write = queue.writes.front();
    }
    int64_t waitStart = NowNs();
    Downstream().waitFence(write.fence, event);
    // The renderer gives up on a fence after 2 s; the write lands anyway, late, and says so.
    if (write.fence != 0 && NowNs() - waitStart >= kFenceWaitLimitNs) {
      static LogBudget timeOuts;
      if (timeOuts.Take(kTimeOutsLogged))
        LogPrintf("gpu: fenced write to %08X stored after fence %llu did not complete in 2 s",
                  write.address, static_cast<unsigned long long>(write.fence));
    }
    // Resolves behind the same fence land in guest memory before the value that announces them.
    Downstream().drainWritebacks(write.fence);
    Store(write);
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      queue.writes.pop_front();
    }
    queue.drainedCv.notify_all();
  }
  CloseAutoResetEvent(event);
}

}  // namespace

bool EarlyFences() {
  static const bool on = EnvironmentSet("MOVRA_EARLY_FENCES");
  return on;
}

bool TruthfulFences() {
  static const bool on = EnvironmentSet("MOVRA_TRUTHFUL_FENCES");
  return on;
}

void WriteMemoryFenced(uint32_t addressWithMode, uint32_t value) {
  const CpDownstream& downstream = Downstream();
  downstream.flushSegments();
  // The worker makes the fence decision below when it reaches the record, behind the draws
  // queued ahead of it.
  if (downstream.drawWorkerRunning()) {
    downstream.putWorkerRecord(kRecordFencedWrite, addressWithMode, &value, 1);
    return;
  }
  uint64_t fence = downstream.signalFence();
  if (EarlyFences() && !TruthfulFences()) fence = 0;
  QueueFenceWrite(fence, addressWithMode, value, false);
}

void QueueFenceWrite(uint64_t fence, uint32_t address, uint32_t value, bool raw) {
  FenceQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (fence == 0 && queue.writes.empty()) {
      Store({0, address, value, raw});
      return;
    }
    if (!queue.writerStarted) {
      queue.writerStarted = true;
      queue.writer = std::thread(FenceWriterThread);
    }
    // Behind others a write takes the newest fence, so it cannot overtake them.
    if (fence == 0) fence = queue.writes.back().fence;
    queue.writes.push_back({fence, address, value, raw});
  }
  queue.workCv.notify_one();
}

void StopFenceWriter() {
  FenceQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.stopping = true;
  }
  queue.workCv.notify_all();
  if (queue.writer.joinable()) queue.writer.join();
}

void DrainFenceWrites() {
  FenceQueue& queue = Queue();
  std::unique_lock<std::mutex> hold(queue.lock);
  ++queue.drainWaiters;
  queue.drainedCv.wait(hold, [&] { return queue.writes.empty(); });
  --queue.drainWaiters;
}

uint32_t FenceDrainWaiters() {
  FenceQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  return queue.drainWaiters;
}

}  // namespace quab2gpu

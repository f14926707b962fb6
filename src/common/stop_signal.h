// The stop of a background thread at shutdown. A thread that sleeps between turns waits on the
// signal, so a stop ends its sleep at once; a thread that cannot be joined (a guest thread the
// host made) parks on it: it blocks for good at a point where it holds nothing, and the stopping
// thread waits until it is there. Either way the process may then exit safely: no thread of the
// plug-in is inside a heap call, a lock or its own start or end while the loader shuts down.
// Platform-free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quab2gpu {

class StopSignal {
 public:
  // Any thread, any number of times: sets the signal and wakes every waiter.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopped_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }

  // Any thread.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The waiting thread. Returns true once the signal is set, false when `ms` passed first.
  bool WaitFor(uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return wake_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return Stopped(); });
  }

  // The stopped thread, holding no lock of its own: reports itself parked and blocks for good.
  [[noreturn]] void Park() {
    std::unique_lock<std::mutex> hold(lock_);
    parked_ = true;
    wake_.notify_all();
    for (;;) wake_.wait(hold);
  }

  // The stopping thread. True once the thread has parked; false when `ms` passed first.
  bool WaitParked(uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return wake_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return parked_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
  bool parked_ = false;  // under lock_
};

}  // namespace quab2gpu

// The POSIX form: a flag under a mutex, and a condition variable to wait on it.
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace quab2gpu {
namespace {

struct AutoResetEvent {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
};

}  // namespace

void* CreateAutoResetEvent() { return new (std::nothrow) AutoResetEvent; }

void CloseAutoResetEvent(void* event) { delete static_cast<AutoResetEvent*>(event); }

void SignalAutoResetEvent(void* event) {
  AutoResetEvent& e = *static_cast<AutoResetEvent*>(event);
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.set = true;
  }
  e.changed.notify_one();
}

bool WaitAutoResetEvent(void* event, uint32_t timeoutMs) {
  AutoResetEvent& e = *static_cast<AutoResetEvent*>(event);
  std::unique_lock<std::mutex> hold(e.lock);
  if (!e.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return e.set; }))
    return false;
  e.set = false;
  return true;
}

}  // namespace quab2gpu

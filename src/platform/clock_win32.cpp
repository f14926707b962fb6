// The Win32 form of the clock: QueryPerformanceCounter, waitable timers, Sleep.
#include "platform/clock.h"

#include <windows.h>

// Not in every SDK's headers; the value is the documented flag (Windows 10 1803 on).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace quab2gpu {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t CounterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

int64_t CounterNs() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const int64_t c = counter.QuadPart, f = CounterFrequency();
  if (f == 10000000) return c * 100;
  // Whole seconds first: c × 10^9 overflows after a few hours of uptime at common frequencies.
  return c / f * kNsPerSecond + c % f * kNsPerSecond / f;
}

// Each sleeping thread keeps its own timer: a waitable timer is one deadline at a time.
struct ThreadTimer {
  HANDLE handle = nullptr;  // null when creation failed: the thread then sleeps coarsely
  bool created = false;

  ~ThreadTimer() {
    if (handle) CloseHandle(handle);
  }
};

thread_local ThreadTimer threadTimer;

HANDLE TimerOfThisThread() {
  if (!threadTimer.created) {
    threadTimer.created = true;
    threadTimer.handle = CreateWaitableTimerExW(nullptr, nullptr,
                                                CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                TIMER_ALL_ACCESS);
  }
  return threadTimer.handle;
}

}  // namespace

ClockHooks SystemClock() {
  return ClockHooks{
      .nowNs = CounterNs,
      .sleepMs = [](uint32_t ms) { Sleep(ms); },
      .yieldThread = [] { SwitchToThread(); },
      .cpuPause = [] { YieldProcessor(); },
  };
}

void SleepUntil(int64_t deadline, int64_t spinMicros) {
  static const ClockHooks system = SystemClock();
  HANDLE timer = TimerOfThisThread();
  const int64_t remaining = deadline - CounterNs();
  if (remaining < 1000) return;
  if (!timer) {
    SleepCoarselyUntil(deadline, system);
    return;
  }
  const int64_t remainingUs = remaining / 1000;
  if (remainingUs > spinMicros) {
    LARGE_INTEGER due;
    due.QuadPart = -(remainingUs - spinMicros) * 10;  // negative: relative, in 100 ns units
    if (SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0))
      WaitForSingleObject(timer, INFINITE);
    else
      SleepCoarselyUntil(deadline - spinMicros * 1000, system);
  }
  // Timer wake-ups come up to a scheduler tick late; the last stretch is spun to stay exact.
  while (CounterNs() < deadline) YieldProcessor();
}

}  // namespace quab2gpu

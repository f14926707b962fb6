// The POSIX form of the clock: CLOCK_MONOTONIC, absolute clock_nanosleep, sched_yield.
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace quab2gpu {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

int64_t CounterNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

void SleepToNs(int64_t until) {
  const timespec due{static_cast<time_t>(until / kNsPerSecond),
                     static_cast<long>(until % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

void SleepMs(uint32_t ms) {
  // Sleep(0) gives up the rest of the time slice; a zero-length nanosleep would not.
  if (ms == 0) {
    sched_yield();
    return;
  }
  SleepToNs(CounterNs() + int64_t{ms} * kNsPerMs);
}

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ClockHooks SystemClock() {
  return ClockHooks{
      .nowNs = CounterNs,
      .sleepMs = SleepMs,
      .yieldThread = [] { sched_yield(); },
      .cpuPause = CpuPause,
  };
}

void SleepUntil(int64_t deadline, int64_t spinMicros) {
  const int64_t remaining = deadline - CounterNs();
  if (remaining < 1000) return;
  if (remaining / 1000 > spinMicros) SleepToNs(deadline - spinMicros * 1000);
  // Wake-ups come late by the scheduler's latency; the last stretch is spun to stay exact.
  while (CounterNs() < deadline) CpuPause();
}

}  // namespace quab2gpu

// The system's clock and waits: a monotonic nanosecond clock, a precise sleep to an absolute
// deadline, and the short waits of polling loops. The clock and the short waits go through a
// wired table of hooks, so tests can run time-driven code on a clock of their own.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct ClockHooks {
  int64_t (*nowNs)();              // monotonic nanoseconds
  void (*sleepMs)(uint32_t ms);    // a coarse sleep (0: give up the time slice)
  void (*yieldThread)();           // let another ready thread run
  void (*cpuPause)();              // one spin-wait hint
};

// Process-wide, any thread: the hooks as installed, the system's own until then.
const ClockHooks& Clock();
// Set-up thread, before the wiring is sealed: the shell's wiring installs the system's hooks, a
// test its own before it starts anything.
void InstallClock(const ClockHooks& hooks);
// The system's own hooks (QueryPerformanceCounter, Sleep, SwitchToThread, pause; natively
// CLOCK_MONOTONIC, nanosleep, sched_yield, pause).
ClockHooks SystemClock();

inline int64_t NowNs() { return Clock().nowNs(); }

// Returns at or just after `deadline` (NowNs time of `clock`) through whole-millisecond sleeps of
// `clock`, with no spinning: a schedule that takes a millisecond of jitter in exchange for no busy
// time. The one coarse sleep of the system (MOVRA_COARSE_SLEEP, and SleepUntil without a timer).
void SleepCoarselyUntil(int64_t deadline, const ClockHooks& clock = Clock());

// Returns at or just after `deadline` (NowNs time): a high-resolution waitable timer until
// `spinMicros` before it, then a spin. Falls back to whole-millisecond sleeps when the thread's
// timer cannot be made. Uses the real clock, not the hooks.
void SleepUntil(int64_t deadline, int64_t spinMicros);

}  // namespace quab2gpu

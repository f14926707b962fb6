// A clock for time-driven code under test: time moves only when the code under test sleeps,
// yields or spins, so a 2 s wait ends at once and deterministically. Installed as the clock hooks
// for the fake's lifetime, in a process that has not started the plug-in (and so sealed them).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace movratest {

class FakeClock {
 public:
  FakeClock() : saved_(quab2gpu::Clock()) {
    Now() = 1'000'000'000;
    quab2gpu::InstallClock(quab2gpu::ClockHooks{
        .nowNs = [] { return Now().load(); },
        .sleepMs = [](uint32_t ms) { Now() += ms == 0 ? 1000 : int64_t{ms} * 1'000'000; },
        .yieldThread = [] { Now() += 1000; },
        .cpuPause = [] { Now() += 100; },
    });
  }
  ~FakeClock() { quab2gpu::InstallClock(saved_); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static std::atomic<int64_t>& Now() {
    static std::atomic<int64_t> now{0};
    return now;
  }
  static void Advance(int64_t ns) { Now() += ns; }

 private:
  quab2gpu::ClockHooks saved_;
};

}  // namespace movratest

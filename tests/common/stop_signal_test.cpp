// The stop signal of the plug-in's background threads: a stop ends any wait on it at once, and
// a parked thread is seen as parked. A wake that got lost would leave a case waiting until the
// test's time limit.
#include "common/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quab2gpu {
namespace {

constexpr uint32_t kHourMs = 3'600'000;

TEST(StopSignal, WaitEndsAtOnceWhenAlreadyStopped) {
  StopSignal stop;
  EXPECT_FALSE(stop.Stopped());
  EXPECT_FALSE(stop.WaitFor(0));
  stop.Stop();
  stop.Stop();  // any number of times
  EXPECT_TRUE(stop.Stopped());
  EXPECT_TRUE(stop.WaitFor(kHourMs));
}

TEST(StopSignal, StopEndsTheWaitOfEveryWaiter) {
  StopSignal stop;
  std::atomic<int> woken{0};
  std::thread waiters[3];
  for (std::thread& waiter : waiters)
    waiter = std::thread([&] { woken += stop.WaitFor(kHourMs) ? 1 : 0; });
  stop.Stop();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(StopSignal, ParkedThreadIsSeenAsParked) {
  // Never destroyed: the parked thread waits on it until the process ends.
  StopSignal* stop = new StopSignal;
  EXPECT_FALSE(stop->WaitParked(0));
  std::thread([stop] {
    stop->WaitFor(kHourMs);
    stop->Park();
  }).detach();
  stop->Stop();
  EXPECT_TRUE(stop->WaitParked(kHourMs));
}

}  // namespace
}  // namespace quab2gpu

// The processor time of another thread.
#include "platform/thread_times.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quab2gpu {
namespace {

TEST(ThreadTimes, FollowTheTimeTheThreadSpends) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const ThreadCpuClock clock = OpenThreadCpuClock(busy);
  ASSERT_TRUE(clock.open);
  // The spinning thread's time grows past 20 ms of processor time; the wait for it ends on the
  // clock under test, with a generous limit only against a clock that never moves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t used = 0;
  while ((used = ThreadCpuNs(clock)) < 20'000'000 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  busy.join();
  EXPECT_GE(used, 20'000'000u);
}

TEST(ThreadTimes, AClockThatIsNotOpenReadsZero) { EXPECT_EQ(ThreadCpuNs(ThreadCpuClock{}), 0u); }

}  // namespace
}  // namespace quab2gpu

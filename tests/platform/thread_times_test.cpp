// The processor time of another thread.
#include "platform/thread_times.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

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

TEST(ThreadTimes, ListHoldsTheCallerAndANamedSpinningThread) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> id{0};
  std::thread busy([&] {
    NameThisThread(L"list spinner");
    id = CurrentThreadId();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (id.load() == 0) std::this_thread::yield();
  std::vector<ProcessThreadTime> threads;
  const ProcessThreadTime* spinner = nullptr;
  bool callerListed = false;
  // The spinner's listed time grows past 20 ms; the limit is only against a list that never moves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    ASSERT_TRUE(ListProcessThreadTimes(threads));
    spinner = nullptr;
    callerListed = false;
    for (const ProcessThreadTime& thread : threads) {
      if (thread.id == id.load()) spinner = &thread;
      callerListed |= thread.id == CurrentThreadId();
    }
    if (spinner != nullptr && spinner->cpuTime >= 200'000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  busy.join();
  EXPECT_TRUE(callerListed);
  ASSERT_NE(spinner, nullptr);
  EXPECT_GE(spinner->cpuTime, 200'000u);  // 100-ns units
  EXPECT_EQ(spinner->name, "list spinner");
  EXPECT_EQ(ThreadDescription(CurrentThreadId()).size() <= 127, true);
}

TEST(ThreadTimes, AClockThatIsNotOpenReadsZero) { EXPECT_EQ(ThreadCpuNs(ThreadCpuClock{}), 0u); }

}  // namespace
}  // namespace quab2gpu

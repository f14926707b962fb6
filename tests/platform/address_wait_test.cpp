// Waits on a word that another thread changes, and the wakes that end them.
#include "platform/address_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quab2gpu {
namespace {

TEST(AddressWait, ReturnsAtOnceWhenTheWordDiffers) {
  std::atomic<uint64_t> word{7};
  WaitWhileEqual(word, 6);
  SUCCEED();
}

TEST(AddressWait, WakesEndTheWaitsOfEveryWaiter) {
  // Positions above 32 bits, as the draw-worker ring's are after a long run.
  constexpr uint64_t kStart = uint64_t{5} << 32;
  std::atomic<uint64_t> word{kStart};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  std::vector<uint64_t> seen(3, 0);
  for (size_t i = 0; i < seen.size(); ++i)
    waiters.emplace_back([&, i] {
      ++waiting;
      uint64_t value = word.load();
      while (value == kStart) {
        WaitWhileEqual(word, kStart);
        value = word.load();
      }
      seen[i] = value;
    });
  while (waiting.load() < 3) std::this_thread::yield();
  word.store(kStart + 1);
  WakeAllWaiters(word);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(seen, std::vector<uint64_t>(3, kStart + 1));
}

TEST(AddressWait, OneWakeEndsOneWaitAtLeast) {
  std::atomic<uint64_t> word{0};
  std::thread waiter([&] {
    while (word.load() == 0) WaitWhileEqual(word, 0);
  });
  word.store(1);
  WakeOneWaiter(word);
  waiter.join();
  EXPECT_EQ(word.load(), 1u);
}

TEST(AddressWait, TimedWaitEndsByItsTimeOrByAWake) {
  std::atomic<uint64_t> word{uint64_t{3} << 32};
  // No wake comes: the wait ends by itself (a hang here is the fault).
  WaitWhileEqualFor(word, word.load(), 1);
  WaitWhileEqualFor(word, word.load() + 1, 600000);  // differs: at once
  // A wake ends a long timed wait.
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started.store(true);
    while (word.load() == uint64_t{3} << 32) WaitWhileEqualFor(word, uint64_t{3} << 32, 600000);
  });
  while (!started.load()) std::this_thread::yield();
  word.store((uint64_t{3} << 32) + 1);
  WakeAllWaiters(word);
  waiter.join();
  EXPECT_EQ(word.load(), (uint64_t{3} << 32) + 1);
}

}  // namespace
}  // namespace quab2gpu

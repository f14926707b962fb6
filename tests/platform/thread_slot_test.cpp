// Per-thread objects that end with their thread.
#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quab2gpu {
namespace {

std::atomic<int> alive{0};

struct Counted {
  Counted() { ++alive; }
  ~Counted() { --alive; }
  int uses = 0;
};

struct CountedTag {};
Counted& ThreadCounted() { return ThreadOwned<CountedTag, Counted>(); }

TEST(ThreadOwned, EachThreadHasItsOwnObjectUntilItEnds) {
  Counted& mine = ThreadCounted();
  ++mine.uses;
  EXPECT_EQ(&ThreadCounted(), &mine);
  const int before = alive.load();

  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(kThreads, nullptr);
  std::atomic<int> holding{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, &holding, t] {
      Counted& own = ThreadCounted();
      own.uses += 10;
      // A second call finds the same object, with what the first call left in it.
      EXPECT_EQ(ThreadCounted().uses, 10);
      seen[t] = &own;
      // All threads hold theirs at once, so no address is freed and made again among them.
      holding.fetch_add(1);
      while (holding.load() < kThreads) std::this_thread::yield();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread had its own, none the caller's, and each was deleted as its thread ended.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(seen[t], &mine);
    for (int u = t + 1; u < kThreads; ++u) EXPECT_NE(seen[t], seen[u]);
  }
  EXPECT_EQ(alive.load(), before);
  EXPECT_EQ(mine.uses, 1);
}

TEST(ThreadSlot, AMissingSlotHoldsNothing) {
  EXPECT_EQ(ThreadSlotValue(kNoThreadSlot), nullptr);
  int object = 0;
  EXPECT_FALSE(SetThreadSlotValue(kNoThreadSlot, &object));
}

}  // namespace
}  // namespace quab2gpu

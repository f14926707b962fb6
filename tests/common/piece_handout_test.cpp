// The pieces' hand-out: every index of a run goes to exactly one thread, and a thread still
// serving an old run never takes an index of the next (many short runs, more workers than
// pieces; run under the thread sanitizer too).
#include "common/piece_handout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quab2gpu {
namespace {

TEST(PieceHandout, AStaleGenerationClaimsNothingOfTheNextRun) {
  PieceHandout handout;
  EXPECT_EQ(handout.Current(), 0u);
  const uint32_t first = handout.Publish(2);
  uint32_t index = 99;
  ASSERT_TRUE(handout.Claim(first, index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(handout.Claim(first, index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(handout.Claim(first, index));  // all taken
  const uint32_t second = handout.Publish(3);
  EXPECT_NE(second, first);
  EXPECT_FALSE(handout.Claim(first, index));  // a worker leaving the first run's loop
  ASSERT_TRUE(handout.Claim(second, index));
  EXPECT_EQ(index, 0u);
  const uint32_t empty = handout.Publish(0);
  EXPECT_FALSE(handout.Claim(empty, index));
}

// The renderer's shape: workers wait for a new generation under a lock, then claim without one;
// the publisher sets the run's data, publishes, takes pieces itself and waits for all to finish.
TEST(PieceHandout, ManyShortRunsOnMoreWorkersThanPieces) {
  constexpr uint32_t kWorkers = 8;
  constexpr uint32_t kRuns = 2000;
  PieceHandout handout;
  std::mutex lock;
  std::condition_variable work, finished;
  uint32_t published = 0;  // under lock
  bool stop = false;
  // The run's data, written by the publisher before Publish and read by claimers after a claim.
  uint32_t runNumber = 0;
  std::vector<uint32_t> owners(8);
  std::atomic<uint32_t> done{0};
  uint32_t count = 0;
  std::atomic<uint32_t> wrongRun{0};

  // The run's count is read once a claim holds: after the last piece is done the publisher may
  // set up the next run at once.
  auto serve = [&](uint32_t generation, uint32_t who) {
    uint32_t index;
    if (!handout.Claim(generation, index)) return;
    const uint32_t n = count;
    do {
      if (runNumber != generation) wrongRun.fetch_add(1);
      owners[index] = who;  // each index written by one thread only
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard<std::mutex> hold(lock);
        finished.notify_all();
      }
    } while (handout.Claim(generation, index));
  };
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      uint32_t served = 0;
      for (;;) {
        uint32_t generation;
        {
          std::unique_lock<std::mutex> hold(lock);
          work.wait(hold, [&] { return stop || published != served; });
          if (stop) return;
          generation = served = published;
        }
        serve(generation, w + 1);
      }
    });

  for (uint32_t run = 0; run < kRuns; ++run) {
    const uint32_t pieces = 1 + run % 5;
    {
      std::lock_guard<std::mutex> hold(lock);
      count = pieces;
      done.store(0, std::memory_order_relaxed);
      for (uint32_t& owner : owners) owner = 0;
      runNumber = handout.Current() + 1;
      published = handout.Publish(pieces);
      ASSERT_EQ(published, runNumber);
    }
    work.notify_all();
    serve(published, 100);
    {
      std::unique_lock<std::mutex> hold(lock);
      finished.wait(hold, [&] { return done.load(std::memory_order_acquire) == count; });
    }
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(owners[i] != 0, i < pieces) << "run " << run;
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  work.notify_all();
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrongRun.load(), 0u);
}

}  // namespace
}  // namespace quab2gpu

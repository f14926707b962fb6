// The pieces' hand-out: every index of a run goes to exactly one thread, and a thread still
// serving an old run never takes an index of the next (many short runs, more workers than
// pieces; run under the thread sanitizer too); its waits: a run wakes the workers asleep on the
// hand-out, the last finished piece wakes the publisher.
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

TEST(PieceHandout, OnlyTheRunsLastFinishReportsTheEnd) {
  PieceHandout handout;
  const uint32_t generation = handout.Publish(3);
  uint32_t index;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(handout.Claim(generation, index));
  EXPECT_FALSE(handout.FinishPiece(3));
  EXPECT_FALSE(handout.FinishPiece(3));
  EXPECT_TRUE(handout.FinishPiece(3));
  handout.WaitAllFinished(3);  // all finished: no wait
  // The next run counts its finished pieces from 0 again.
  const uint32_t next = handout.Publish(2);
  ASSERT_TRUE(handout.Claim(next, index));
  EXPECT_FALSE(handout.FinishPiece(2));
  ASSERT_TRUE(handout.Claim(next, index));
  EXPECT_TRUE(handout.FinishPiece(2));
  handout.WaitAllFinished(2);
  // A worker that has not served the current run is not put to sleep.
  EXPECT_EQ(handout.WaitForRun(generation), next);
  EXPECT_EQ(handout.WaitForRun(0), next);
}

// The renderer's shape: workers asleep on the hand-out between runs, claims without a lock, the
// publisher asleep on the finished count; runs far shorter than a wake, so workers often fall
// asleep just as the next run is published, or are still leaving the last one.
TEST(PieceHandout, ManyShortRunsWokenThroughTheHandout) {
  constexpr uint32_t kWorkers = 8;
  constexpr uint32_t kRuns = 3000;
  PieceHandout handout;
  std::atomic<bool> stop{false};
  // The run's data, written by the publisher before Publish and read by claimers after a claim.
  uint32_t runNumber = 0;
  uint32_t count = 0;
  std::vector<uint32_t> owners(8);
  std::atomic<uint32_t> wrongRun{0};
  std::atomic<uint32_t> claims{0};

  auto serve = [&](uint32_t generation, uint32_t who) {
    uint32_t index;
    if (!handout.Claim(generation, index)) return;
    const uint32_t n = count;
    do {
      if (runNumber != generation) wrongRun.fetch_add(1);
      owners[index] = who;
      claims.fetch_add(1, std::memory_order_relaxed);
      handout.FinishPiece(n);
    } while (handout.Claim(generation, index));
  };
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      uint32_t served = 0;
      for (;;) {
        served = handout.WaitForRun(served);
        if (stop.load(std::memory_order_acquire)) return;
        serve(served, w + 1);
      }
    });

  for (uint32_t run = 0; run < kRuns; ++run) {
    const uint32_t pieces = 1 + run % 8;
    count = pieces;
    for (uint32_t& owner : owners) owner = 0;
    runNumber = handout.Current() + 1;
    const uint32_t generation = handout.Publish(pieces);
    ASSERT_EQ(generation, runNumber);
    // Every other run the publisher leaves the pieces to the workers, which must be woken.
    if (run % 2 == 0) serve(generation, 100);
    handout.WaitAllFinished(pieces);
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(owners[i] != 0, i < pieces) << "run " << run;
  }
  stop.store(true, std::memory_order_release);
  handout.Publish(1);  // wakes them all; none claims
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrongRun.load(), 0u);
  uint32_t expected = 0;
  for (uint32_t run = 0; run < kRuns; ++run) expected += 1 + run % 8;
  EXPECT_EQ(claims.load(), expected);
}

// Waits of another kind around the same claims: workers wait for a new generation under a lock,
// then claim without one; the publisher sets the run's data, publishes, takes pieces itself and
// waits for all to finish.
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

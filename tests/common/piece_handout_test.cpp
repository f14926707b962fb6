// The pieces' hand-out: every index of a run goes to exactly one thread, and a thread still
// serving an old run never takes an index of the next (many short runs, more workers than
// pieces; run under the thread sanitizer too); its waits: a run wakes the workers asleep on the
// hand-out, the last finished piece wakes the publisher.
#include "common/piece_handout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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
// asleep just as the next run is published, or are still leaving the last one. Each index of a
// run goes to one thread, and no thread takes an index of a run other than the one it serves.
struct ShortRuns {
  const char* name;
  uint32_t runs;
  uint32_t pieceCycle;       // run r has 1 + r % pieceCycle pieces
  bool publisherEveryOther;  // the publisher takes pieces every other run (else every run)
};

void RunManyShortRuns(const ShortRuns& c) {
  constexpr uint32_t kWorkers = 8;
  PieceHandout handout;
  std::atomic<bool> stop{false};
  // The run's data, written by the publisher before Publish and read by claimers after a claim.
  uint32_t runNumber = 0;
  uint32_t count = 0;
  std::vector<uint32_t> owners(8);
  std::atomic<uint32_t> wrongRun{0};
  std::atomic<uint32_t> claims{0};

  // The run's count is read once a claim holds: after the last piece is done the publisher may
  // set up the next run at once.
  auto serve = [&](uint32_t generation, uint32_t who) {
    uint32_t index;
    if (!handout.Claim(generation, index)) return;
    const uint32_t n = count;
    do {
      if (runNumber != generation) wrongRun.fetch_add(1);
      owners[index] = who;  // each index written by one thread only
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

  uint32_t expected = 0;
  for (uint32_t run = 0; run < c.runs; ++run) {
    const uint32_t pieces = 1 + run % c.pieceCycle;
    expected += pieces;
    count = pieces;
    for (uint32_t& owner : owners) owner = 0;
    runNumber = handout.Current() + 1;
    const uint32_t generation = handout.Publish(pieces);
    ASSERT_EQ(generation, runNumber) << c.name;
    // When the publisher leaves the pieces to the workers, they must be woken.
    if (!c.publisherEveryOther || run % 2 == 0) serve(generation, 100);
    handout.WaitAllFinished(pieces);
    for (uint32_t i = 0; i < 8; ++i)
      ASSERT_EQ(owners[i] != 0, i < pieces) << c.name << ", run " << run;
  }
  stop.store(true, std::memory_order_release);
  handout.Publish(1);  // wakes them all; none claims
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrongRun.load(), 0u) << c.name;
  EXPECT_EQ(claims.load(), expected) << c.name;
}

TEST(PieceHandout, ManyShortRunsWokenThroughTheHandout) {
  const ShortRuns cases[] = {
      {"up to 8 pieces, every other run left to the workers", 3000, 8, true},
      {"up to 5 pieces on 8 workers, the publisher taking pieces too", 2000, 5, false},
  };
  for (const ShortRuns& c : cases) RunManyShortRuns(c);
}

}  // namespace
}  // namespace quab2gpu

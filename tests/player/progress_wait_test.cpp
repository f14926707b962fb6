// The stream player's waits on a test clock: a wait ends when its condition holds, goes on past
// its limit for as long as the watched value keeps changing, and gives up once the limit passes
// without a change.
#include "player/progress_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace movraplay {
namespace {

using std::chrono::milliseconds;
using TestTime = std::chrono::steady_clock::time_point;

// A wait over a scripted sequence: each poll moves the clock by `step`; the watched value is the
// script's entry for the poll (its last entry once the script runs out); done at poll `donePoll`.
struct Script {
  milliseconds step{1};
  std::vector<uint32_t> watched;
  int donePoll = -1;  // never
};
struct Outcome {
  bool reached;
  int polls;
  milliseconds elapsed;
};

Outcome Play(const Script& script, milliseconds limit) {
  TestTime now{};
  int polls = 0;
  const bool reached = WaitWithProgress(
      [&] { return now; },
      [&] {
        now += script.step;
        ++polls;
      },
      limit, [&] { return polls == script.donePoll; },
      [&] {
        const size_t at = std::min<size_t>(polls, script.watched.size() - 1);
        return script.watched[at];
      });
  return {reached, polls, std::chrono::duration_cast<milliseconds>(now - TestTime{})};
}

TEST(WaitWithProgress, EndsWhenDoneGivesUpWithoutProgressAndGoesOnWhileTheValueMoves) {
  // The read pointer of a kick moving every 100 ms for 3 s (30 moves), then stopping.
  std::vector<uint32_t> moving;
  for (uint32_t i = 0; i <= 30; ++i)
    for (int k = 0; k < 100; ++k) moving.push_back(i);
  const struct {
    const char* name;
    Script script;
    bool reached;
    int polls;
  } cases[] = {
      {"done at once", {milliseconds(1), {7}, 0}, true, 0},
      {"done before the limit", {milliseconds(1), {7}, 400}, true, 400},
      // Without a change the wait ends just past its limit of 500 ms.
      {"no progress", {milliseconds(1), {7}, -1}, false, 501},
      {"done after the limit, without progress", {milliseconds(1), {7}, 900}, false, 501},
      // Moving for 3 s, far past the limit, and done while it moves.
      {"done while moving", {milliseconds(1), moving, 2500}, true, 2500},
      // Stopped at 3 s: gives up 500 ms after the last move.
      {"moved, then stopped", {milliseconds(1), moving, -1}, false, 3000 + 501},
      // A value that changes on each poll keeps the wait going.
      {"every poll a change", {milliseconds(200), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9}, true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Play(c.script, milliseconds(500));
    EXPECT_EQ(outcome.reached, c.reached);
    EXPECT_EQ(outcome.polls, c.polls);
  }
}

}  // namespace
}  // namespace movraplay

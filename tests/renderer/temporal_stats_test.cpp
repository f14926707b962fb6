// The temporal statistics: the "temporal:" line of a take, which counter of which component
// lands in which place of it, the once-a-second cadence of the take (at the frame begins of
// temporal frames, times handed in or from a fake clock) and the live switch that lets it log.
#include "renderer/temporal_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "edram/resolve_scene.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_path.h"
#include "support/fake_clock.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;

constexpr int64_t kSecond = 1'000'000'000;

TemporalStatistics Values(uint32_t first, uint32_t step) {
  TemporalStatistics statistics;
  for (size_t i = 0; i < kTemporalCounterCount; ++i)
    statistics.values[i] = first + static_cast<uint32_t>(i) * step;
  return statistics;
}

const char kOneToTwenty[] =
    "temporal: 1 frames: scene draws 2 (edram mode 4: 3, wide pass: 4, want motion: 5; motion "
    "shader missing 6, not ready 7, no pipeline 8; writing motion 9, known from last frame 10); "
    "colour resolves 11 (full width 12), scenes done 13 (upscaler ran 14), depth copies 15 "
    "(skipped: no target 16, empty 17); camera cuts 18 (19 of 20 sampled transforms turned)";

TEST(TemporalStatisticsLine, EachValueInItsPlace) {
  struct Case {
    const char* name;
    TemporalStatistics statistics;
    std::string line;
  };
  const Case cases[] = {
      {"nothing counted", Values(0, 0),
       "temporal: 0 frames: scene draws 0 (edram mode 4: 0, wide pass: 0, want motion: 0; motion "
       "shader missing 0, not ready 0, no pipeline 0; writing motion 0, known from last frame "
       "0); colour resolves 0 (full width 0), scenes done 0 (upscaler ran 0), depth copies 0 "
       "(skipped: no target 0, empty 0); camera cuts 0 (0 of 0 sampled transforms turned)"},
      {"one to twenty", Values(1, 1), kOneToTwenty},
      // Unsigned to the last value: no count shows as negative.
      {"largest counts", Values(4294967276u, 1),
       "temporal: 4294967276 frames: scene draws 4294967277 (edram mode 4: 4294967278, wide "
       "pass: 4294967279, want motion: 4294967280; motion shader missing 4294967281, not ready "
       "4294967282, no pipeline 4294967283; writing motion 4294967284, known from last frame "
       "4294967285); colour resolves 4294967286 (full width 4294967287), scenes done 4294967288 "
       "(upscaler ran 4294967289), depth copies 4294967290 (skipped: no target 4294967291, empty "
       "4294967292); camera cuts 4294967293 (4294967294 of 4294967295 sampled transforms "
       "turned)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TemporalStatisticsLine(c.statistics), c.line);
  }
}

// Counter i of the line counted i + 1 times by the component that owns it.
void CountOneToTwenty() {
  TemporalUpscalerCounts& upscaler = TemporalUpscalerStats();
  TemporalDrawCounts& draws = TemporalDrawStats();
  MotionConstantCounts& motion = MotionConstantStatistics();
  ResolveSceneCounts& resolves = ResolveSceneStats();
  upscaler.temporalFrames += 1;
  draws.sceneDraws += 2;
  draws.edramMode4 += 3;
  draws.widePass += 4;
  draws.wantMotion += 5;
  draws.motionShaderMissing += 6;
  draws.motionShaderNotReady += 7;
  draws.motionPipelineMissing += 8;
  motion.writingMotion += 9;
  motion.motionKnown += 10;
  resolves.colourResolves += 11;
  resolves.fullWidth += 12;
  draws.scenesDone += 13;
  upscaler.upscalerRan += 14;
  resolves.depthCopies += 15;
  resolves.skippedNoTarget += 16;
  resolves.skippedEmpty += 17;
  upscaler.cameraCuts += 18;
  upscaler.turnedTransforms += 19;
  upscaler.sampledTransforms += 20;
}

TEST(TemporalCounters, ATakeGathersEveryComponentsCountsInLineOrderAndZeroesThem) {
  CountOneToTwenty();
  EXPECT_EQ(TemporalStatisticsLine(TakeTemporalCounters()), kOneToTwenty);
  const TemporalStatistics again = TakeTemporalCounters();
  for (size_t i = 0; i < kTemporalCounterCount; ++i) EXPECT_EQ(again.values[i], 0u) << i;
}

// Drawing and resolving threads count while the frame thread takes: every count lands in
// exactly one take.
TEST(TemporalCounters, TakesWhileThreadsCountLoseAndRepeatNothing) {
  constexpr int kThreads = 4;
  constexpr uint32_t kCounts = 50000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&running] {
      for (uint32_t i = 0; i < kCounts; ++i) {
        TemporalDrawStats().sceneDraws.fetch_add(1, std::memory_order_relaxed);
        MotionConstantStatistics().writingMotion.fetch_add(1, std::memory_order_relaxed);
        ResolveSceneStats().colourResolves.fetch_add(1, std::memory_order_relaxed);
        TemporalUpscalerStats().sampledTransforms.fetch_add(1, std::memory_order_relaxed);
      }
      running.fetch_sub(1, std::memory_order_release);
    });
  }
  uint64_t sums[kTemporalCounterCount] = {};
  const auto add = [&sums](const TemporalStatistics& taken) {
    for (size_t i = 0; i < kTemporalCounterCount; ++i) sums[i] += taken.values[i];
  };
  while (running.load(std::memory_order_acquire) != 0) add(TakeTemporalCounters());
  for (std::thread& thread : threads) thread.join();
  add(TakeTemporalCounters());
  const uint64_t total = uint64_t{kThreads} * kCounts;
  for (size_t i = 0; i < kTemporalCounterCount; ++i) {
    const bool counted = i == kSceneDraws || i == kWritingMotionDraws || i == kColourResolves ||
                         i == kSampledTransforms;
    EXPECT_EQ(sums[i], counted ? total : 0) << i;
  }
}

TEST(TemporalTakeCadence, AtLeastOneSecondAfterTheLastTake) {
  struct Step {
    int64_t now;
    bool due;
  };
  const Step steps[] = {
      {5 * kSecond, false},                    // the first call only sets the time
      {5 * kSecond + kSecond / 2, false},
      {6 * kSecond - 1, false},
      {6 * kSecond, true},                     // exactly one second
      {6 * kSecond + 1, false},                // counted from the take, not from the first call
      {7 * kSecond + kSecond / 5, true},       // a late frame: the next second starts here
      {8 * kSecond, false},
      {8 * kSecond + kSecond / 5, true},
  };
  TemporalTakeClock clock;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(TemporalTakeDue(clock, s.now), s.due);
  }
}

// The process's take on a fake clock: the line only while the switch is on, and the counters
// zeroed by every take, logged or not.
TEST(TemporalTake, LogsOnceASecondWhileTheSwitchIsOn) {
  movratest::FakeClock clock;
  movratest::LiveSwitchOn stats("MOVRA_TEMPORAL_STATS");
  size_t mark = movratest::LogMark();
  CountOneToTwenty();
  EXPECT_FALSE(TakeTemporalStatistics());  // the first frame starts the second
  movratest::FakeClock::Advance(kSecond - 1);
  EXPECT_FALSE(TakeTemporalStatistics());
  EXPECT_TRUE(movratest::LinesSince(mark, "temporal:").empty());
  movratest::FakeClock::Advance(1);
  EXPECT_TRUE(TakeTemporalStatistics());
  EXPECT_EQ(movratest::LinesSince(mark, "temporal:"), std::vector<std::string>{kOneToTwenty});

  mark = movratest::LogMark();
  TemporalUpscalerStats().temporalFrames += 3;
  movratest::FakeClock::Advance(kSecond);
  EXPECT_TRUE(TakeTemporalStatistics());
  const std::vector<std::string> lines = movratest::LinesSince(mark, "temporal:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("temporal: 3 frames: scene draws 0 (", 0), 0u) << lines[0];

  SetNamedSwitch("MOVRA_TEMPORAL_STATS", false);
  mark = movratest::LogMark();
  CountOneToTwenty();
  movratest::FakeClock::Advance(kSecond);
  EXPECT_TRUE(TakeTemporalStatistics());
  EXPECT_TRUE(movratest::LinesSince(mark, "temporal:").empty());
  const TemporalStatistics left = TakeTemporalCounters();
  for (size_t i = 0; i < kTemporalCounterCount; ++i) EXPECT_EQ(left.values[i], 0u) << i;
}

}  // namespace

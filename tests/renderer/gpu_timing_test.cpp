// GPU timing read back at a slot's frame begin: the intervals between pass markers by label, the
// "gpu passes" report at most every 2 s (times handed in, no clock waited on), the plausibility
// of a frame's GPU time, and the upload-ring peak rule.
#include "renderer/gpu_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include <cstring>

#include "common/log.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_housekeeping.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;

constexpr uint64_t kFrequency = 1'000'000;  // ticks of a microsecond
constexpr int64_t kSecond = 1'000'000'000;

PassMarker Marker(const char* label, uint32_t draws) {
  PassMarker marker{};
  std::snprintf(marker.label, sizeof marker.label, "%s", label);
  marker.draws = draws;
  return marker;
}

// The lines logged while `run` runs, without their stamps.
template <typename Run>
std::vector<std::string> LinesOf(Run run) {
  const size_t before = RecentLogLines(4000).size();
  run();
  const std::vector<std::string> lines = RecentLogLines(4000);
  std::vector<std::string> added;
  for (size_t i = before; i < lines.size(); ++i) added.push_back(movratest::Message(lines[i]));
  return added;
}

TEST(PassIntervals, EachMarkerGainsTheTimeToTheNextAndItsDraws) {
  const PassMarker markers[] = {Marker("frame start 00", 0), Marker("pass colour 001 depth 002", 7),
                                Marker("resolve to 1F000000 (colour 001)", 1),
                                Marker("pass colour 001 depth 002", 5), Marker("frame end 00", 0)};
  // 1 ms, 2 ms, backwards (not counted), then 4 ms; nothing after the last marker.
  const uint64_t stamps[] = {1000, 2000, 4000, 3000, 7000};
  PassTimingStats stats;
  AddPassIntervals(stats, markers, 5, stamps, kFrequency);
  ASSERT_EQ(stats.byLabel.size(), 2u);
  EXPECT_DOUBLE_EQ(stats.byLabel["frame start 00"].totalMs, 1.0);
  EXPECT_DOUBLE_EQ(stats.byLabel["pass colour 001 depth 002"].totalMs, 2.0 + 4.0);
  EXPECT_EQ(stats.byLabel["pass colour 001 depth 002"].draws, 12u);
  EXPECT_EQ(stats.byLabel.count("resolve to 1F000000 (colour 001)"), 0u);
  EXPECT_EQ(stats.byLabel.count("frame end 00"), 0u);

  PassTimingStats one;
  AddPassIntervals(one, markers, 1, stamps, kFrequency);  // one marker: no interval
  EXPECT_TRUE(one.byLabel.empty());
  AddPassIntervals(one, markers, 5, stamps, 0);  // no frequency: nothing timed
  EXPECT_TRUE(one.byLabel.empty());
}

TEST(PassReport, AtMostEveryTwoSecondsListingTheLargestFirst) {
  struct Case {
    const char* name;
    size_t labels;
    bool shaders;
    size_t listed;
  };
  const Case cases[] = {
      {"20 labels", 20, false, 14}, {"20 labels, shaders", 20, true, 20},
      {"40 labels, shaders", 40, true, 30}, {"5 labels", 5, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassTimingStats stats;
    // The first look only sets the report time.
    EXPECT_FALSE(ReportPassTimes(stats, 10 * kSecond, c.shaders));
    for (size_t i = 0; i < c.labels; ++i) {
      char label[48];
      std::snprintf(label, sizeof label, "pass %02zu", i);
      stats.byLabel[label] = PassTime{static_cast<double>(i + 1) * 2.0, (i + 1) * 4};
    }
    stats.frames = 2;
    EXPECT_FALSE(ReportPassTimes(stats, 12 * kSecond, c.shaders));  // exactly 2 s: not yet
    std::vector<std::string> lines;
    lines = LinesOf([&] { EXPECT_TRUE(ReportPassTimes(stats, 12 * kSecond + 1, c.shaders)); });
    double sum = 0;
    for (size_t i = 0; i < c.labels; ++i) sum += static_cast<double>(i + 1) * 2.0;
    std::vector<std::string> want = {
        movratest::Text("gpu passes: %.2f ms/frame over %llu frames", sum / 2, 2ull)};
    for (size_t k = 0; k < c.listed; ++k) {
      const size_t i = c.labels - 1 - k;
      want.push_back(movratest::Text("gpu passes: %6.3f ms  %5.0f draws  pass %02zu",
                                     static_cast<double>(i + 1), static_cast<double>((i + 1) * 2),
                                     i));
    }
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(stats.byLabel.empty());
    EXPECT_EQ(stats.frames, 0u);
    // Nothing counted since: no report even much later.
    EXPECT_TRUE(LinesOf([&] { EXPECT_FALSE(ReportPassTimes(stats, 100 * kSecond, c.shaders)); })
                    .empty());
  }
}

TEST(FrameGpuTime, PlausibleTimesOnly) {
  struct Case {
    uint64_t start, end, frequency;
    bool kept;
    double ms;
  };
  const Case cases[] = {
      {1000, 17667, kFrequency, true, 16.667},
      {1000, 1000, kFrequency, false, 0},             // 0 ms
      {5000, 1000, kFrequency, false, 0},             // backwards
      {0, 1'000'000, kFrequency, false, 0},           // 1000 ms
      {0, 999'999, kFrequency, true, 999.999},
      {0, 500, 0, false, 0},                          // no frequency
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " to " << c.end);
    double ms = -1;
    EXPECT_EQ(FrameGpuMs(c.start, c.end, c.frequency, &ms), c.kept);
    if (c.kept) {
      EXPECT_NEAR(ms, c.ms, 1e-9);
    }
  }
}

TEST(RingPeak, ANewPeakAboveHalfTheRingIsDue) {
  constexpr uint64_t kMiB = 1ull << 20;
  struct Step {
    uint64_t used, ringSize;
    bool due;
    uint64_t peak;
  };
  const Step steps[] = {
      {10 * kMiB, 64 * kMiB, false, 10 * kMiB},  // new peak, not above half
      {32 * kMiB, 64 * kMiB, false, 32 * kMiB},  // exactly half
      {40 * kMiB, 64 * kMiB, true, 40 * kMiB},
      {40 * kMiB, 64 * kMiB, false, 40 * kMiB},  // the same peak again
      {20 * kMiB, 32 * kMiB, false, 40 * kMiB},  // above half of a smaller ring, below the peak
      {50 * kMiB, 128 * kMiB, false, 50 * kMiB},
  };
  uint64_t peak = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.used >> 20);
    EXPECT_EQ(RaiseRingPeak(s.used, s.ringSize, peak), s.due);
    EXPECT_EQ(peak, s.peak);
  }
}

// The frame-timestamp read-back of Wine's device, with the timestamps the test writes where the
// frame end's resolve would have put them.
TEST(FrameGpuTimeReadback, ASlotsPairGoesIntoThePerformanceTotalsOnce) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  EnsureGpuTimingHeaps(true, false);
  ASSERT_NE(FrameTimestampHeap(), nullptr);
  ID3D12Resource* readback = FrameTimestampReadback();
  ASSERT_NE(readback, nullptr);
  UINT64 frequency = 0;
  ASSERT_HRESULT_SUCCEEDED(fixture.queue->GetTimestampFrequency(&frequency));
  ASSERT_NE(frequency, 0u);

  struct Case {
    uint32_t slot;
    uint64_t start, end;  // in ticks
    bool pending;
    bool counted;
  };
  const uint64_t ms12 = frequency * 12 / 1000;
  const Case cases[] = {
      {1, 5000, 5000 + ms12, true, true},
      {2, 5000 + ms12, 5000, true, false},        // backwards: dropped
      {0, 0, frequency * 2, true, false},         // two seconds: dropped
      {1, 5000, 5000 + ms12, false, false},       // nothing recorded for the slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " " << c.start << " to " << c.end);
    uint8_t* mapped = nullptr;
    ASSERT_HRESULT_SUCCEEDED(readback->Map(0, nullptr, reinterpret_cast<void**>(&mapped)));
    const uint64_t pair[2] = {c.start, c.end};
    std::memcpy(mapped + c.slot * 16, pair, sizeof pair);
    readback->Unmap(0, nullptr);
    PerfCounters& perf = Perf();
    perf.gpuFrameTotalMs = 0;
    perf.gpuFrameMaxMs = 0;
    perf.gpuFrames = 0;
    FrameSlotAt(c.slot).timestampsPending = c.pending;
    ReadSlotTimestamps(c.slot, true, false, false);
    EXPECT_FALSE(FrameSlotAt(c.slot).timestampsPending);
    EXPECT_EQ(perf.gpuFrames, c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_NEAR(perf.gpuFrameTotalMs, static_cast<double>(ms12) * 1000.0 / frequency, 1e-9);
      EXPECT_DOUBLE_EQ(perf.gpuFrameMaxMs, perf.gpuFrameTotalMs);
    }
  }
}

}  // namespace

// Occlusion queries on Wine's device: numbers and host indexes of a frame, the records a slot's
// frame begin turns into answers (here from results the test writes into the read-back buffer,
// as the GPU's resolve would), answers by key and sequence or by order three frames on, the
// scaling to guest samples, the limits of a slot's 512 host queries, and the unstable trace.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "renderer/coverage_queries.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/occlusion_queries.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace {

using movratest::DrawTestDevice;
using namespace quab2gpu;

constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kKindA = 0xA0010000;  // report addresses in the guest's 0xA0000000 view
constexpr uint32_t kKindB = 0xA0020000;

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// Host samples to guest samples, as the frame's sizes give them.
TEST(QueryScaleFactor, SurfacesOutputsAndScales) {
  struct Case {
    const char* name;
    uint32_t surfaceInfo;
    uint32_t width, height;
    float renderScale, passScale;
    uint32_t hostSamples;
    double factor;
  };
  const Case cases[] = {
      {"pitch 1280 at 4x, output 2560x1440", 1280 | 2u << 16, 2560, 1440, 1.0f, 1.0f, 1, 1.0},
      {"pitch 640 at 4x: the height rule", 640 | 2u << 16, 2560, 1440, 1.0f, 1.0f, 1, 1.0},
      {"1x, 1920x1080 at render scale 2/3", 1280, 1920, 1080, 2.0f / 3.0f, 1.0f, 1, 1.0},
      {"1x at 1280x720 with 4 host samples", 1280, 1280, 720, 1.0f, 1.0f, 4, 0.25},
      {"2x at 1280x720, pass scale 2", 1280 | 1u << 16, 1280, 720, 1.0f, 2.0f, 1, 0.5},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(QueryScaleFactor(c.surfaceInfo, c.width, c.height, c.renderScale, c.passScale,
                                 c.hostSamples),
                c.factor, 1e-6)
        << c.name;
}

TEST(ScaleQuerySamples, CoveredIsAtLeastPassedAndBothFit32Bits) {
  struct Case {
    int64_t passed, covered;
    double factor;
    uint32_t wantPassed, wantCovered;
  };
  const Case cases[] = {
      {1000, -1, 1.0, 1000, 1000},            // no coverage draws: covered = passed
      {1000, 400, 1.0, 1000, 1000},           // covered below passed is raised
      {1000, 3000, 0.5, 500, 1500},
      {3, -1, 0.5, 2, 2},                     // 1.5 rounds to 2
      {1ll << 40, 1ll << 41, 1.0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    uint32_t passed = 0, covered = 0;
    ScaleQuerySamples(c.passed, c.covered, c.factor, &passed, &covered);
    EXPECT_EQ(passed, c.wantPassed) << c.passed << " x " << c.factor;
    EXPECT_EQ(covered, c.wantCovered) << c.covered << " x " << c.factor;
  }
}

// The renderer objects of the draw fixture, a context of the reporting thread with the fixture's
// registers (a 1x surface of pitch 1280, so that a factor of 1 leaves host samples as they are).
class OcclusionQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    ASSERT_EQ(fixture.failure, "");
    fixture.SetRegister(0x2000, 1280);
    ResetOcclusionQueriesForTest();
  }

  static DrawContext& Context() { return DrawTestDevice::Get().context; }

  static void OpenFrame() {
    AdvanceFrameCounter();
    DrawTestDevice::Get().OpenFrame(kClear);
  }
  static void FinishFrame() { DrawTestDevice::Get().FinishFrame(); }

  // One query of `kind` from begin to its answer; the answer's passed count, or -1 for none.
  static int64_t Query(uint32_t kind) {
    StartOcclusionQuery(Context());
    uint32_t passed = 0, covered = 0;
    if (!ReadOcclusionQuery(Context(), &passed, &covered, kind)) return -1;
    return passed;
  }

  // The slot's frame begin, with `results` as the resolve left them for its host indexes.
  static void ReadSlot(const std::vector<uint64_t>& results) {
    const uint32_t slot = CurrentSlotIndex();
    ID3D12Resource* readback = OcclusionReadback();
    ASSERT_NE(readback, nullptr);
    uint8_t* mapped = nullptr;
    ASSERT_HRESULT_SUCCEEDED(readback->Map(0, nullptr, reinterpret_cast<void**>(&mapped)));
    std::memcpy(mapped + slot * kHostQueriesPerSlot * 8, results.data(), results.size() * 8);
    readback->Unmap(0, nullptr);
    ReadSlotQueryResults(slot);
  }
};

// Frame 1 gets no answers; its records, read back at the slot's next begin, answer frame 4's
// queries of the same kind and position among that kind's queries; a third query of a kind the
// earlier frame had twice gets none. With MOVRA_OCCLUSION_BY_ORDER number n takes number n's
// result whatever its kind.
TEST_F(OcclusionQueries, AnswersComeFromTheMatchingQueryThreeFramesBefore) {
  OpenFrame();
  EXPECT_EQ(Query(kKindA), -1);
  EXPECT_EQ(Query(kKindB), -1);
  EXPECT_EQ(Query(kKindA), -1);
  FinishFrame();
  const std::vector<std::string> calls = DrawTestDevice::Get().Recorded();
  EXPECT_EQ(CountPrefix(calls, "list BeginQuery"), 3u);
  EXPECT_EQ(CountPrefix(calls, "list EndQuery"), 3u);
  const uint32_t base = CurrentSlotIndex() * kHostQueriesPerSlot;
  const std::string third = " 0 " + std::to_string(base + 2);
  size_t begun = 0;
  for (const std::string& line : calls)
    begun += line.rfind("list BeginQuery", 0) == 0 && line.size() > third.size() &&
             line.compare(line.size() - third.size(), third.size(), third) == 0;
  EXPECT_EQ(begun, 1u) << "the third query's host index follows the slot's first two";
  ReadSlot({100, 200, 300});  // host indexes base, base + 1, base + 2: A#0, B#0, A#1

  OpenFrame();
  EXPECT_EQ(Query(kKindB), 200) << "B's first query";
  EXPECT_EQ(Query(kKindA), 100) << "A's first query";
  EXPECT_EQ(Query(kKindA), 300) << "A's second query";
  EXPECT_EQ(Query(kKindA), -1) << "the earlier frame had two of A";
  {
    movratest::LiveSwitchOn byOrder("MOVRA_OCCLUSION_BY_ORDER");
    EXPECT_EQ(Query(kKindB), -1) << "number 4 was never read";
  }
  FinishFrame();
}

TEST_F(OcclusionQueries, ByOrderAnswersNumberNFromNumberN) {
  OpenFrame();
  for (uint32_t kind : {kKindA, kKindA, kKindB}) EXPECT_EQ(Query(kind), -1);
  FinishFrame();
  ReadSlot({7, 8, 9});
  movratest::LiveSwitchOn byOrder("MOVRA_OCCLUSION_BY_ORDER");
  OpenFrame();
  EXPECT_EQ(Query(kKindB), 7);
  EXPECT_EQ(Query(kKindB), 8);
  EXPECT_EQ(Query(kKindA), 9);
  FinishFrame();
}

// A query that spans a list split (or a coverage draw) sums its host queries.
TEST_F(OcclusionQueries, AQueryThatGoesOnUnderANewIndexSumsItsParts) {
  OpenFrame();
  StartOcclusionQuery(Context());
  EndQueryBeforeSplit(Context());
  ContinueQueryAfterSplit(Context());
  ASSERT_TRUE(Context().queryOpen);
  EXPECT_EQ(Context().queryHostIndexes.size(), 2u);
  uint32_t passed = 0, covered = 0;
  EXPECT_FALSE(ReadOcclusionQuery(Context(), &passed, &covered, kKindA));
  FinishFrame();
  ReadSlot({40, 2});
  OpenFrame();
  EXPECT_EQ(Query(kKindA), 42);
  FinishFrame();
}

// 509 host queries a frame, then no more numbers; a split may still take indexes up to the
// slot's 512th, after which the open query is filed and closed; no index leaves the slot.
TEST_F(OcclusionQueries, ASlotsHostQueriesStopAt512) {
  OpenFrame();
  for (uint32_t i = 0; i < kQueryAllocationLimit; ++i) {
    StartOcclusionQuery(Context());
    ASSERT_TRUE(Context().queryOpen) << "query " << i;
    EndOcclusionQuery(Context());
  }
  EXPECT_EQ(AllocOcclusionQuery(Context()), kNoQuery);
  StartOcclusionQuery(Context());
  EXPECT_FALSE(Context().queryOpen);

  // A query reserved earlier and begun on a replay, then split until the slot is full.
  BeginOcclusionQuery(Context(), 600);
  ASSERT_TRUE(Context().queryOpen);
  const uint32_t slotEnd = (CurrentSlotIndex() + 1) * kHostQueriesPerSlot;
  for (int i = 0; i < 4 && Context().queryOpen; ++i) {
    EndQueryBeforeSplit(Context());
    ContinueQueryAfterSplit(Context());
  }
  EXPECT_FALSE(Context().queryOpen) << "the 512th index was taken and the query filed";
  EXPECT_EQ(Context().queryHostIndexes.back(), slotEnd - 1);
  EXPECT_EQ(HostQueryCount().load(), kHostQueriesPerSlot);
  uint32_t first = 0;
  EXPECT_FALSE(TakeCoverageQueryIndexes(Context(), first));
  ResumeOcclusionQuery(Context(), 601);
  EXPECT_FALSE(Context().queryOpen) << "no index left for a reserved query";
  uint32_t passed = 0, covered = 0;
  EXPECT_FALSE(ReadOcclusionQuery(Context(), &passed, &covered, kKindA));
  FinishFrame();
}

// With MOVRA_TRACE_UNSTABLE a number visible in one frame and hidden two frames later logs one
// line; frames one apart are of a different parity and log nothing.
TEST_F(OcclusionQueries, UnstableTraceComparesFramesTwoApart) {
  movratest::LiveSwitchOn trace("MOVRA_TRACE_UNSTABLE");
  const size_t mark = movratest::LogMark();
  const uint64_t results[] = {5, 5, 0, 0};  // what the frames' answers are made from
  OpenFrame();
  EXPECT_EQ(Query(kKindA), -1);
  FinishFrame();
  for (uint64_t result : results) {
    ReadSlot({result});
    OpenFrame();
    Query(kKindA);
    FinishFrame();
  }
  const std::vector<std::string> lines = movratest::LinesSince(mark, "unstable: ");
  // Frames f..f+4: no result, 5, 5, 0, 0. Two apart: (f, f+2) no result -> visible, (f+1, f+3)
  // visible -> hidden, (f+2, f+4) visible -> hidden.
  ASSERT_EQ(lines.size(), 3u);
  const uint64_t last = FrameCounter();
  EXPECT_EQ(lines[0], "unstable: frame " + std::to_string(last - 2) +
                          " occlusion query 0: no result (visible) -> visible (5 samples)");
  EXPECT_EQ(lines[1], "unstable: frame " + std::to_string(last - 1) +
                          " occlusion query 0: visible -> hidden (0 samples)");
}

// Real draws inside a query on Wine's device, one before and one after the query goes on under
// a new host index: the frame end's resolve puts their samples into the read-back buffer, and
// the slot's next begin makes their sum the answer, twice the 8 x 8 viewport's 64. (The coverage
// redraw is left out: Wine's device here ends the process when it executes that list.)
TEST_F(OcclusionQueries, DrawsSamplesComeBackThroughTheResolve) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  static const bool prepared = [&] {
    fixture.PrepareDraws();
    return true;
  }();
  ASSERT_TRUE(prepared);
  fixture.UseLayout(false);
  movratest::LiveSwitchOn noCoverage("MOVRA_NO_OCCLUSION_COVERAGE");
  const uint32_t fetch[6] = {2, 0, 0, 0, 0, 1u << 9};
  fixture.SetUpViewportDraw(fetch);
  OpenFrame();
  StartOcclusionQuery(Context());
  DrawImpl(Context(), movratest::kViewportDrawInitiator, 0, 0);
  EndQueryBeforeSplit(Context());
  ContinueQueryAfterSplit(Context());
  DrawImpl(Context(), movratest::kViewportDrawInitiator, 0, 0);
  uint32_t passed = 0, covered = 0;
  EXPECT_FALSE(ReadOcclusionQuery(Context(), &passed, &covered, kKindA));
  ResolveFrameQueries(Context(), FrameCounter());
  FinishFrame();
  EXPECT_EQ(CountPrefix(fixture.Recorded(), "list ResolveQueryData"), 1u);
  ReadSlotQueryResults(CurrentSlotIndex());

  OpenFrame();
  StartOcclusionQuery(Context());
  ASSERT_TRUE(ReadOcclusionQuery(Context(), &passed, &covered, kKindA));
  FinishFrame();
  EXPECT_EQ(passed, 128u);
  EXPECT_EQ(covered, passed) << "no coverage draws";
}

}  // namespace

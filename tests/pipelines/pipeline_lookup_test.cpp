// The pipeline lookup and the draw wait policy on a fake clock and stand-in steps: which draws
// may be left out, the memo and per-thread map in front of the shader lock, the inline build,
// and the timeline of a long wait (held presents, the hang report, the limit, the warm-up end).
#include "pipelines/pipeline_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "pipelines/compile_queue.h"
#include "pipelines/pipeline_builds.h"
#include "renderer/perf_report.h"
#include "renderer/picture_display.h"
#include "support/counting_resource.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"

namespace {

using namespace quab2gpu;
using movratest::FakeClock;
using movratest::MessagesWithPrefix;
using movratest::Text;

// NowNs() and the wait limits count nanoseconds, so a bare number passed as a time means
// nanoseconds: 150 ms is written 150 * kMs, or 150,000,000.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;
constexpr uint32_t kOpaque = 0x00000001;   // colour source ONE, destination ZERO
constexpr uint32_t kBlended = 0x00000504;  // source alpha, one minus source alpha
constexpr uint64_t kVertexHash = 0x1111222233334444ull;
constexpr uint64_t kPixelHash = 0x5555666677778888ull;

// A pipeline state that only counts references; the tests compare its address.
class FakePipelineState final : public movratest::CountedObject<ID3D12PipelineState> {
 public:
  // ID3D12PipelineState leaves this method pure virtual, so the class can't be instantiated
  // without it. It fails and nulls the out pointer, which keeps a caller from reading a stale
  // blob.
  HRESULT STDMETHODCALLTYPE GetCachedBlob(ID3DBlob** out) override {
    *out = nullptr;
    return E_FAIL;
  }
};

// Puts an entry in the state a finished build leaves behind: started set, state 1, pipeline filled
// in. The pipeline object stays the caller's and must outlive the entry, which is why the fixture
// keeps both fakes as members.
std::shared_ptr<PipelineEntry> ReadyEntry(FakePipelineState* pipeline) {
  auto entry = std::make_shared<PipelineEntry>();
  entry->pipeline = pipeline;
  entry->started.store(true);
  entry->state.store(1);
  return entry;
}

// What the stand-in steps saw and answer; captureless steps reach it through Fake().
struct FakeSteps {
  uint32_t generation = 7;
  std::unordered_map<PipelineKey, std::shared_ptr<PipelineEntry>, PipelineKeyHasher> map;
  // Set this when the key itself is under test: a wrong key still gets an entry, and the mistake
  // shows in finds instead of as a null pipeline.
  std::shared_ptr<PipelineEntry> anyKey;  // answers every key when set
  // The answer to each ensurePipeline call. Left null by default, so tests that expect the map to
  // answer also check that ensures stays empty.
  std::shared_ptr<PipelineEntry> ensured;
  // Gets one element per search of the pipeline map, so its size tells how many lookups got past
  // the memo and the per-thread map.
  std::vector<PipelineKey> finds;
  std::vector<PipelineKey> ensures;
  bool wine = false;
  bool precompileDone = true;
  // Until the clock reaches this time the prewarm pass reports work left and its list holds one
  // item. At 0 nothing is ever pending.
  int64_t prewarmPendingUntil = 0;  // NowNs time
  std::vector<int64_t> lookAheads;
  std::vector<int64_t> heldPresents;
  // Starts true and is cleared by a single held present made while PresentHeld() is false, so one
  // check after the wait covers all of its holds.
  bool presentHeldAtEveryHold = true;
  int compilePending = 0;
  int scans = 0;
  int stackDumps = 0;
};

// The steps capture nothing, so what they record has to live at a fixed place. There is one
// instance per process, and SetUp and TearDown both replace it with a fresh one.
FakeSteps& Fake() {
  static FakeSteps steps;
  return steps;
}

PipelineLookupSteps TestSteps() {
  return PipelineLookupSteps{
      .pipelineGeneration = [] { return Fake().generation; },
      .findPipelineEntry =
          [](const PipelineKey& key) {
            FakeSteps& fake = Fake();
            fake.finds.push_back(key);
            // The key is recorded before this shortcut, so finds is complete whichever way the
            // answer comes.
            if (fake.anyKey) return fake.anyKey;
            auto found = fake.map.find(key);
            return found == fake.map.end() ? std::shared_ptr<PipelineEntry>() : found->second;
          },
      .ensurePipeline =
          [](CompiledShader*, CompiledShader*, const PipelineKey& key) {
            Fake().ensures.push_back(key);
            return Fake().ensured;
          },
      .wineSkipsPipelineWaits = [] { return Fake().wine; },
      .lookAhead = [](const DrawContext&) { Fake().lookAheads.push_back(NowNs()); },
      .prewarmPass = [] { return NowNs() < Fake().prewarmPendingUntil; },
      .prewarmListSize = []() -> size_t { return NowNs() < Fake().prewarmPendingUntil ? 1 : 0; },
      .holdPresent =
          [] {
            // As the held present does: it notes its own time.
            const int64_t now = NowNs();
            Fake().heldPresents.push_back(now);
            if (!PresentHeld().load()) Fake().presentHeldAtEveryHold = false;
            LastHeldPresentNs().store(now);
          },
      .compilePendingShaders = [](double, std::vector<CompiledShader*>*) {
        ++Fake().compilePending;
      },
      .scanGuestShaders = [](uint32_t) { ++Fake().scans; },
      .precompileDone = [] { return Fake().precompileDone; },
  };
}

class PipelineLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide times (the last lookahead, the last held present) stay behind every test's
    // clock, however many tests one process runs.
    static int64_t start = 0;
    // The longest test waits about 411 s on the fake clock, so steps of 10,000 s keep the tests'
    // times apart. The first one starts at 10,000 s, which also leaves room to set a warm-up end
    // 60 s back without reaching 0, the value for no warm-up end.
    start += 10'000 * kS;
    FakeClock::Now() = start;
    Fake() = FakeSteps{};
    InstallPipelineLookupSteps(TestSteps());
    InstallHost(Host{.logThreadStacks = [](const char* reason) {
      ++Fake().stackDumps;
      EXPECT_STREQ(reason, "renderer wait over 20 s");
    }});
    // Stored directly, because MarkWarmUpEnd only moves the time forward and could not undo what
    // an earlier test left.
    WarmUpEndNs().store(0);
    PresentHeld().store(false);
    LastHeldPresentNs().store(0);
    Perf().drawsSkippedForPipelines = 0;
    registers_.assign(kRegisterCount, 0);
    // The context keeps a raw pointer into the vector, so registers_ must not be resized after
    // this.
    context_.registerFile = registers_.data();
    context_.vertexHash = kVertexHash;
    context_.pixelHash = kPixelHash;
    // Register 0x2201 supplies the blend word that the draw wait policy looks at. With the opaque
    // word a draw is not skippable by default and has to wait; tests that want a skippable draw
    // overwrite it with kBlended.
    SetRegister(0x2201, kOpaque);
  }
  void TearDown() override {
    Fake() = FakeSteps{};  // its entries hold the test's pipelines, gone with the test
    InstallPipelineLookupSteps(SystemPipelineLookupSteps());
    InstallHost(Host{});
  }

  // Register words are stored byte-swapped, in the guest's big-endian order: kBlended, 0x00000504,
  // is kept as 0x04050000. A value written without the swap would be read back as another blend
  // word.
  void SetRegister(uint32_t index, uint32_t value) {
    registers_[index] = __builtin_bswap32(value);
  }
  // The defaults match the depth and facing arguments fixed in Get(), so BaseKey() is the key that
  // a plain Get() looks up. MakePipelineKey works from the context, so call this after any
  // register change.
  PipelineKey BaseKey(bool depthOnly = false, bool facing = true) {
    return MakePipelineKey(context_, kVertexHash, kPixelHash, depthOnly, facing);
  }
  ID3D12PipelineState* Get(bool motion = false, bool stripCut = false, bool coverage = false) {
    return GetPipeline(context_, nullptr, nullptr, false, true, motion, stripCut, coverage);
  }

  FakeClock clock_;
  // Outlive the entries that the steps keep until TearDown.
  FakePipelineState pipelines_[2];
  std::vector<uint32_t> registers_;
  DrawContext context_;
};

// --- MaySkipDraw ---------------------------------------------------------------------------

struct SkipCase {
  const char* name;
  bool depthOnly;
  uint32_t blend;
  bool plainRect;
  bool smallDraw;
  std::vector<const char*> switches;  // turned on for the case
  int64_t warmUpAgo;                  // -1: no warm-up has ended
  bool skip;
};

// Walks the skip rules one at a time. A blended colour draw may be left out at any time, an opaque
// one only when more than 4 s have passed since the warm-up ended, and a depth-only draw in
// neither case. Plain rectangles and small draws are exempt, each behind a switch of its own, so a
// draw that is both is still kept when only MOVRA_SKIP_PLAIN_RECTS is on. For 0x05040001 only the
// low half, source ONE and destination ZERO, decides, so it counts as opaque.
TEST_F(PipelineLookupTest, MaySkipDrawLeavesOutOnlyWhatTheWarmUpCanSpare) {
  const std::vector<SkipCase> cases = {
      {"blended", false, kBlended, false, false, {}, -1, true},
      {"blended, source ONE destination ONE", false, 0x0101, false, false, {}, -1, true},
      {"blended depth only", true, kBlended, false, false, {}, -1, false},
      {"blended, MOVRA_NO_SKIP_BLENDED", false, kBlended, false, false,
       {"MOVRA_NO_SKIP_BLENDED"}, -1, false},
      {"blended plain rectangle", false, kBlended, true, true, {}, -1, false},
      {"blended plain rectangle, plain rectangles skippable", false, kBlended, true, false,
       {"MOVRA_SKIP_PLAIN_RECTS"}, -1, true},
      {"blended plain rectangle, only plain rectangles skippable", false, kBlended, true, true,
       {"MOVRA_SKIP_PLAIN_RECTS"}, -1, false},
      {"blended screen pass", false, kBlended, false, true, {}, -1, false},
      {"blended screen pass, screen passes skippable", false, kBlended, false, true,
       {"MOVRA_SKIP_SCREEN_PASSES"}, -1, true},
      {"opaque before any warm-up end", false, kOpaque, false, false, {}, -1, false},
      {"opaque with alpha blending fields", false, 0x05040001, false, false, {}, -1, false},
      {"opaque 3 s after the warm-up", false, kOpaque, false, false, {}, 3 * kS, false},
      {"opaque 4 s after the warm-up", false, kOpaque, false, false, {}, 4 * kS, false},
      {"opaque just over 4 s after the warm-up", false, kOpaque, false, false, {}, 4 * kS + 1,
       true},
      {"opaque long after, MOVRA_NO_SETTLED_SKIP", false, kOpaque, false, false,
       {"MOVRA_NO_SETTLED_SKIP"}, 60 * kS, false},
      {"opaque long after, depth only", true, kOpaque, false, false, {}, 60 * kS, false},
  };
  const char* all[] = {"MOVRA_NO_SKIP_BLENDED", "MOVRA_SKIP_PLAIN_RECTS",
                       "MOVRA_SKIP_SCREEN_PASSES", "MOVRA_NO_SETTLED_SKIP"};
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the full list first keeps a switch from an earlier case from deciding this one.
    for (const char* name : all) SetSwitch(name, false);
    for (const char* name : c.switches) SetSwitch(name, true);
    context_.plainRect = c.plainRect;
    context_.smallDraw = c.smallDraw;
    // A negative age stores 0, which the policy takes as no warm-up having ended. Other ages count
    // back from the fake clock, which stands still during the call, so the boundary at exactly 4 s
    // can be hit.
    WarmUpEndNs().store(c.warmUpAgo < 0 ? 0 : NowNs() - c.warmUpAgo);
    EXPECT_EQ(MaySkipDraw(context_, c.depthOnly, c.blend), c.skip);
  }
  for (const char* name : all) SetSwitch(name, false);
}

TEST_F(PipelineLookupTest, WarmUpEndMovesForwardOnly) {
  MarkWarmUpEnd(5 * kS);
  MarkWarmUpEnd(3 * kS);
  EXPECT_EQ(WarmUpEndNs().load(), 5 * kS);
  MarkWarmUpEnd(6 * kS);
  EXPECT_EQ(WarmUpEndNs().load(), 6 * kS);
}

// --- GetPipeline -----------------------------------------------------------------------------

TEST_F(PipelineLookupTest, SameKeyAgainIsServedWithoutTheShaderLock) {
  FakePipelineState& pipeline = pipelines_[0];
  Fake().map[BaseKey()] = ReadyEntry(&pipeline);
  EXPECT_EQ(Get(), &pipeline);
  EXPECT_EQ(Fake().finds.size(), 1u);
  EXPECT_EQ(Get(), &pipeline);
  EXPECT_EQ(Get(), &pipeline);
  EXPECT_EQ(Fake().finds.size(), 1u);
  EXPECT_TRUE(Fake().ensures.empty());
}

// Taking turns between two keys defeats a memo of the last key alone, so the third and fourth
// calls can only avoid the map through the per-thread one. Two finds for four calls prove that
// they do.
TEST_F(PipelineLookupTest, KeySeenReadyBeforeAnotherComesFromTheThreadMap) {
  FakePipelineState& plain = pipelines_[0];
  FakePipelineState& cut = pipelines_[1];
  PipelineKey cutKey = BaseKey();
  // Bit 8 is what the stripCut argument adds to the key, so this entry answers Get(false, true).
  cutKey.flags |= 1u << 8;
  Fake().map[BaseKey()] = ReadyEntry(&plain);
  Fake().map[cutKey] = ReadyEntry(&cut);
  EXPECT_EQ(Get(), &plain);
  EXPECT_EQ(Get(false, true), &cut);
  EXPECT_EQ(Get(), &plain);
  EXPECT_EQ(Get(false, true), &cut);
  EXPECT_EQ(Fake().finds.size(), 2u);
}

// A changed generation has to invalidate both layers in front of the map. The finds go 2, 3, 4 and
// then stay at 4: after the change each key is searched for once more, and then the per-thread map
// serves the new pipeline.
TEST_F(PipelineLookupTest, NewPipelineGenerationDropsTheMemoAndTheThreadMap) {
  FakePipelineState& before = pipelines_[0];
  FakePipelineState& after = pipelines_[1];
  PipelineKey cutKey = BaseKey();
  cutKey.flags |= 1u << 8;
  Fake().map[BaseKey()] = ReadyEntry(&before);
  Fake().map[cutKey] = ReadyEntry(&before);
  EXPECT_EQ(Get(), &before);
  EXPECT_EQ(Get(false, true), &before);
  ASSERT_EQ(Fake().finds.size(), 2u);

  // The renderer emptied the pipeline map and rebuilt the key's pipeline.
  ++Fake().generation;
  Fake().map[BaseKey()] = ReadyEntry(&after);
  Fake().map[cutKey] = ReadyEntry(&after);
  EXPECT_EQ(Get(), &after);
  EXPECT_EQ(Fake().finds.size(), 3u);
  EXPECT_EQ(Get(false, true), &after);  // not the thread map's old pipeline
  EXPECT_EQ(Fake().finds.size(), 4u);
  EXPECT_EQ(Get(), &after);
  EXPECT_EQ(Fake().finds.size(), 4u);
}

// Rebuilds each expected key by hand, so a change to the variant bits in GetPipeline fails here.
// Coverage replaces the depth bits under 0x77 with 0x72 (0x76 becomes 0x72), clears 0x0F000000 in
// the mode and sets flag bit 9. With all three variants on, the flags gain 0x700.
TEST_F(PipelineLookupTest, VariantsAskForTheirOwnKeys) {
  struct VariantCase {
    const char* name;
    bool motion, stripCut, coverage;
  };
  const VariantCase cases[] = {
      {"plain", false, false, false},          {"motion", true, false, false},
      {"strip cut", false, true, false},       {"coverage", false, false, true},
      {"all three", true, true, true},
  };
  FakePipelineState& pipeline = pipelines_[0];
  Fake().anyKey = ReadyEntry(&pipeline);
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineKey expected = BaseKey();
    if (c.coverage) {
      expected.depthControl = (expected.depthControl & ~0x77u) | 0x72u;
      expected.mode &= ~0x0F000000u;
      expected.flags |= 1u << 9;
    }
    if (c.motion) expected.flags |= 1u << 10;
    if (c.stripCut) expected.flags |= 1u << 8;
    Fake().finds.clear();
    // A fresh thread each time, so every case reaches the pipeline map.
    DrawContext thread;
    thread.registerFile = registers_.data();
    thread.vertexHash = kVertexHash;
    thread.pixelHash = kPixelHash;
    EXPECT_EQ(GetPipeline(thread, nullptr, nullptr, false, true, c.motion, c.stripCut,
                          c.coverage),
              &pipeline);
    ASSERT_EQ(Fake().finds.size(), 1u);
    EXPECT_TRUE(Fake().finds[0] == expected);
  }
}

TEST_F(PipelineLookupTest, MotionVariantNotReadyIsNullAtOnce) {
  auto entry = std::make_shared<PipelineEntry>();
  int builds = 0;
  entry->build = [&] { ++builds; };
  Fake().ensured = entry;
  const int64_t before = NowNs();
  EXPECT_EQ(Get(true), nullptr);
  EXPECT_EQ(Fake().ensures.size(), 1u);
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(entry->started.load());
  EXPECT_EQ(NowNs(), before);  // no wait
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
}

// State 2 means failed. Such an entry is never remembered as ready, so both calls reach
// ensurePipeline, and both return null before any wait starts.
TEST_F(PipelineLookupTest, FailedPipelineIsNullEveryTimeWithoutWaiting) {
  auto failed = std::make_shared<PipelineEntry>();
  failed->started.store(true);
  failed->state.store(2);
  Fake().ensured = failed;
  const int64_t before = NowNs();
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(Fake().ensures.size(), 2u);
  EXPECT_EQ(NowNs(), before);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
}

// --- WaitForPipeline -------------------------------------------------------------------------

struct BuildCounter {
  int builds = 0;
};

// Makes an entry that is not started and whose build finishes at once on the thread that runs it.
// The build captures the raw pointer, since a shared_ptr to the entry inside the entry's own build
// would keep it alive forever. It holds the counter by reference, so it must not run after the
// counter is gone.
std::shared_ptr<PipelineEntry> BuildingEntry(FakePipelineState* pipeline, BuildCounter& counter) {
  auto entry = std::make_shared<PipelineEntry>();
  PipelineEntry* raw = entry.get();
  entry->build = [raw, pipeline, &counter] {
    ++counter.builds;
    raw->pipeline = pipeline;
    // Stored after the pipeline, so that a reader who sees state 1 finds the pipeline set.
    raw->state.store(1);
  };
  return entry;
}

// The draw is opaque and so has to wait, and the waiting thread runs the build itself. That marks
// the entry started, which turns the later RunBuildOnce into a no-op.
TEST_F(PipelineLookupTest, WaitingDrawBuildsItsPipelineOnceAndTheQueuedJobDoesNothing) {
  FakePipelineState& pipeline = pipelines_[0];
  BuildCounter counter;
  auto entry = BuildingEntry(&pipeline, counter);
  Fake().ensured = entry;
  EXPECT_EQ(Get(), &pipeline);
  EXPECT_EQ(counter.builds, 1);
  RunBuildOnce(entry);  // the job EnsurePipeline queued reaches a worker
  EXPECT_EQ(counter.builds, 1);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
  EXPECT_STREQ(context_.waitSubject, "pipeline");
}

TEST_F(PipelineLookupTest, WithoutInlineBuildsTheWaitingThreadNeverBuilds) {
  SetSwitch("MOVRA_NO_INLINE_PIPELINE", true);
  FakePipelineState& pipeline = pipelines_[0];
  BuildCounter counter;
  auto entry = BuildingEntry(&pipeline, counter);
  // No worker exists in the test, so the entry never gets ready and null comes back when the wait
  // reaches its limit, on the fake clock. Passing depth only also selects the other wait subject
  // checked below.
  EXPECT_EQ(WaitForPipeline(context_, entry, true), nullptr);
  EXPECT_EQ(counter.builds, 0);
  EXPECT_FALSE(entry->started.load());
  EXPECT_STREQ(context_.waitSubject, "pipeline (depth only)");
  SetSwitch("MOVRA_NO_INLINE_PIPELINE", false);
}

// Null comes back for this draw alone: the entry stays unstarted, so the queued job can still
// build it for later draws.
TEST_F(PipelineLookupTest, SkippableDrawIsCountedAndItsPipelineLeftToTheWorkers) {
  SetRegister(0x2201, kBlended);
  FakePipelineState& pipeline = pipelines_[0];
  BuildCounter counter;
  auto entry = BuildingEntry(&pipeline, counter);
  EXPECT_EQ(WaitForPipeline(context_, entry, false), nullptr);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 1u);
  EXPECT_EQ(counter.builds, 0);
  EXPECT_FALSE(entry->started.load());
}

// An opaque draw with no warm-up end would normally wait. With both switches on it is dropped
// instead, and this path leaves the skip counter alone.
TEST_F(PipelineLookupTest, AsyncPipelinesDropEvenUnskippableDrawsUncounted) {
  SetSwitch("MOVRA_ASYNC_PIPELINES", true);
  SetSwitch("MOVRA_ASYNC_DROP_UNSKIPPABLE", true);
  FakePipelineState& pipeline = pipelines_[0];
  BuildCounter counter;
  auto entry = BuildingEntry(&pipeline, counter);
  EXPECT_EQ(WaitForPipeline(context_, entry, false), nullptr);
  EXPECT_EQ(counter.builds, 0);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
  // A plain rectangle is still waited for.
  context_.plainRect = true;
  // The dropped draw left the entry unstarted, so this wait can still build it inline.
  EXPECT_EQ(WaitForPipeline(context_, entry, false), &pipeline);
  EXPECT_EQ(counter.builds, 1);
  SetSwitch("MOVRA_ASYNC_PIPELINES", false);
  SetSwitch("MOVRA_ASYNC_DROP_UNSKIPPABLE", false);
}

TEST_F(PipelineLookupTest, UnderWineAfterTheWarmUpADrawPollsBrieflyThenGoesWithout) {
  Fake().wine = true;
  // Ending the warm-up now turns on the short Wine poll. The 21 draws take less than half a second
  // in all, well inside the 4 s after which an opaque draw could be skipped without polling.
  WarmUpEndNs().store(NowNs());
  auto never = std::make_shared<PipelineEntry>();
  // Marked as started, the entry can't be built inline, so each draw spends its whole poll.
  never->started.store(true);  // a worker builds it, slowly
  // The log belongs to the process, so only the lines added from here on are counted.
  const size_t before = MessagesWithPrefix(RecentLogLines(2000), "renderer: pipeline").size();
  // One draw more than gets logged: all 21 count as skipped, but the log line stops after 20.
  for (int draw = 0; draw < 21; ++draw) {
    const int64_t start = NowNs();
    EXPECT_EQ(WaitForPipeline(context_, never, false), nullptr);
    EXPECT_GE(NowNs() - start, 20 * kMs);
    EXPECT_LE(NowNs() - start, 22 * kMs);
  }
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 21u);
  const std::vector<std::string> lines =
      MessagesWithPrefix(RecentLogLines(2000), "renderer: pipeline");
  ASSERT_EQ(lines.size() - before, 20u);
  EXPECT_EQ(lines.back(), Text("renderer: pipeline %016llx/%016llx not ready: draw left out "
                               "(Wine, no wait)",
                               static_cast<unsigned long long>(kVertexHash),
                               static_cast<unsigned long long>(kPixelHash)));
}

// Two cases keep the full wait under Wine: no warm-up end yet, and a plain rectangle after it.
// Each uses an entry of its own, so the shared counter reaches 2.
TEST_F(PipelineLookupTest, UnderWineBeforeTheWarmUpEndsAndForPlainRectanglesTheDrawWaits) {
  Fake().wine = true;
  FakePipelineState& pipeline = pipelines_[0];
  BuildCounter counter;
  EXPECT_EQ(WaitForPipeline(context_, BuildingEntry(&pipeline, counter), false), &pipeline);
  WarmUpEndNs().store(NowNs());
  context_.plainRect = true;
  EXPECT_EQ(WaitForPipeline(context_, BuildingEntry(&pipeline, counter), false), &pipeline);
  EXPECT_EQ(counter.builds, 2);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
}

// --- WaitWithLookahead -----------------------------------------------------------------------

struct WaitCase {
  // One wait and what it should leave behind. readyAfter is measured from the start of the wait;
  // the two return bounds are equal where the wait must end the moment the predicate turns true.
  const char* name;
  int64_t readyAfter;  // -1: never
  int64_t returnsAfterAtLeast;
  int64_t returnsAfterAtMost;
  size_t hangLines;
  bool holds;          // held presents happen
  bool warmUpEnds;     // the wait sets the warm-up end
};

// Pins the thresholds by waiting on both sides of them: no hold up to and including 150 ms, no
// hang line at exactly 20 s but one at 25 s, and a warm-up end for 3 s but not for 2 s. A wait
// that is never satisfied returns just past 180 s, within 2 ms of the limit.
TEST_F(PipelineLookupTest, LongWaitsHoldThePresentReportOnceAndGiveUpAt180s) {
  const WaitCase cases[] = {
      {"100 ms", 100 * kMs, 100 * kMs, 100 * kMs, 0, false, false},
      {"150 ms", 150 * kMs, 150 * kMs, 150 * kMs, 0, false, false},
      {"1 s", 1 * kS, 1 * kS, 1 * kS, 0, true, false},
      {"2 s", 2 * kS, 2 * kS, 2 * kS, 0, true, false},
      {"3 s", 3 * kS, 3 * kS, 3 * kS, 0, true, true},
      {"20 s", 20 * kS, 20 * kS, 20 * kS, 0, true, true},
      {"25 s", 25 * kS, 25 * kS, 25 * kS, 1, true, true},
      {"200 s", 200 * kS, 180 * kS + 1, 180 * kS + 2 * kMs, 1, true, true},
      {"never", -1, 180 * kS + 1, 180 * kS + 2 * kMs, 1, true, true},
  };
  // WaitForPipeline normally sets the subject; calling the wait directly means setting it here, as
  // the hang line prints it.
  context_.waitSubject = "shader";
  context_.waitWord = kBlended;
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().heldPresents.clear();
    Fake().stackDumps = 0;
    Fake().presentHeldAtEveryHold = true;
    // An earlier case may have set the warm-up end, and a leftover time would fail the comparison
    // with 0 below.
    WarmUpEndNs().store(0);
    const uint32_t stallsBefore = Perf().buildWaits;
    const size_t hangsBefore = MessagesWithPrefix(RecentLogLines(2000), "hang:").size();

    const int64_t t0 = NowNs();
    WaitWithLookahead(context_, [&] { return c.readyAfter >= 0 && NowNs() - t0 >= c.readyAfter; });
    const int64_t waited = NowNs() - t0;

    EXPECT_GE(waited, c.returnsAfterAtLeast);
    EXPECT_LE(waited, c.returnsAfterAtMost);
    const std::vector<std::string> hangs = MessagesWithPrefix(RecentLogLines(2000), "hang:");
    // An assertion, because hangs.back() below would be undefined on an empty list.
    ASSERT_EQ(hangs.size() - hangsBefore, c.hangLines);
    EXPECT_EQ(Fake().stackDumps, static_cast<int>(c.hangLines));
    if (c.hangLines != 0) {
      EXPECT_EQ(hangs.back(),
                "hang: waiting 20 s on shader: done 0, lookahead pending 0 (0 items), compile "
                "jobs 0 (queued 0, background 0, parked 0), pipeline builds in flight 0");
    }
    EXPECT_EQ(!Fake().heldPresents.empty(), c.holds);
    EXPECT_TRUE(Fake().presentHeldAtEveryHold);
    EXPECT_FALSE(PresentHeld().load());
    if (!Fake().heldPresents.empty()) {
      EXPECT_GT(Fake().heldPresents.front() - t0, 150 * kMs);
    }
    for (size_t i = 1; i < Fake().heldPresents.size(); ++i) {
      const int64_t gap = Fake().heldPresents[i] - Fake().heldPresents[i - 1];
      EXPECT_GT(gap, 33 * kMs);
      EXPECT_LE(gap, 35 * kMs);
    }
    // The fake clock doesn't move after the wait returns, so the expected end is exactly the time
    // of return, also when the wait gave up.
    EXPECT_EQ(WarmUpEndNs().load(), c.warmUpEnds ? NowNs() : 0);
    EXPECT_EQ(Perf().buildWaits, stallsBefore + 1);
  }
}

TEST_F(PipelineLookupTest, ReadyAtOnceReturnsWithoutAnyWork) {
  // Were a wait to start, this would make it scan guest memory, so the zero scans below show that
  // the ready check comes first.
  Fake().precompileDone = false;
  const uint32_t stallsBefore = Perf().buildWaits;
  const int64_t before = NowNs();
  WaitWithLookahead(context_, [] { return true; });
  EXPECT_EQ(NowNs(), before);
  EXPECT_EQ(Fake().scans, 0);
  EXPECT_TRUE(Fake().lookAheads.empty());
  EXPECT_EQ(Perf().buildWaits, stallsBefore);
}

// The first wait polls for 500 ms and still scans only once. The second runs after the precompile
// is done and must add no scan.
TEST_F(PipelineLookupTest, BeforeThePrecompileEndsAWaitScansGuestMemoryOnce) {
  Fake().precompileDone = false;
  const int64_t t0 = NowNs();
  WaitWithLookahead(context_, [&] { return NowNs() - t0 >= 500 * kMs; });
  EXPECT_EQ(Fake().scans, 1);
  Fake().precompileDone = true;
  const int64_t t1 = NowNs();
  WaitWithLookahead(context_, [&] { return NowNs() - t1 >= 10 * kMs; });
  EXPECT_EQ(Fake().scans, 1);
}

TEST_F(PipelineLookupTest, LookaheadRunsAtMostEvery400ms) {
  const int64_t t0 = NowNs();
  WaitWithLookahead(context_, [&] { return NowNs() - t0 >= 1 * kS; });
  // Lookaheads run at 0, 401 and 802 ms, and the next would be due at 1203 ms, after the wait has
  // ended. The gap is 401 because more than 400 ms must pass and the wait advances in 1 ms steps.
  ASSERT_EQ(Fake().lookAheads.size(), 3u);
  EXPECT_EQ(Fake().lookAheads[0], t0);
  EXPECT_EQ(Fake().lookAheads[1] - Fake().lookAheads[0], 401 * kMs);
  EXPECT_EQ(Fake().lookAheads[2] - Fake().lookAheads[1], 401 * kMs);
}

// The caller's predicate alone doesn't end a wait. It turns true at 10 ms in both halves, but the
// first wait lasts until the prewarm list empties at 50 ms and the second until the urgent compile
// is gone at 30 ms.
TEST_F(PipelineLookupTest, WaitGoesOnWhilePrewarmRecordsOrUrgentCompilesAreOutstanding) {
  const int64_t t0 = NowNs();
  Fake().prewarmPendingUntil = t0 + 50 * kMs;
  WaitWithLookahead(context_, [&] { return NowNs() - t0 >= 10 * kMs; });
  EXPECT_EQ(NowNs() - t0, 50 * kMs);

  const int64_t t1 = NowNs();
  UrgentCompilesQueued().fetch_add(1);
  WaitWithLookahead(context_, [&] {
    // The predicate plays the worker that finishes the compile. Testing the count first lets it
    // drop only once, however often the predicate is polled.
    if (NowNs() - t1 >= 30 * kMs && UrgentCompilesQueued().load() > 0)
      UrgentCompilesQueued().fetch_sub(1);
    return NowNs() - t1 >= 10 * kMs;
  });
  EXPECT_EQ(NowNs() - t1, 30 * kMs);
}

// Only with MOVRA_PERF on does the test expect a stall line; it shows the length in milliseconds,
// the subject and waitWord as eight hex digits. The second wait, of exactly 20 ms, must leave the
// number of lines unchanged.
TEST_F(PipelineLookupTest, StallLineNamesTheWaitSubjectWithPerf) {
  movratest::ScopedSwitch perf("MOVRA_PERF", "1");
  context_.waitSubject = "pipeline (depth only)";
  context_.waitWord = kBlended;
  const int64_t t0 = NowNs();
  WaitWithLookahead(context_, [&] { return NowNs() - t0 >= 3 * kS; });
  const std::vector<std::string> stalls =
      MessagesWithPrefix(RecentLogLines(2000), "perf: stall");
  ASSERT_FALSE(stalls.empty());
  EXPECT_EQ(stalls.back(), "perf: stall of 3000 ms on pipeline (depth only) (blend 00000504, "
                           "lookahead started 0, finished 0)");
  // 20 ms or less is no stall worth a line.
  const int64_t t1 = NowNs();
  WaitWithLookahead(context_, [&] { return NowNs() - t1 >= 20 * kMs; });
  EXPECT_EQ(MessagesWithPrefix(RecentLogLines(2000), "perf: stall").size(), stalls.size());
}

}  // namespace

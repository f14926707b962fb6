// The draw path on stand-in hand-offs and shader records whose state the test sets: each early
// exit with the counter it moves, the MOVRA_SKIP_SHADERS list, the guest's hashes after every
// return, the resolve of a copy, the scene step's qualification and hand-off, the shader scan's
// spacing.
#include "renderer/draw_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "diagnostics/debug_server.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_key.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/shader_lookup.h"
#include "renderer/draw_filters.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/perf_report.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_begin.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/upscaler_frame.h"
#include "support/fake_clock.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/physical_view.h"
#include "support/scoped_switch.h"
#include "support/temp_files.h"
#include "support/ucode_assembler.h"

namespace quab2gpu {
namespace {

using movratest::FakeClock;
using movratest::LiveSwitchOn;
using movratest::MessagesWithPrefix;
using movratest::ScopedSwitch;
using movratest::Text;

// Nanoseconds in a millisecond, the unit FakeClock::Advance is given here.
constexpr int64_t kMs = 1'000'000;

// A cache folder of the process's own; background compiles held, so no record made here is
// ever compiled.
class DrawPathProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    GetConfig().cacheDir = movratest::TempFolder("draw_path_test");
    std::filesystem::create_directories(GetConfig().cacheDir / "shadercache");
    HoldBackgroundCompiles();
  }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new DrawPathProcess);

// A program the translator refuses (no end): its record fails at once and is never compiled;
// the test then gives it the state it needs.
const std::vector<uint32_t>& Microcode() {
  // Built once at first use. The reference handed out stays valid for the rest of the process, so
  // all records and contexts can be given the same words.
  static const std::vector<uint32_t> words = [] {
    movratest::ucode::ProgramBuilder builder;
    builder.Clause({.kind = kCfExec}, {});
    return builder.GuestWords();
  }();
  return words;
}

// What the stand-in hand-offs saw; captureless steps reach it through Seen().
struct SeenSteps {
  int initRenderer = 0;
  int resolves = 0;
  // Addresses are kept in call order, so a test can check both which scene was stepped and how
  // often.
  std::vector<uint32_t> sceneSteps;
  int beginFrames = 0;
  int binds = 0;
  int splits = 0;
  // This and precompileDone are answers, not counts: the hand-offs read them at each call, so a
  // test can change them between two draws without installing anything again.
  bool allKnown = true;
  bool precompileDone = false;
  int scans = 0;
  int compilePending = 0;
  int64_t scanTakesNs = 5 * kMs;
  // A shader the lookahead of a wait finishes, as a compile worker would.
  CompiledShader* compiledDuringWait = nullptr;
  int lookAheads = 0;
};

SeenSteps& Seen() {
  // One object for the process. Both fixtures assign a fresh SeenSteps in SetUp, which is what
  // keeps one test's counts and answers out of the next.
  static SeenSteps seen;
  return seen;
}

// Each hand-off either counts its call or answers from Seen(). None of them does the real work, so
// a draw's way through the path can be read from the counts alone.
DrawPathSteps TestSteps() {
  return DrawPathSteps{
      .initRenderer = [] { ++Seen().initRenderer; },
      .resolve = [](DrawContext&) { ++Seen().resolves; },
      .temporalUpscaleScene =
          [](DrawContext&, uint32_t address) { Seen().sceneSteps.push_back(address); },
      .beginFrame = [](DrawContext&) { ++Seen().beginFrames; },
      .bindPassSurfaces = [](DrawContext&, bool) { ++Seen().binds; },
      .splitPiece = [](DrawContext&) { ++Seen().splits; },
      .shaderKnown = [](uint64_t) { return Seen().allKnown; },
      .foundByScan = [](uint64_t) { return false; },
      .foundShaderCount = []() -> uint64_t { return 42; },
      .precompileDone = [] { return Seen().precompileDone; },
      .scanGuestShaders =
          [](uint32_t) {
            ++Seen().scans;
            // The scan takes its time on the fake clock, inside the call. That lets a test tell a
            // spacing measured from the scan's end from one measured from its start, and gives the
            // logged duration an exact value.
            FakeClock::Advance(Seen().scanTakesNs);
          },
      .compilePendingShaders = [](double, std::vector<CompiledShader*>*) {
        ++Seen().compilePending;
      },
  };
}

// The pipeline lookup has no pipeline to give: a draw that gets that far leaves by "pipeline".
PipelineLookupSteps TestLookupSteps() {
  // Both findPipelineEntry and ensurePipeline return an empty pointer, so looking up and asking
  // for a new pipeline fail alike. The remaining hand-offs answer with fixed values that start no
  // work.
  return PipelineLookupSteps{
      .pipelineGeneration = []() -> uint32_t { return 1; },
      .findPipelineEntry = [](const PipelineKey&) { return std::shared_ptr<PipelineEntry>(); },
      .ensurePipeline = [](CompiledShader*, CompiledShader*,
                           const PipelineKey&) { return std::shared_ptr<PipelineEntry>(); },
      .wineSkipsPipelineWaits = [] { return false; },
      .lookAhead =
          [](const DrawContext&) {
            ++Seen().lookAheads;
            // Storing 1 makes the pending shader ready from within the wait, on the same thread.
            // No compile worker is needed, and the wait sees its condition met when it next looks.
            if (CompiledShader* shader = Seen().compiledDuringWait) shader->state.store(1);
          },
      .prewarmPass = [] { return false; },
      .prewarmListSize = []() -> size_t { return 0; },
      .holdPresent = [] {},
      .compilePendingShaders = [](double, std::vector<CompiledShader*>*) {},
      .scanGuestShaders = [](uint32_t) {},
      .precompileDone = [] { return true; },
  };
}

// The counters a draw can move.
struct Counts {
  // Used both for absolute readings (Now) and for differences (DrawOnce). With designated
  // initialisers an expectation names just the counters that move, and the others have to be 0.
  uint32_t drawn = 0;
  uint32_t skipped = 0;
  // Read from Perf().drawsSkippedForPipelines, which is apart from the frame's skipped count: a
  // draw that waits for a pipeline moves this one and leaves skipped alone.
  uint32_t waiting = 0;
  int resolves = 0;
  int beginFrames = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Streamed after failed comparisons, so the message names the counters instead of showing the
// struct's raw bytes.
std::string CountsText(const Counts& c) {
  return Text("drawn %u skipped %u waiting %u resolves %d frame begins %d", c.drawn, c.skipped,
              c.waiting, c.resolves, c.beginFrames);
}

// The reasons the skip log gave the draws since `marker` was logged, from its traced-frame lines
// ("skip draw (REASON): ...").
std::vector<std::string> SkipsSince(const std::string& marker) {
  // The marker has to be among the last 200 lines when this is called. If it is not, the result is
  // empty, the same as for a draw that gave no reason, so call it soon after the draw.
  std::vector<std::string> reasons;
  bool after = false;
  for (const std::string& line : RecentLogLines(200)) {
    const std::string message = movratest::Message(line);
    if (message == marker) {
      after = true;
      reasons.clear();
    } else if (after && message.rfind("skip draw (", 0) == 0) {
      // "skip draw (" is 11 characters long. In "skip draw (ring full): ..." the closing "): " is
      // found at 20, so 20 - 11 = 9 characters are taken: "ring full".
      reasons.push_back(message.substr(11, message.find("): ") - 11));
    }
  }
  return reasons;
}

// Logs a line the skip reasons after it are looked for from.
std::string MarkLog() {
  // The running number makes each marker's text unique, so a search does not start at the marker
  // of an earlier case that is still in the log.
  static int marks = 0;
  const std::string marker = Text("test: mark %d", ++marks);
  LogPrintf("%s", marker.c_str());
  return marker;
}

constexpr uint32_t kTriangleList = 4;
constexpr uint32_t kAutoIndices = 2u << 6;

// Packs the fields into one word: primitive in the low bits, index source from bit 6, count from
// bit 16. Three vertices of a triangle list give 4 | 0x80 | 0x30000 = 0x00030084. The count has 16
// bits; a larger one loses its top.
uint32_t Initiator(uint32_t primitive, uint32_t count) {
  return primitive | kAutoIndices | (count << 16);
}

class DrawPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen() = SeenSteps{};
    InstallDrawPathSteps(TestSteps());
    InstallPipelineLookupSteps(TestLookupSteps());
    ResetDrawPathForTest();
    FrameDrawCount().store(0);
    FrameSkippedDrawCount().store(0);
    Perf().drawsSkippedForPipelines = 0;
    // The switches, counters and temporal state are shared by the whole process, so each is put
    // back here and no test depends on what ran before it.
    LiveSwitches().noRender.on = false;
    LiveSwitches().asyncShaders.on = false;
    LiveSwitches().noShaderScan.on = false;
    TemporalFrame() = TemporalFrameState{};
    // With the renderer marked ready the draw does not call initRenderer; the test of the
    // renderer's start clears this flag itself.
    RendererGlobalValues().ready.store(true);
    SetDrawTraceFrame(FrameCounter() + 1);  // the skip log names each skipped draw
    registers_.assign(kRegisterCount, 0);
    // Taken after the assign, which may move the vector's storage; a pointer from before it could
    // be stale.
    context_.registerFile = registers_.data();
    context_.skipShaders.frame = ~0ull;  // read again, as at a new frame
    Set(0x2208, 4);           // colour drawing
    Set(0x2201, 0x00000001);  // opaque
    Set(0x2000, 1280);
    // Fresh hashes for every test: the shader map keeps its records for the process.
    static uint64_t next = 0x6D00000000000000ull;
    // Each SetUp moves on by 0x100 and uses the numbers one and two above that, so two cases never
    // share a shader pair. Without this a record left failed or pending by one case would be found
    // again by the next.
    next += 0x100;
    vertexHash_ = next + 1;
    pixelHash_ = next + 2;
    context_.vertexMicrocode = Microcode();
    context_.pixelMicrocode = Microcode();
    context_.vertexHash = vertexHash_;
    context_.pixelHash = pixelHash_;
    vertex_ = Record(vertexHash_, false, 1);
    pixel_ = Record(pixelHash_, true, 1);
  }
  void TearDown() override {
    SetDrawTraceFrame(0);
    InstallDrawPathSteps(SystemDrawPathSteps());
    InstallPipelineLookupSteps(SystemPipelineLookupSteps());
  }

  // The register file holds the guest's big-endian words, so the value is stored swapped. 1280 is
  // 0x00000500 and is kept as 0x00050000; the draw path swaps it back when reading.
  void Set(uint32_t index, uint32_t value) { registers_[index] = __builtin_bswap32(value); }

  // The shader record of `hash`, in `state`.
  CompiledShader* Record(uint64_t hash, bool pixel, int32_t state) {
    // The lookup makes the record on first use and gives back the same one afterwards. The state
    // is written after it, replacing the failure the refused microcode left: 0 is pending, 1
    // ready, 2 failed.
    CompiledShader* record = GetShaderCached(hash, Microcode(), pixel, false);
    record->state.store(state);
    return record;
  }

  Counts Now() const {
    return Counts{FrameDrawCount().load(), FrameSkippedDrawCount().load(),
                  Perf().drawsSkippedForPipelines, Seen().resolves, Seen().beginFrames};
  }

  Counts DrawOnce(uint32_t initiator = Initiator(kTriangleList, 3)) {
    // Taking the difference around one call makes the result independent of earlier draws, so a
    // test can compare each draw of a series with the same expected Counts.
    const Counts before = Now();
    DrawImpl(context_, initiator, 0, 0);
    const Counts after = Now();
    return Counts{after.drawn - before.drawn, after.skipped - before.skipped,
                  after.waiting - before.waiting, after.resolves - before.resolves,
                  after.beginFrames - before.beginFrames};
  }

  FakeClock clock_;
  std::vector<uint32_t> registers_;
  DrawContext context_;
  uint64_t vertexHash_ = 0;
  uint64_t pixelHash_ = 0;
  CompiledShader* vertex_ = nullptr;
  CompiledShader* pixel_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The early exits

struct ExitCase {
  // The defaults describe a draw that goes on to the pipeline. A case sets just the fields that
  // make it different, so the exit it expects can be put down to them.
  const char* what;
  uint32_t edramMode = 4;
  bool vizQuery = false;
  bool noRender = false;
  bool vizQueryDraws = false;
  const char* skipShaders = nullptr;
  bool noMicrocode = false;
  int32_t vertexState = 1;
  int32_t pixelState = 1;
  uint32_t blend = 0x00000001;
  bool asyncShaders = false;
  std::vector<uint32_t> vertexFetches = {};
  Counts expected;
  const char* reason = nullptr;  // the skip log's, none when null
};

TEST_F(DrawPathTest, EachEarlyExitMovesItsOneCounter) {
  // These four results cover all cases but the copy. None of them moves drawn, since no pipeline
  // can be had here.
  const Counts skipped{.skipped = 1};
  const Counts waiting{.waiting = 1};
  const Counts nothing{};
  // Past the exits into the frame, up to the pipeline, which the stand-in lookup has not.
  const Counts goesOn{.waiting = 1, .beginFrames = 1};
  // Some cases fix the order of the checks. A failed vertex shader beside a pending pixel shader
  // gives "shader", not "compiling", so failure is decided first. A blended draw with a pending
  // shader counts as waiting and logs no reason, while the opaque one under async shaders counts
  // as skipped.
  const ExitCase cases[] = {
      {.what = "MOVRA_NO_RENDER counts nothing", .noRender = true, .expected = nothing},
      {.what = "visibility survey",
       .vizQuery = true,
       .expected = skipped,
       .reason = "viz query survey"},
      {.what = "visibility survey drawn with MOVRA_VIZ_QUERY_DRAWS",
       .vizQuery = true,
       .vizQueryDraws = true,
       .expected = goesOn,
       .reason = "pipeline"},
      {.what = "a copy goes to the resolve only", .edramMode = 6, .expected = {.resolves = 1}},
      {.what = "listed vertex shader",
       .skipShaders = "VS",
       .expected = skipped,
       .reason = "MOVRA_SKIP_SHADERS"},
      {.what = "listed pixel shader",
       .skipShaders = "PS",
       .expected = skipped,
       .reason = "MOVRA_SKIP_SHADERS"},
      {.what = "other shaders listed", .skipShaders = "12,34", .expected = goesOn,
       .reason = "pipeline"},
      {.what = "edram mode 0", .edramMode = 0, .expected = skipped, .reason = "edram mode"},
      {.what = "edram mode 7", .edramMode = 7, .expected = skipped, .reason = "edram mode"},
      {.what = "depth only draws", .edramMode = 5, .expected = goesOn, .reason = "pipeline"},
      {.what = "no microcode", .noMicrocode = true, .expected = skipped, .reason = "edram mode"},
      {.what = "pending, blended draw may be left out",
       .vertexState = 0,
       .blend = 0x00000504,
       .expected = waiting},
      {.what = "pending, opaque, async shaders: compiling",
       .vertexState = 0,
       .asyncShaders = true,
       .expected = skipped,
       .reason = "compiling"},
      {.what = "pending pixel shader, async shaders: compiling",
       .pixelState = 0,
       .asyncShaders = true,
       .expected = skipped,
       .reason = "compiling"},
      {.what = "failed vertex shader", .vertexState = 2, .expected = skipped, .reason = "shader"},
      {.what = "failed pixel shader", .pixelState = 2, .expected = skipped, .reason = "shader"},
      {.what = "failed beside pending", .vertexState = 2, .pixelState = 0, .asyncShaders = true,
       .expected = skipped, .reason = "shader"},
      {.what = "vertex fetch slot 95 draws",
       .vertexFetches = {0, 95},
       .expected = goesOn,
       .reason = "pipeline"},
      {.what = "vertex fetch slot 96",
       .vertexFetches = {0, 96},
       .expected = skipped,
       .reason = "invalid vertex fetch constant"},
  };
  for (const ExitCase& c : cases) {
    // Called by hand for each case, on top of GoogleTest's own call. It brings new hashes, ready
    // records and zeroed registers, so the changes below always start from a draw that passes.
    SetUp();
    SCOPED_TRACE(c.what);
    Set(0x2208, c.edramMode);
    Set(0x2201, c.blend);
    Set(0x2293, c.vizQuery ? 0x80 : 0);
    LiveSwitches().noRender.on = c.noRender;
    LiveSwitches().asyncShaders.on = c.asyncShaders;
    SetNamedSwitch("MOVRA_VIZ_QUERY_DRAWS", c.vizQueryDraws);
    std::string list;
    if (c.skipShaders != nullptr) {
      // The hashes are new for each case and cannot stand in the table, so "VS" and "PS" are
      // replaced here. The pixel shader's list begins with "1,", which makes its hash the second
      // entry and shows the search goes past the first.
      list = c.skipShaders;
      if (list == "VS") list = Text("%llx", static_cast<unsigned long long>(vertexHash_));
      if (list == "PS") list = Text("1,%llx", static_cast<unsigned long long>(pixelHash_));
    }
    // Null leaves the switch unset when the case lists nothing. The setting lasts until the end of
    // this iteration; the list text was declared earlier and so outlives it.
    ScopedSwitch skipShaders("MOVRA_SKIP_SHADERS", list.empty() ? nullptr : list.c_str());
    if (c.noMicrocode) context_.pixelMicrocode.clear();
    vertex_->state.store(c.vertexState);
    pixel_->state.store(c.pixelState);
    vertex_->translated.vertexFetchConstants = c.vertexFetches;

    // 30 indices: not a screen pass, which the skip policy never leaves out.
    const std::string marker = MarkLog();
    const Counts moved = DrawOnce(Initiator(kTriangleList, 30));
    EXPECT_EQ(moved, c.expected) << CountsText(moved);
    const std::vector<std::string> reasons = SkipsSince(marker);
    if (c.reason == nullptr) {
      // The streamed reasons[0] is evaluated only if the expectation fails, that is when there is
      // at least one reason. With an empty vector it is not touched.
      EXPECT_TRUE(reasons.empty()) << reasons[0];
    } else {
      EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    }
    // Whichever exit was taken, the context must hold the guest's own hashes afterwards, because
    // the next draw may reuse them without setting them again.
    EXPECT_EQ(context_.vertexHash, vertexHash_);
    EXPECT_EQ(context_.pixelHash, pixelHash_);
    vertex_->translated.vertexFetchConstants.clear();
    // SetNamedSwitch does not undo itself as a ScopedSwitch does, so the switch is cleared before
    // the next case.
    SetNamedSwitch("MOVRA_VIZ_QUERY_DRAWS", false);
  }
}

// The draws go in through Draw, not DrawImpl. MOVRA_NO_RENDER makes each leave at once with no
// result counter moved, yet both per-call counters still rise by one a draw.
TEST_F(DrawPathTest, EveryDrawCallMovesThePerCallCountersOnly) {
  LiveSwitches().noRender.on = true;
  const uint64_t draws = Perf().draws;
  const uint32_t sinceMarker = Perf().drawsSinceMarker.load();
  const Counts before = Now();
  Draw(context_, Initiator(kTriangleList, 3), 0, 0);
  Draw(context_, Initiator(kTriangleList, 3), 0, 0);
  EXPECT_EQ(Now(), before);
  EXPECT_EQ(Perf().draws, draws + 2);
  EXPECT_EQ(Perf().drawsSinceMarker.load(), sinceMarker + 2);
}

// The first draw leaves by MOVRA_NO_RENDER before the renderer is started. The second is a copy
// (mode 6): it starts the renderer and then goes to the resolve, so even a copy needs the renderer
// ready.
TEST_F(DrawPathTest, TheRendererStartsAtTheFirstDrawThatIsNotLeftOutBefore) {
  RendererGlobalValues().ready.store(false);
  LiveSwitches().noRender.on = true;
  DrawOnce();
  EXPECT_EQ(Seen().initRenderer, 0);
  LiveSwitches().noRender.on = false;
  Set(0x2208, 6);
  DrawOnce();
  EXPECT_EQ(Seen().initRenderer, 1);
  EXPECT_EQ(Seen().resolves, 1);
  RendererGlobalValues().ready.store(true);
}

TEST_F(DrawPathTest, WithoutAsyncShadersTheDrawWaitsForItsShaders) {
  vertex_->state.store(0);
  Seen().compiledDuringWait = vertex_;
  const Counts moved = DrawOnce();
  EXPECT_GT(Seen().lookAheads, 0);
  EXPECT_EQ(moved, (Counts{.waiting = 1, .beginFrames = 1})) << CountsText(moved);
  // The subject noted during the wait is still there after the draw; running into the missing
  // pipeline afterwards does not replace it.
  EXPECT_STREQ(context_.waitSubject, "shader");
}

// ---------------------------------------------------------------------------------------------
// No pipeline

TEST_F(DrawPathTest, ADrawWithoutPipelineWaitsForItAndTellsItsPairOnce) {
  const Counts moved = DrawOnce();
  EXPECT_EQ(moved, (Counts{.waiting = 1, .beginFrames = 1})) << CountsText(moved);
  EXPECT_EQ(Seen().binds, 1);
  // The same pair again: the waiting count goes to 2, but the "draw dropped" line must appear once
  // for the pair. The exact line is counted, so lines of other tests' pairs do not matter.
  DrawOnce();
  const std::string line =
      Text("renderer: draw dropped, vs %016llx ps %016llx",
           static_cast<unsigned long long>(vertexHash_), static_cast<unsigned long long>(pixelHash_));
  const std::vector<std::string> lines =
      MessagesWithPrefix(RecentLogLines(40), "renderer: draw dropped");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), line);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 2u);
  // A draw dropped for want of a pipeline is kept out of the frame's skipped count, so the two
  // numbers can be added without counting a draw twice.
  EXPECT_EQ(FrameSkippedDrawCount().load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// MOVRA_SKIP_SHADERS

TEST(SkipShaderList, NumbersUpToTheFirstNonDigitWithOneSeparator) {
  // The list is read as hexadecimal numbers, with exactly one character passed over after each. In
  // "12xabc" the x is that character, so both 0x12 and 0xABC are listed; in "1,,abc" the second
  // comma stands where a number should start and ends the reading.
  struct Case {
    const char* list;
    uint64_t hash;
    bool listed;
  };
  const Case cases[] = {
      {"abc", 0xABC, true},
      {"ABC", 0xABC, true},
      {"1,abc", 0xABC, true},
      {"1 abc", 0xABC, true},
      {"1;2;3", 3, true},
      {"1,,abc", 0xABC, false},  // the second separator ends the list
      {"12abc", 0x12ABC, true},
      {"12xabc", 0xABC, true},   // 'x' ends 12 and is passed over
      {"12xabc", 0x12, true},
      {"", 0, false},
      {",1", 1, false},          // nothing readable at the start
      {"1,", 1, true},
      {"1,", 0, false},
      {"ffffffffffffffff", ~0ull, true},
      {"1ffffffffffffffff", ~0ull, false},  // too long to be a hash
      {"1ffffffffffffffff,5", 5, true},
      {"zz", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SkipListHolds(c.list, c.hash), c.listed)
        << "\"" << c.list << "\" " << std::hex << c.hash;
  }
  // No list holds nothing, not even the hash 0.
  EXPECT_FALSE(SkipListHolds(nullptr, 0));
}

// The context keeps the list's text with the frame it was read in. Setting that frame to a value
// no frame has forces a new reading, as the change of frame would.
TEST_F(DrawPathTest, TheSkipListIsReadAgainOnlyAtANewFrame) {
  const std::string list = Text("%llx", static_cast<unsigned long long>(vertexHash_));
  {
    ScopedSwitch skipShaders("MOVRA_SKIP_SHADERS", list.c_str());
    EXPECT_EQ(DrawOnce(), (Counts{.skipped = 1}));
  }
  // Cleared within the same frame: the text read at the frame's first draw still holds.
  EXPECT_EQ(DrawOnce(), (Counts{.skipped = 1}));
  context_.skipShaders.frame = ~0ull;  // as at the next frame
  EXPECT_EQ(DrawOnce(), (Counts{.waiting = 1, .beginFrames = 1}));
}

// ---------------------------------------------------------------------------------------------
// Override aliases

TEST_F(DrawPathTest, TheDrawLooksUpTheAliasesAndLeavesTheGuestHashes) {
  const uint64_t alias = SetShaderOverride(vertexHash_, "float4 main() : SV_Position { return 0; }");
  ASSERT_NE(alias, 0u);
  // The guest's vertex record stays ready while the alias's starts pending. Any skip below can
  // therefore come only from the alias, which proves that the draw looks up the replaced hash.
  CompiledShader* aliased = Record(alias, false, 0);
  // With async shaders a pending alias makes the draw skip at once; otherwise it would wait for a
  // compile that is never done here.
  LiveSwitches().asyncShaders.on = true;
  // The guest's record is ready, the alias's pending: the draw sees the alias.
  EXPECT_EQ(DrawOnce(), (Counts{.skipped = 1}));
  EXPECT_EQ(context_.vertexHash, vertexHash_);
  aliased->state.store(2);
  EXPECT_EQ(DrawOnce(), (Counts{.skipped = 1}));
  EXPECT_EQ(context_.vertexHash, vertexHash_);
  aliased->state.store(1);
  // The fetch slots are also taken from the alias's record: slot 96 is refused here although the
  // guest's record lists no such slot.
  aliased->translated.vertexFetchConstants = {96};
  EXPECT_EQ(DrawOnce(), (Counts{.skipped = 1}));
  EXPECT_EQ(context_.vertexHash, vertexHash_);
  aliased->translated.vertexFetchConstants.clear();
  EXPECT_EQ(DrawOnce(), (Counts{.waiting = 1, .beginFrames = 1}));
  EXPECT_EQ(context_.vertexHash, vertexHash_);
  EXPECT_EQ(context_.pixelHash, pixelHash_);
  SetShaderOverride(vertexHash_, "");
}

// ---------------------------------------------------------------------------------------------
// The temporal scene step

TEST(SceneStepTarget, QualifiesByPitchAndMultisampling) {
  // surfaceInfo holds the pitch in its low bits and the multisampling field from bit 16; the two
  // flags say where the scene came from and whether a multisampled target is accepted.
  struct Case {
    uint32_t surfaceInfo;
    bool fromMsaaTiles;
    bool anyMsaa;
    bool qualifies;
  };
  const uint32_t msaa2 = 1u << 16;
  const uint32_t msaa4 = 2u << 16;
  // Bits 8-13 of the pitch decide. 1279 is 0x4FF, which has 4 there and counts as smaller; 1280 is
  // 0x500 and 1535 is 0x5FF, both 5, so they are treated alike. Multisampled tiles let a value of
  // 5 pass as well, but only for a single-sampled target.
  const Case cases[] = {
      {640, false, false, true},
      {640, true, false, true},
      {640 | msaa2, false, false, false},
      {640 | msaa4, false, true, true},  // MOVRA_SCENE_STEP_ANY_MSAA
      {1279, false, false, true},
      {1280, false, false, false},  // the wide pass itself, scene from single-sampled tiles
      {1280, true, false, true},
      {1280 | msaa4, true, false, false},
      {1280 | msaa4, true, true, false},
      {1300, true, false, true},
      {0x3FFF, false, false, false},
      // Only bits 8-13 decide: 1280 + 255 has them as 1280 does.
      {1535, true, false, true},
      {1535, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SceneStepTargetQualifies(c.surfaceInfo, c.fromMsaaTiles, c.anyMsaa), c.qualifies)
        << std::hex << c.surfaceInfo << " tiles " << c.fromMsaaTiles << " any " << c.anyMsaa;
  }
}

// Walks one pending scene through the conditions one at a time: a target that does not qualify,
// then a slot that does not sample the scene, then both right. The vertex shader is failed and
// still the step runs, so the step comes before the shader check.
TEST_F(DrawPathTest, TheFirstDrawSamplingTheSceneRunsTheStepOncePerAddress) {
  const uint32_t scene = 0x1A340000;
  TemporalFrameState& temporal = TemporalFrame();
  temporal.upscalePending = 1;
  temporal.temporal = 1;
  temporal.sceneAddress = scene;
  TemporalDrawStats().scenesDone.store(0);
  vertex_->state.store(2);  // the draws end at their shaders: only the step is watched

  // A 1280-pitch single-sampled target from single-sampled tiles: not the post-processing.
  Set(0x2000, 1280);
  // A fetch constant takes six registers, so slot 3 starts at 0x4800 + 18 = 0x4812. The 2 in the
  // low bits makes it a texture. The address word carries 0x12 in its low bits, which the
  // comparison with the scene has to leave out.
  Set(0x4800 + 6 * 3, 2);
  Set(0x4800 + 6 * 3 + 1, scene | 0x12);
  DrawOnce();
  EXPECT_TRUE(Seen().sceneSteps.empty());
  EXPECT_EQ(temporal.sceneAddress, scene);

  // A smaller target, but no slot samples the scene (a type-0 constant with its address).
  Set(0x2000, 640);
  Set(0x4800 + 6 * 3, 0);
  DrawOnce();
  EXPECT_TRUE(Seen().sceneSteps.empty());

  Set(0x4800 + 6 * 3, 2);
  DrawOnce();
  ASSERT_EQ(Seen().sceneSteps, std::vector<uint32_t>{scene});
  // Running the step takes the address away, so the next draw with the same slot and target finds
  // nothing pending and does not run it again.
  EXPECT_EQ(temporal.sceneAddress, kNoSceneAddress);
  EXPECT_EQ(TemporalDrawStats().scenesDone.load(), 1u);
  DrawOnce();
  EXPECT_EQ(Seen().sceneSteps.size(), 1u);

  const std::vector<std::string> lines =
      MessagesWithPrefix(RecentLogLines(50), "upscale: frame ");
  ASSERT_FALSE(lines.empty());
  // The surface is logged as the raw register value in hexadecimal: the pitch 640 appears as
  // 00000280.
  EXPECT_EQ(lines.back(),
            Text("upscale: frame %llu: scene step on %08X (draw into surface %08X)",
                 static_cast<unsigned long long>(FrameCounter()), scene, 640u));

  // The same address pending again: the step runs, the line is not logged again.
  temporal.sceneAddress = scene;
  // With the scene marked as coming from multisampled tiles, the 1280 pitch now qualifies, though
  // the same pitch was turned down at the start of this test.
  temporal.sceneFromMsaaTiles = 1;
  Set(0x2000, 1280);
  DrawOnce();
  EXPECT_EQ(Seen().sceneSteps.size(), 2u);
  // Compared with the number of lines before, not with 1, since other tests may have logged lines
  // with this prefix too.
  EXPECT_EQ(MessagesWithPrefix(RecentLogLines(50), "upscale: frame ").size(), lines.size());
}

// The target's pitch and slot 0 both fit and the address is pending, but upscalePending and
// temporal keep their defaults. The step must not run on the address alone.
TEST_F(DrawPathTest, NoSceneStepWithoutAReducedScale) {
  TemporalFrame().sceneAddress = 0x1A340000;
  Set(0x2000, 640);
  Set(0x4800, 2);
  Set(0x4801, 0x1A340000);
  DrawOnce();
  EXPECT_TRUE(Seen().sceneSteps.empty());
}

// ---------------------------------------------------------------------------------------------
// The shader scan

TEST_F(DrawPathTest, UnknownShadersScanGuestMemoryAtMostEvery300Ms) {
  Seen().allKnown = false;
  Perf().newShadersNotFound = 0;
  DrawOnce();
  EXPECT_EQ(Seen().scans, 1);
  EXPECT_EQ(Seen().compilePending, 1);
  // Both shaders of the draw are unknown, yet the count goes up by one: it counts draws, not
  // shaders.
  EXPECT_EQ(Perf().newShadersNotFound, 1u);
  // 300 ms after the scan ended: still too soon.
  FakeClock::Advance(300 * kMs);
  DrawOnce();
  EXPECT_EQ(Seen().scans, 1);
  FakeClock::Advance(1);
  DrawOnce();
  EXPECT_EQ(Seen().scans, 2);
  // Three draws give three, including the one that came too soon to scan. The count does not
  // depend on whether a scan was made.
  EXPECT_EQ(Perf().newShadersNotFound, 3u);

  // Once the precompile has finished only the count moves.
  Seen().precompileDone = true;
  // A full second goes by, so the spacing cannot be what holds the scan back here; the finished
  // precompile is.
  FakeClock::Advance(1000 * kMs);
  DrawOnce();
  EXPECT_EQ(Seen().scans, 2);
  EXPECT_EQ(Perf().newShadersNotFound, 4u);

  Seen().precompileDone = false;
  // This switch stops more than the finished precompile does: the scan is not made and the count
  // stays at 4 as well.
  LiveSwitches().noShaderScan.on = true;
  DrawOnce();
  EXPECT_EQ(Seen().scans, 2);
  EXPECT_EQ(Perf().newShadersNotFound, 4u);
}

TEST_F(DrawPathTest, TheScanTellsItsTimeUnderMovraPerf) {
  ScopedSwitch perf("MOVRA_PERF", "1");
  Seen().allKnown = false;
  Seen().scanTakesNs = 12 * kMs;
  DrawOnce();
  const std::vector<std::string> lines = MessagesWithPrefix(RecentLogLines(20), "perf: shader scan");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "perf: shader scan took 12 ms, 42 shaders found in total");
}

// ---------------------------------------------------------------------------------------------
// Draw pairs

TEST_F(DrawPathTest, DrawsCountTheirShaderPairsOnlyWhileCollecting) {
  // Taking the pairs also empties the store, so this call throws away what earlier draws may have
  // left.
  TakeDrawPairs();
  DrawOnce();
  // Five draws are made with the collection at its former value, 1, 2, 2 and 0. Only the two made
  // at 2 are counted, and since they share a shader pair they end up in one entry with 2 draws.
  DrawPairCollection().store(1);
  DrawOnce();
  DrawPairCollection().store(2);
  DrawOnce();
  DrawOnce();
  DrawPairCollection().store(0);
  DrawOnce();
  const std::vector<DrawPairCount> pairs = TakeDrawPairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].vertexHash, vertexHash_);
  EXPECT_EQ(pairs[0].pixelHash, pixelHash_);
  EXPECT_EQ(pairs[0].draws, 2u);
  EXPECT_TRUE(TakeDrawPairs().empty());
}

TEST_F(DrawPathTest, OverriddenDrawsCountTheirOwnShaderPair) {
  const uint64_t alias = SetShaderOverride(pixelHash_, "float4(1, 0, 0, 1)");
  // A ready record for the alias keeps the draw from stopping at its pixel shader, which would
  // otherwise be found in its failed state.
  Record(alias, true, 1);
  TakeDrawPairs();
  DrawPairCollection().store(2);
  DrawOnce();
  DrawPairCollection().store(0);
  SetShaderOverride(pixelHash_, "");
  const std::vector<DrawPairCount> pairs = TakeDrawPairs();
  ASSERT_EQ(pairs.size(), 1u);
  // The entry names the guest's pixel hash, not the alias, so a shader's draws stay under one key
  // whether or not it is overridden.
  EXPECT_EQ(pairs[0].vertexHash, vertexHash_);
  EXPECT_EQ(pairs[0].pixelHash, pixelHash_);
  // The draw went back to the guest's hashes afterwards.
  EXPECT_EQ(context_.pixelHash, pixelHash_);
}


// ---------------------------------------------------------------------------------------------
// Whole draws on Wine's device: the draw's steps for real over the draw fixture's renderer
// objects, ring and immediate recorder (its list's calls logged), the pass surfaces as the
// fixture binds them and a stand-in pipeline lookup that has the fixture's pipeline ready.

namespace device {

using movratest::DrawTestDevice;

// A reference to a static pointer, so a test can change the pipeline while the captureless lookup
// below goes on reading it at each call. The pointer does not own the pipeline.
ID3D12PipelineState*& ReadyPipeline() {
  static ID3D12PipelineState* pipeline = nullptr;
  return pipeline;
}
ID3D12PipelineState*& MotionPipeline() {
  static ID3D12PipelineState* pipeline = nullptr;
  return pipeline;
}

PipelineLookupSteps ReadyLookupSteps() {
  PipelineLookupSteps steps = TestLookupSteps();
  steps.findPipelineEntry = [](const PipelineKey& key) {
    // The key's motion flag chooses between the two pointers. This lets a test have the normal
    // pipeline ready while the motion one is missing.
    ID3D12PipelineState* pipeline =
        (key.flags & kPipelineFlagMotion) != 0 ? MotionPipeline() : ReadyPipeline();
    if (pipeline == nullptr) return std::shared_ptr<PipelineEntry>();
    auto entry = std::make_shared<PipelineEntry>();
    entry->pipeline = pipeline;
    // Marked both started and done (state 1), so the draw path takes the entry as finished and
    // neither queues it nor waits for it.
    entry->started.store(true);
    entry->state.store(1);
    return entry;
  };
  return steps;
}

DrawPathSteps DeviceSteps() {
  DrawPathSteps steps = TestSteps();
  steps.beginFrame = BeginFrame;  // the fixture's frame is open: returns at once
  return steps;
}

// Runs Draw on the shared device fixture, with real recording but a pipeline lookup that is always
// answered at once. The fixture outlives each test, so what a test changes in it or in the global
// switches has to be put back in TearDown or in the test itself.
class DrawPathOnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so without a device no
    // test goes on to use its objects.
    ASSERT_EQ(fixture.failure, "");
    fixture.UseLayout(false);
    Seen() = SeenSteps{};
    InstallDrawPathSteps(DeviceSteps());
    ReadyPipeline() = fixture.Pipeline(false);
    MotionPipeline() = nullptr;
    InstallPipelineLookupSteps(ReadyLookupSteps());
    ResetDrawPathForTest();
    TemporalFrame() = TemporalFrameState{};
    TemporalFrame().historyReset = 0;
    LiveSwitches().asyncShaders.on = true;
    StoreOutputSize(1280, 720);
    FrameDrawCount().store(0);
    FrameSkippedDrawCount().store(0);
    Perf().drawsSkippedForPipelines = 0;

    DrawContext& context = fixture.context;
    std::fill(fixture.registers.get(), fixture.registers.get() + kRegisterCount, 0u);
    Set(0x2208, 4);           // colour drawing
    Set(0x2201, 0x00010001);  // ONE, ZERO
    Set(0x2000, 1280);
    Set(0x2081, 0);                   // scissor from 0, 0
    // Corners are packed with y in the high half and x in the low half: 720 and 1280 give
    // 0x02D00500. An all-zero corner here would leave an empty scissor, and the draw would be
    // skipped.
    Set(0x2082, (720u << 16) | 1280);  // to 1280, 720
    // Starts at a different top byte from DrawPathTest's hashes. The shader map is shared by the
    // process, so the two fixtures must not give out the same numbers.
    static uint64_t next = 0x6E00000000000000ull;
    next += 0x100;
    context.vertexMicrocode = Microcode();
    context.pixelMicrocode = Microcode();
    context.vertexHash = next + 1;
    context.pixelHash = next + 2;
    vertex_ = GetShaderCached(context.vertexHash, Microcode(), false, false);
    pixel_ = GetShaderCached(context.pixelHash, Microcode(), true, false);
    vertex_->state.store(1);
    pixel_->state.store(1);
    context.skipShaders.frame = ~0ull;
  }
  void TearDown() override {
    LiveSwitches().asyncShaders.on = false;
    // The piece flag lives in the shared fixture. Left set, it would send the next test's draws to
    // the piece's count instead of the frame's.
    DrawTestDevice::Get().state.inPiece = false;
    InstallDrawPathSteps(SystemDrawPathSteps());
    InstallPipelineLookupSteps(SystemPipelineLookupSteps());
  }


 public:
  // Public because cases call it through a DrawPathOnDevice reference from inside a test class
  // derived from this one; C++ does not allow protected access through a reference to the base.
  void Set(uint32_t index, uint32_t value) {
    DrawTestDevice::Get().registers[index] = __builtin_bswap32(value);
  }

 protected:

  // One frame of the fixture holding `draws` draws; the calls recorded for them.
  std::vector<std::string> Frame(uint32_t draws, uint32_t initiator = Initiator(kTriangleList, 3)) {
    // The draws have to lie between OpenFrame and FinishFrame, since they record into the open
    // frame's list. Recorded() is read after the frame is finished, when the log of that list is
    // complete.
    DrawTestDevice& fixture = DrawTestDevice::Get();
    const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    fixture.OpenFrame(clear);
    for (uint32_t i = 0; i < draws; ++i) Draw(fixture.context, initiator, 0, 0);
    fixture.FinishFrame();
    return fixture.Recorded();
  }

  CompiledShader* vertex_ = nullptr;
  CompiledShader* pixel_ = nullptr;
};

TEST_F(DrawPathOnDevice, AScriptedDrawRecordsItsStateThenItsDraw) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  const std::vector<std::string> calls = Frame(2);
  const RendererObjects& objects = RendererState();
  // A table's address is the view heap's GPU start plus the descriptor index times the descriptor
  // size, which differs between devices and is therefore read from the renderer's objects.
  const uint64_t views = GpuHeapStart(objects.viewHeap.Get()).ptr;
  const uint64_t step = objects.viewDescriptorSize;
  // The first draw after the frame begin records every cached value (the root signature and
  // the targets the frame begin recorded hold); the second, the same draw again, only its new
  // constant blocks and the draw.
  const std::vector<std::string> expected = {
      "list RSSetViewports 1 [0 0 1280 720 0 1]",
      "list RSSetScissorRects 1 [0 0 1280 720]",
      "list OMSetStencilRef 0",
      "list OMSetBlendFactor 0 0 0 0",
      Text("list SetPipelineState %llx", movratest::P(fixture.Pipeline(false))),
      "list SetGraphicsRootConstantBufferView 0",
      "list SetGraphicsRootConstantBufferView 1",
      Text("list SetGraphicsRootDescriptorTable 2 %llx",
           static_cast<unsigned long long>(views + CurrentFrameSlot().viewBase * step)),
      Text("list SetGraphicsRootDescriptorTable 3 %llx",
           static_cast<unsigned long long>(views + kTextureAreaBase * step)),
      "list IASetPrimitiveTopology 4",
      "list DrawInstanced 3 1 0 0",
      "list SetGraphicsRootConstantBufferView 0",
      "list SetGraphicsRootConstantBufferView 1",
      "list DrawInstanced 3 1 0 0",
  };
  // Fatal, since the loop below uses one index for both lists.
  ASSERT_EQ(calls.size(), expected.size()) << testing::PrintToString(calls);
  const uint64_t ring = CurrentFrameSlot().uploadRing->GetGPUVirtualAddress();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (expected[i].rfind("list SetGraphicsRootConstantBufferView", 0) == 0) {
      // A 256-byte aligned block of this frame's ring.
      ASSERT_EQ(calls[i].rfind(expected[i] + " ", 0), 0u) << calls[i];
      // The address follows the expected text and one space, in hexadecimal without a prefix. It
      // changes with the ring's place and fill, so its alignment and range are checked, not its
      // value.
      const uint64_t address = std::strtoull(calls[i].c_str() + expected[i].size() + 1, nullptr, 16);
      EXPECT_EQ(address % 256, 0u) << calls[i];
      EXPECT_TRUE(address >= ring && address < ring + CurrentFrameSlot().ringSize) << calls[i];
      continue;
    }
    EXPECT_EQ(calls[i], expected[i]);
  }
  EXPECT_EQ(FrameDrawCount().load(), 2u);
  EXPECT_EQ(FrameSkippedDrawCount().load(), 0u);
  EXPECT_EQ(Perf().drawsSkippedForPipelines, 0u);
}

// What a whole draw can end in past the pipeline, and the one counter each moves.
TEST_F(DrawPathOnDevice, ExitsPastThePipelineMoveTheirOneCounter) {
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas capture nothing and get the fixture as their argument,
    // so the table can be a constant array.
    void (*prepare)(DrawPathOnDevice& test);
    uint32_t initiator;
    Counts expected;
    int pieceDraws;
    const char* reason;
  };
  const uint32_t three = Initiator(kTriangleList, 3);
  const Case cases[] = {
      {"drawn", [](DrawPathOnDevice&) {}, three, {.drawn = 1}, 0, nullptr},
      {"no indices", [](DrawPathOnDevice&) {}, Initiator(kTriangleList, 0), {.skipped = 1}, 0,
       "primitive"},
      {"upload ring used up",
       [](DrawPathOnDevice&) {
         FrameSlot& slot = CurrentFrameSlot();
         slot.ringUsed.store(slot.ringSize);
       },
       three, {.skipped = 1}, 0, "ring full"},
      {"empty scissor", [](DrawPathOnDevice& test) { test.Set(0x2082, 0); }, three,
       {.skipped = 1}, 0, "empty scissor"},
      {"no pipeline", [](DrawPathOnDevice&) { ReadyPipeline() = nullptr; }, three,
       {.waiting = 1}, 0, "pipeline"},
      {"inside a piece: the piece counts it",
       [](DrawPathOnDevice&) { DrawTestDevice::Get().state.inPiece = true; }, three, {}, 1,
       nullptr},
  };
  DrawTestDevice& fixture = DrawTestDevice::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // This fixture's SetUp does not turn the trace on, unlike DrawPathTest's, and without it the
    // skip reasons would not be logged.
    SetDrawTraceFrame(FrameCounter() + 1);
    fixture.state.drawCount = 0;
    const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    fixture.OpenFrame(clear);
    // Runs after OpenFrame, so the ring that is filled up belongs to the slot the draw will use
    // and opening the frame cannot undo the change.
    c.prepare(*this);
    const std::string marker = MarkLog();
    // Resolves and frame begins are left at 0 on both sides. The real BeginFrame is installed
    // here, so there is no call count to compare.
    const Counts before{FrameDrawCount().load(), FrameSkippedDrawCount().load(),
                        Perf().drawsSkippedForPipelines, 0, 0};
    Draw(fixture.context, c.initiator, 0, 0);
    fixture.FinishFrame();
    const Counts moved{FrameDrawCount().load() - before.drawn,
                       FrameSkippedDrawCount().load() - before.skipped,
                       Perf().drawsSkippedForPipelines - before.waiting, 0, 0};
    EXPECT_EQ(moved, c.expected) << CountsText(moved);
    // Inside a piece the draw goes to the piece's own count and the frame's counters stay; outside
    // one it is the other way round. A draw is thus counted in one place.
    EXPECT_EQ(fixture.state.drawCount, c.pieceDraws);
    const std::vector<std::string> reasons = SkipsSince(marker);
    if (c.reason == nullptr) {
      EXPECT_TRUE(reasons.empty()) << reasons[0];
    } else {
      EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    }
    SetDrawTraceFrame(0);
    // Puts back the steps and the piece flag before the next case calls SetUp again.
    TearDown();
  }
}

// The messages beginning with `prefix` logged after `marker` (MarkLog).
std::vector<std::string> LoggedSince(const std::string& marker, const std::string& prefix) {
  std::vector<std::string> found;
  bool after = false;
  // Looks further back than SkipsSince, because a traced draw logs many lines. An empty prefix
  // matches each message after the marker, which the check of the lines' order relies on.
  for (const std::string& line : RecentLogLines(2000)) {
    const std::string message = movratest::Message(line);
    if (message == marker) {
      after = true;
      found.clear();
    } else if (after && message.rfind(prefix, 0) == 0) {
      found.push_back(message);
    }
  }
  return found;
}

size_t DrawCalls(const std::vector<std::string>& calls) {
  // Counts by prefix, so state calls are passed over and a draw matches whatever its arguments
  // are.
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("list DrawInstanced", 0) == 0;
  }));
}

// The per-frame filters leave their draws of the dump frame out: counted as drawn, nothing
// recorded for them, no skip reason.
TEST_F(DrawPathOnDevice, FilteredDrawsAreCountedAsDrawnAndRecordNothing) {
  struct Case {
    const char* what;
    DrawRange skipDraws;
    SweepSetting sweep;
    bool otherFrame;    // F names the frame after this one
    bool sweepOnly;
    size_t drawCalls;   // of six draws
  };
  // The draws are 0 to 5. Range 1-3 leaves out 1 and 2, so 4 are recorded. Sweep 2,3,4 leaves out
  // 2 to 4 in its first frame, so 3 are. With the only flag the window 2-4 is drawn and the rest
  // of the span 2-13 is not, which here costs draw 5 alone and leaves 5.
  const Case cases[] = {
      {"MOVRA_SKIP_DRAWS 1-3", {1, 3}, {}, false, false, 4},
      {"MOVRA_SKIP_DRAWS in another frame", {1, 3}, {}, true, false, 6},
      {"MOVRA_SWEEP 2,3,4: the first frame's window", {}, {2, 3, 4}, false, false, 3},
      {"MOVRA_SWEEP_ONLY: only the window of the sweep's span", {}, {2, 3, 4}, false, true, 5},
      {"no filter", {}, {}, false, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    SetDrawTraceFrame(0);
    FrameFilterSettings settings;
    settings.skipDraws = c.skipDraws;
    settings.sweep = c.sweep;
    // The frame being drawn is the counter plus one. Adding one more names a frame this case does
    // not reach, so the filter must have no effect.
    settings.dumpFrame = FrameCounter() + 1 + (c.otherFrame ? 1 : 0);
    SetFrameFilterSettingsForTest(settings);
    movratest::ScopedSwitch only("MOVRA_SWEEP_ONLY", c.sweepOnly ? "1" : nullptr);
    const std::string marker = MarkLog();
    const std::vector<std::string> calls = Frame(6);
    EXPECT_EQ(DrawCalls(calls), c.drawCalls) << testing::PrintToString(calls);
    EXPECT_EQ(FrameDrawCount().load(), 6u);
    EXPECT_EQ(FrameSkippedDrawCount().load(), 0u);
    EXPECT_TRUE(SkipsSince(marker).empty());
    TearDown();
  }
  // The settings are global and TearDown does not touch them, so the test clears them itself.
  SetFrameFilterSettingsForTest({});
}

TEST_F(DrawPathOnDevice, MovraSkipVsLeavesOutTheListedShaderInTheFrameAfterTheDumpFrame) {
  DrawContext& context = DrawTestDevice::Get().context;
  FrameFilterSettings settings;
  // The draw's hash is second in the list, so the match also shows that the search goes on after
  // the first entry.
  settings.skipVertexHashes = {0x1234, context.vertexHash};
  if (FrameCounter() == 0) AdvanceFrameCounter();  // F = 0 names no frame
  settings.dumpFrame = FrameCounter();            // compared with the counter itself
  SetFrameFilterSettingsForTest(settings);
  SetDrawTraceFrame(0);
  EXPECT_EQ(DrawCalls(Frame(2)), 0u);
  // Left out of the list but still counted: draw numbers stay the same with and without the
  // filter.
  EXPECT_EQ(FrameDrawCount().load(), 2u);
  settings.skipVertexHashes = {0x1234};
  SetFrameFilterSettingsForTest(settings);
  FrameDrawCount().store(0);
  EXPECT_EQ(DrawCalls(Frame(2)), 2u);
  SetFrameFilterSettingsForTest({});
}

// "out/draw_skip.txt" in the working folder, read at the first draw and every 30 frames.
TEST_F(DrawPathOnDevice, TheDebugFileLeavesOutItsRangeAndDumpsItsShadersDraws) {
  // The file's path is relative, so the test moves to an empty folder of its own and goes back at
  // the end. Other tests run in the same process and would otherwise see a changed working folder.
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path folder = movratest::TempFolder("draw_skip_file");
  std::filesystem::current_path(folder);
  std::filesystem::create_directories("out");
  DrawContext& context = DrawTestDevice::Get().context;
  {
    std::FILE* file = std::fopen("out/draw_skip.txt", "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "5 7\ninfovs %llx\n", static_cast<unsigned long long>(context.vertexHash));
    std::fclose(file);
  }
  // Forgets when the file was last read, so the next draw reads it at once instead of waiting out
  // the 30 frames.
  ResetDrawFiltersForTest();
  FrameFilterSettings debugFile;
  debugFile.debugFile = true;
  SetFrameFilterSettingsForTest(debugFile);
  SetDrawTraceFrame(0);
  const std::string marker = MarkLog();
  // Draw numbers 4 to 8: 5 and 6 are left out; only the first draw of the shader is dumped.
  FrameDrawCount().store(4);
  const std::vector<std::string> calls = Frame(5);
  // Of draws 4 to 8 the recorded ones are 4, 7 and 8. The frame's count still goes from 4 to 9, as
  // left-out draws count as drawn.
  EXPECT_EQ(DrawCalls(calls), 3u);
  EXPECT_EQ(FrameDrawCount().load(), 9u);
  const std::vector<std::string> dumps = LoggedSince(marker, "draw info ");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0], Text("draw info 4: initiator %08X index base 00000000 size 00000000 vs "
                           "%016llx ps %016llx",
                           Initiator(kTriangleList, 3),
                           static_cast<unsigned long long>(context.vertexHash),
                           static_cast<unsigned long long>(context.pixelHash)));
  EXPECT_EQ(LoggedSince(marker, "  surface ").size(), 1u);

  // Gone: read again only after 30 frames; until then the range holds.
  std::filesystem::remove("out/draw_skip.txt");
  FrameDrawCount().store(5);
  EXPECT_EQ(DrawCalls(Frame(1)), 0u);
  // Moves the counter exactly as far as the next reading needs. The draw number is set to 5 again,
  // inside the old range, so recording it can only mean that the range is gone.
  for (int i = 0; i < 30; ++i) AdvanceFrameCounter();
  FrameDrawCount().store(5);
  EXPECT_EQ(DrawCalls(Frame(1)), 1u) << "a missing file skips nothing";

  SetFrameFilterSettingsForTest({});
  ResetDrawFiltersForTest();
  std::filesystem::current_path(before);
}

// The traced frame's per-draw lines, and MOVRA_CAPTURE_COMPOSITE arming the trace.
TEST_F(DrawPathOnDevice, TheTracedFrameLogsEachDrawAndACompositePassArmsTheNextFrame) {
  DrawContext& context = DrawTestDevice::Get().context;
  SetDrawTraceFrame(FrameCounter() + 1);
  std::string marker = MarkLog();
  Frame(1);
  std::vector<std::string> draws = LoggedSince(marker, "draw #");
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].rfind(Text("draw #0 vs %016llx ps %016llx prim 4 ",
                                static_cast<unsigned long long>(context.vertexHash),
                                static_cast<unsigned long long>(context.pixelHash)),
                           0),
            0u)
      << draws[0];
  EXPECT_EQ(LoggedSince(marker, "    bools ").size(), 1u);
  SetDrawTraceFrame(0);

  ResetDrawFiltersForTest();
  FrameFilterSettings composite;
  // With a target of 1 the first frame holding a composite draw arms the trace. The second draw of
  // that frame has the same pitch and must not log the capture line again.
  composite.compositeTarget = 1;
  SetFrameFilterSettingsForTest(composite);
  Set(0x2000, 0x820);
  marker = MarkLog();
  FrameDrawCount().store(0);
  Frame(2);
  // The frame being drawn is the counter plus one, so the next is the counter plus two. The trace
  // is put there because this frame's earlier draws can no longer be logged.
  const uint64_t next = FrameCounter() + 2;
  EXPECT_EQ(LoggedSince(marker, "capture: "),
            (std::vector<std::string>{
                Text("capture: composite pass 1, tracing frame %llu",
                     static_cast<unsigned long long>(next))}));
  EXPECT_EQ(DrawTraceFrame(), next);
  EXPECT_TRUE(LoggedSince(marker, "draw #").empty()) << "this frame is not traced";
  SetDrawTraceFrame(0);
  SetFrameFilterSettingsForTest({});
  ResetDrawFiltersForTest();
}

// A traced draw's lines past its draw line: the constants, the shader's variant base, its fetch
// records, the vertex data in guest memory, the guest scissors and viewport, the pixel state.
TEST_F(DrawPathOnDevice, TheTracedDrawLogsItsConstantsFetchesVertexDataAndPixelState) {
  ScopedSwitch traceConstants("MOVRA_TRACE_VC", "1");
  // Asks for statistics on dword 1 of a stride of 4 dwords, which is the offset and stride the
  // fetch record below uses.
  ScopedSwitch vertexStatistic("MOVRA_TRACE_VSTAT", "1,4");
  uint8_t* const guestBase = GuestBase();
  // Guest addresses are read relative to this base, so it is pointed at the test's view of
  // physical memory before data is written at 0x1000. The former base is restored after the frame.
  SetGuestBase(movratest::PhysicalViewGuestBase());
  // 16 dwords at physical 0x1000, 0.5, 1.5, ... 15.5, byte-swapped in 32 bits (endian 2).
  auto* data = reinterpret_cast<uint32_t*>(movratest::PhysicalView() + 0x1000);
  for (uint32_t i = 0; i < 16; ++i)
    data[i] = __builtin_bswap32(std::bit_cast<uint32_t>(static_cast<float>(i) + 0.5f));
  Set(0x4800, 0x00001000 | 3);
  // The size in dwords starts at bit 2 and the byte order is in the low two bits: 16 dwords with
  // endian 2 give 0x42.
  Set(0x4801, (16u << 2) | 2);
  // The index is taken by value and moves on with each float, so a list fills consecutive
  // registers. A float constant is four registers: vc3 starts at 0x4000 + 12, and the pixel
  // constants begin 256 constants later at 0x4400.
  auto setFloats = [this](uint32_t index, std::initializer_list<float> values) {
    for (float v : values) Set(index++, std::bit_cast<uint32_t>(v));
  };
  setFloats(0x4000 + 4 * 3, {1, 2, 3, 4});   // vc3, read by the shader
  setFloats(0x4000 + 4 * 7, {10, 0, 0, 0});  // vc7, not read
  setFloats(0x4400 + 4 * 9, {0.5f, 0.25f, 0, 1});
  Set(0x2090, 0x00010002);
  Set(0x2091, 0x02D00500);
  Set(0x200F, 0x02D00500);
  setFloats(0x210F, {640, 640, -360, 360, 0.5f, 0.5f});
  Set(0x2204, 0x00010000);
  setFloats(0x210E, {0.25f});
  Set(0x2180, 1u << 18);
  Set(0x2181, 3u << 8);

  // The record stays in the shader map after the test, so its translation is kept here and put
  // back once the frame is logged.
  const TranslatedShader vertexTranslation = vertex_->translated;
  CompiledShader base;
  base.hash = 0xABC;
  // Points into this function's stack. It has to be cleared before the function returns, because
  // the record lives on.
  vertex_->canonicalBase = &base;
  vertex_->translated.vertexFetchConstants = {0};
  // The words give format 26, stride 4 and offset 1. The exponent is the six-bit field from bit
  // 16, read as signed: 62 - 64 = -2, which is the "exp -2" in the log.
  vertex_->translated.vertexFetchRecords = {
      VertexFetchRecord{{0u | (26u << 8) | (1u << 14) | (1u << 15), 4, 1, 0x688u | (62u << 16)}}};
  // Bit n of the first mask word marks constant n as read. vc3 therefore gets "(read)", while vc7
  // is not marked and is logged because it is not zero.
  vertex_->translated.constantMask[0] = 1ull << 3;
  pixel_->translated.constantMask[0] = 1ull << 9;

  SetDrawTraceFrame(FrameCounter() + 1);
  const std::string marker = MarkLog();
  Frame(1);
  SetDrawTraceFrame(0);
  vertex_->canonicalBase = nullptr;
  vertex_->translated = vertexTranslation;
  pixel_->translated.constantMask[0] = 0;
  SetGuestBase(guestBase);
  ASSERT_EQ(LoggedSince(marker, "draw #").size(), 1u);

  const std::vector<std::string> host = LoggedSince(marker, "    host: ");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_NE(host[0].find(" depth "), std::string::npos) << host[0];
  EXPECT_TRUE(host[0].ends_with(" (bases 000 000)")) << host[0];
  EXPECT_EQ(LoggedSince(marker, "    vc"),
            (std::vector<std::string>{"    vc3 = 1 2 3 4 (read)", "    vc7 = 10 0 0 0"}));
  EXPECT_EQ(LoggedSince(marker, "    vs is"),
            std::vector<std::string>{
                "    vs is a variant of 0000000000000abc (its code, this shader's fetch layout)"});
  EXPECT_EQ(LoggedSince(marker, "    fetch "),
            std::vector<std::string>{
                "    fetch 0: vf0 format 26 signed norm stride 4 offset 1 exp -2"});
  // Dword i holds i + 0.5. Dword 1 of the three vertices is dword 1, 5 and 9 of the buffer, that
  // is 1.5, 5.5 and 9.5: minimum 1.5, maximum 9.5, mean 5.5. The value after the @ is the same
  // vertex's dword 0.
  EXPECT_EQ(LoggedSince(marker, "    vf0"),
            (std::vector<std::string>{
                "    vf0: 00001000 size 16 endian 2: 3F000000 3FC00000 40200000 40600000 40900000 "
                "40B00000 40D00000 40F00000",
                "    vf0 normal z per vertex: 40B00000 41580000",
                "    vf0 dword 1 of 4: min 1.5 max 9.5 mean 5.5, 3 of 3 above 0.5",
                "    vf0 first indices (index:value@dword0): 0:1.5@0.5 1:5.5@4.5 2:9.5@8.5"}));
  EXPECT_EQ(LoggedSince(marker, "    scissors: "),
            std::vector<std::string>{
                "    scissors: generic 00010002-02D00500 screen 00000000-02D00500 window "
                "00000000-02D00500 offset 00000000 vport 640,360 +640,-360"});
  const std::vector<std::string> depth = LoggedSince(marker, "    vport z ");
  ASSERT_EQ(depth.size(), 1u);
  EXPECT_TRUE(depth[0].starts_with(
      "    vport z scale 0.5 offset 0.5, vte 00000000, clip 00010000, depth clamp/zrange regs "))
      << depth[0];
  // The two registers in brackets are the values set above: 1 << 18 is 00040000 and 3 << 8 is
  // 00000300. Together they put the pixel position into r3.
  EXPECT_EQ(LoggedSince(marker, "    alpha "),
            std::vector<std::string>{
                "    alpha ref 0.25 (pinfo.x 7) edram mode 4 colormask 0, pixel position into r3 "
                "(SQ_PROGRAM_CNTL 00040000 SQ_CONTEXT_MISC 00000300)"});
  // pc9 is the constant marked in the pixel shader's mask. The other registers are zero and still
  // listed, unlike the vertex constants, of which just two appear.
  EXPECT_EQ(LoggedSince(marker, "    pc"),
            (std::vector<std::string>{"    pc0 = 0 0 0 0", "    pc1 = 0 0 0 0",
                                      "    pc5 = 0 0 0 0", "    pc6 = 0 0 0 0",
                                      "    pc7 = 0 0 0 0", "    pc9 = 0.5 0.25 0 1",
                                      "    pc14 = 0 0 0 0", "    pc22 = 0 0 0 0",
                                      "    pc254 = 0 0 0 0", "    pc255 = 0 0 0 0"}));
  // The lines come in the order of the draw's state.
  const std::vector<std::string> all = LoggedSince(marker, "");
  size_t previous = 0;
  for (const char* prefix : {"draw #", "    host: ", "    bools ", "    vc3", "    vs is",
                             "    fetch 0", "    vf0: ", "    scissors: ", "    vport z ",
                             "    alpha ", "    surface ", "    pc0 "}) {
    const auto at = std::find_if(all.begin(), all.end(),
                                 [&](const std::string& line) { return line.starts_with(prefix); });
    ASSERT_NE(at, all.end()) << prefix;
    const size_t index = static_cast<size_t>(at - all.begin());
    // Compares the first line of each prefix with that of the prefix before it, so other lines may
    // stand between them without failing the test.
    EXPECT_GE(index, previous) << prefix;
    previous = index;
  }
}

// With 3 as the interval, seven draws split after the third and the sixth. The open query then
// holds splits back for four draws, more than the interval, so the single draw after it closes
// splits at once. The count thus carries on from one frame to the next.
TEST_F(DrawPathOnDevice, SubmitDrawsSplitsTheListEveryNDrawsOutsidePiecesAndQueries) {
  ScopedSwitch every("MOVRA_SUBMIT_DRAWS", "3");
  ResetDrawPathForTest();
  Frame(7);
  EXPECT_EQ(Seen().splits, 2);
  // With an occlusion query open the split waits for the draw after it closes.
  DrawTestDevice& fixture = DrawTestDevice::Get();
  fixture.context.queryOpen = true;
  Frame(4);
  EXPECT_EQ(Seen().splits, 2);
  fixture.context.queryOpen = false;
  // Drops what the draws under the open query left in the shared context, so the following frames
  // start without queries.
  fixture.context.queryHostIndexes.clear();
  fixture.context.coverageQueries.clear();
  Frame(1);
  EXPECT_EQ(Seen().splits, 3);
  fixture.state.inPiece = true;
  Frame(5);
  EXPECT_EQ(Seen().splits, 3);
}

TEST_F(DrawPathOnDevice, ATemporalWidePassDrawTakesTheMotionPipelineOnlyWhenAllOfItIsReady) {
  TemporalFrameState& temporal = TemporalFrame();
  temporal.temporal = 1;
  temporal.upscalePending = 1;
  TemporalDrawCounts& stats = TemporalDrawStats();
  // The counters are process-wide and add up. Clearing them before each frame makes every
  // expectation below speak of that one draw.
  auto clearStats = [&stats] {
    for (std::atomic<uint32_t>* counter :
         {&stats.sceneDraws, &stats.edramMode4, &stats.widePass, &stats.wantMotion,
          &stats.motionShaderMissing, &stats.motionShaderNotReady, &stats.motionPipelineMissing})
      counter->store(0);
  };
  DrawTestDevice& fixture = DrawTestDevice::Get();

  // No variants yet: the normal pipeline.
  clearStats();
  std::vector<std::string> calls = Frame(1);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      Text("list SetPipelineState %llx", movratest::P(fixture.Pipeline(false)))),
            calls.end());
  // The counters follow the draw through its conditions: a scene draw, colour mode, the wide pass,
  // motion wanted. The last one says why no motion pipeline was used, here because the records
  // have no variants.
  EXPECT_EQ(stats.sceneDraws.load(), 1u);
  EXPECT_EQ(stats.edramMode4.load(), 1u);
  EXPECT_EQ(stats.widePass.load(), 1u);
  EXPECT_EQ(stats.wantMotion.load(), 1u);
  EXPECT_EQ(stats.motionShaderMissing.load(), 1u);

  // Variants, one still compiling.
  CompiledShader vertexVariant;
  CompiledShader pixelVariant;
  vertexVariant.isMotionVariant = pixelVariant.isMotionVariant = true;
  // One variant is ready and the other pending. A motion pipeline needs both, so the draw counts
  // as not ready and keeps the normal pipeline.
  vertexVariant.state.store(1);
  pixelVariant.state.store(0);
  {
    // The variant pointers are changed under the shader lock, as other threads may look at the
    // records. They point to locals of this test and are cleared under the same lock before it
    // ends.
    std::lock_guard<std::mutex> lock(ShaderLock());
    vertex_->motionVariant = &vertexVariant;
    pixel_->motionVariant = &pixelVariant;
  }
  clearStats();
  Frame(1);
  EXPECT_EQ(stats.motionShaderNotReady.load(), 1u);

  // Both ready, but no motion pipeline.
  pixelVariant.state.store(1);
  clearStats();
  Frame(1);
  // MotionPipeline is still null from SetUp, so the search for the key with the motion flag finds
  // nothing.
  EXPECT_EQ(stats.motionPipelineMissing.load(), 1u);
  // All three draws count as drawn: lacking a motion variant or pipeline costs the motion output,
  // not the draw.
  EXPECT_EQ(FrameDrawCount().load(), 3u);

  // Not the wide pass: no motion wanted.
  Set(0x2000, 640);
  clearStats();
  Frame(1);
  EXPECT_EQ(stats.sceneDraws.load(), 1u);
  // At pitch 640 the draw is still a scene draw, but it drops out before motion is asked for,
  // although both variants are ready and set.
  EXPECT_EQ(stats.wantMotion.load(), 0u);
  {
    std::lock_guard<std::mutex> lock(ShaderLock());
    vertex_->motionVariant = nullptr;
    pixel_->motionVariant = nullptr;
  }
}

}  // namespace device

}  // namespace
}  // namespace quab2gpu

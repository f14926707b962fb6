// The start-up precompile on a fake clock and stand-in steps: the manifest phase's walk, its
// wait and no-progress limit, the screens it shows, the Wine thread limit, the finish (seed
// pipelines, boot done, the done flag) on every way out, and the loading-screen step.
#include "pipelines/precompile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/host_table.h"
#include "game/game_services.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/warmup.h"
#include "platform/clock.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"

namespace {

using namespace quab2gpu;
using movratest::FakeClock;
using movratest::LinesSince;
using movratest::LogMark;
using movratest::ScopedSwitch;
using movratest::Text;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;
// Later than any time the fake clock reaches. It is stored as it is and not added to the current
// time, because that sum would overflow.
constexpr int64_t kNever = INT64_MAX;

// A listed shader as the stand-ins know it: whether its microcode file exists, and when its
// compile ends after it is asked for (0: ready at once; kNever: stays pending).
struct FakeShader {
  bool file = true;
  int64_t compileNs = 0;
  // What the record's state becomes when the compile ends. The walk builds with shaders that end
  // in 1, and KeyOfAFailedShaderIsSkipped uses 2 for a failed one.
  int32_t endState = 1;
};

struct Screen {
  std::wstring title;
  uint32_t done;
  uint32_t total;
  bool walkOver;  // every key had been walked when it was drawn
};

struct FakeSteps {
  std::vector<PipelineKey> keys;
  std::map<uint64_t, FakeShader> shaders;  // unlisted hashes have a file and compile at once
  std::map<uint64_t, std::unique_ptr<CompiledShader>> records;
  // Tick removes an entry once its compile has ended, so the size of this map is also the number
  // of compiles urgentCompiles reports on top of the urgent field.
  std::map<uint64_t, int64_t> readyAt;  // records still pending, by hash
  int64_t buildNs = 0;                  // a started pipeline's build time; kNever: never ends
  std::vector<PipelineKey> started;
  // End times of the started builds, in start order. Entries stay after their build has ended;
  // pendingPipelines counts those still ahead of the clock.
  std::vector<int64_t> finishAt;
  std::set<std::pair<uint64_t, uint64_t>> knownPipelines;  // (vertex, pixel) of keys in the map
  std::vector<uint64_t> loads;
  int32_t urgent = 0;
  std::vector<int64_t> heldPresents;
  bool heldFlagAtEveryHold = true;
  std::vector<Screen> screens;
  std::vector<std::pair<uint32_t, uint32_t>> pictureSizes;
  uint32_t pictures = 0;
  uint32_t outputHeight = 720;
  bool wine = false;
  std::vector<int64_t> warmUpEnds;
  int staticPhases = 0;
  bool staticThrows = false;
  int seeds = 0;
  int bootDones = 0;
  // Starts true and is cleared when a seed call finds the done flag already up. True therefore
  // means that the flag was still down whenever the seeds ran.
  bool doneAtSeeds = true;
  uint32_t walkedKeys = 0;  // PrecompilePipelineDone when the last screen was asked for
};

FakeSteps& Fake() {
  static FakeSteps steps;
  return steps;
}

// Moves the stand-in compiles on to the fake clock's time.
void Tick() {
  FakeSteps& fake = Fake();
  for (auto it = fake.readyAt.begin(); it != fake.readyAt.end();) {
    // A compile has ended once the clock reaches its time, so a clock equal to the stored time
    // counts as over. pendingPipelines draws the same line for builds.
    if (FakeClock::Now().load() < it->second) {
      ++it;
      continue;
    }
    // The record exists here, because getShaderCached creates it before it adds the hash to
    // readyAt.
    CompiledShader& record = *fake.records[it->first];
    record.state.store(fake.shaders[it->first].endState);
    // erase returns the next entry, so the loop steps on by itself only for entries it keeps.
    it = fake.readyAt.erase(it);
  }
}

// Returns a fresh set by value. A test can replace one step in its copy and install that again,
// while the other steps keep working on the shared state.
PrecompileSteps TestSteps() {
  return PrecompileSteps{
      .manifestPipelines = [](std::vector<PipelineKey>& out) { out = Fake().keys; },
      .findShader =
          [](uint64_t hash) -> CompiledShader* {
            auto found = Fake().records.find(hash);
            return found == Fake().records.end() ? nullptr : found->second.get();
          },
      .loadShaderMicrocode =
          [](uint32_t, uint64_t hash, std::vector<uint32_t>& words) {
            // Recorded before the file check, so a load that fails shows up in the list too.
            Fake().loads.push_back(hash);
            // The lookup creates a default entry for an unlisted hash, and the default has a file.
            if (!Fake().shaders[hash].file) return false;
            words.assign(4, static_cast<uint32_t>(hash));
            return true;
          },
      .getShaderCached =
          [](uint64_t hash, const std::vector<uint32_t>&, bool isPixel, bool background) {
            EXPECT_FALSE(background);
            FakeSteps& fake = Fake();
            auto& record = fake.records[hash];
            // Only the first request for a hash creates a record and starts its compile. Later
            // requests get the same pointer, and its state changes under the caller when Tick
            // runs.
            if (!record) {
              record = std::make_unique<CompiledShader>();
              record->hash = hash;
              record->isPixel = isPixel;
              const FakeShader& shader = fake.shaders[hash];
              if (shader.compileNs == 0) {
                // A compile that takes no time is settled here and does not enter readyAt, so it
                // is not reported as an urgent compile.
                record->state.store(shader.endState);
              } else {
                fake.readyAt[hash] = shader.compileNs == kNever
                                         ? kNever
                                         : FakeClock::Now().load() + shader.compileNs;
              }
            }
            return record.get();
          },
      .startPipeline =
          [](CompiledShader*, CompiledShader*, const PipelineKey& key) {
            FakeSteps& fake = Fake();
            // A pair of hashes that was started before is refused, so it adds neither a build nor
            // an end time.
            if (!fake.knownPipelines.emplace(key.vsHash, key.psHash).second) return false;
            fake.started.push_back(key);
            fake.finishAt.push_back(fake.buildNs == kNever ? kNever
                                                           : FakeClock::Now().load() + fake.buildNs);
            return true;
          },
      .pendingPipelines =
          []() -> size_t {
            // This is the one place where pending shader compiles move on. A wait that watched
            // only the shader states, without asking for the pending pipelines, would see them
            // pending forever on the fake clock.
            Tick();
            size_t pending = 0;
            for (int64_t at : Fake().finishAt)
              if (FakeClock::Now().load() < at) ++pending;
            return pending;
          },
      .urgentCompiles =
          []() -> int32_t { return Fake().urgent + static_cast<int32_t>(Fake().readyAt.size()); },
      .holdPresent =
          [] {
            Fake().heldPresents.push_back(FakeClock::Now().load());
            // The held-present flag must already be up when the last frame is held; one call
            // without it spoils the result for the whole run.
            if (!WarmupHeldPresent().load()) Fake().heldFlagAtEveryHold = false;
          },
      .setPictureSize =
          [](uint32_t width, uint32_t height) { Fake().pictureSizes.emplace_back(width, height); },
      .showPicture = [](const std::vector<uint32_t>&) { ++Fake().pictures; },
      .outputHeight = [] { return Fake().outputHeight; },
      .runningUnderWine = [] { return Fake().wine; },
      .markWarmUpEnd = [](int64_t now) { Fake().warmUpEnds.push_back(now); },
      .precompileStaticShaders =
          [] {
            // Counted before the throw, so a phase that fails still counts as having run.
            ++Fake().staticPhases;
            if (Fake().staticThrows) throw std::runtime_error("static shaders");
          },
      .seedPipelines =
          [] {
            ++Fake().seeds;
            if (PrecompileDoneFlag().load()) Fake().doneAtSeeds = false;
          },
  };
}

bool DrawScreen(const wchar_t* title, uint32_t done, uint32_t total,
                std::vector<uint32_t>* picture) {
  // The walked count is read at the moment of drawing and compared with the number of keys, which
  // tells screens of the walk from screens of the wait for builds.
  Fake().screens.push_back(
      {title, done, total, PrecompilePipelineDone().load() == Fake().keys.size()});
  // The precompile leaves the size check to ShowPicture: a token picture keeps long waits cheap.
  picture->assign(4, 0xFF000000u);
  return true;
}

bool BootDone() {
  ++Fake().bootDones;
  return false;
}

// Keys of distinct vertex shaders 0x100 + k and pixel shaders 0x200 + k.
std::vector<PipelineKey> Keys(uint32_t count) {
  // Up to 256 keys the two ranges stay apart; with one more, vertex shader 0x100 + 0x100 would
  // share the hash of pixel shader 0x200.
  std::vector<PipelineKey> keys(count);
  for (uint32_t k = 0; k < count; ++k) {
    keys[k].vsHash = 0x100 + k;
    keys[k].psHash = 0x200 + k;
  }
  return keys;
}

class PrecompileTest : public ::testing::Test {
 protected:
  // Some tests also call this by hand to begin another run within one test. It moves the start
  // time and the log mark too, so Elapsed and Lines then cover just the new run.
  void SetUp() override {
    Fake() = FakeSteps{};
    InstallPrecompileSteps(TestSteps());
    InstallHost(Host{.loadStaticShaders = [] { return std::vector<StaticShader>(); },
                     .drawLoadingScreen = DrawScreen,
                     .bootDone = BootDone});
    PrecompileDoneFlag().store(false);
    WarmupHeldPresent().store(false);
    PrecompilePipelineTotal().store(0);
    // All bits set is the value the Wine test expects where the precompile leaves the workers
    // alone.
    PipelineWorkerLimit().store(0xFFFFFFFFu);
    start_ = FakeClock::Now().load();
    mark_ = LogMark();
  }
  void TearDown() override {
    InstallPrecompileSteps(SystemPrecompileSteps());
    InstallHost(Host{});
    PipelineWorkerLimit().store(0xFFFFFFFFu);
    Fake() = FakeSteps{};
  }

  std::vector<std::string> Lines() const { return LinesSince(mark_, "precompile: "); }
  int64_t Elapsed() const { return FakeClock::Now().load() - start_; }
  // The finish ran once, after everything else, and the done flag came last.
  void ExpectFinished() {
    // Exactly one, so a way out that ran the finish a second time would fail here as well.
    EXPECT_EQ(Fake().seeds, 1);
    EXPECT_EQ(Fake().bootDones, 1);
    EXPECT_TRUE(Fake().doneAtSeeds);
    EXPECT_TRUE(PrecompileDoneFlag().load());
    EXPECT_FALSE(WarmupHeldPresent().load());
  }

  // As members, the switches and the clock are in place before SetUp runs and go away after
  // TearDown. The null values keep the environment of the test run from changing the results.
  ScopedSwitch noPrecompile_{"MOVRA_NO_PRECOMPILE", nullptr};
  ScopedSwitch allThreads_{"MOVRA_ALL_PIPELINE_THREADS", nullptr};
  ScopedSwitch noStatic_{"MOVRA_NO_STATIC_SHADERS", nullptr};
  FakeClock clock_;
  int64_t start_ = 0;
  size_t mark_ = 0;
};

TEST_F(PrecompileTest, EmptyManifestFinishesAtOnceAndEndsTheBoot) {
  RunPrecompile(120);
  EXPECT_EQ(Elapsed(), 0);  // not one sleep
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "precompile: 0 shaders and 0 pipelines stored",
                         "precompile: done in 0.0 s (0 shaders loaded, 0 pipelines started)"}));
  EXPECT_TRUE(Fake().warmUpEnds.empty());
  EXPECT_TRUE(Fake().heldPresents.empty());
  // An empty manifest does not skip the static phase, because the host offers its slot.
  EXPECT_EQ(Fake().staticPhases, 1);
  ExpectFinished();
  // The compile queue's hold is the same flag.
  EXPECT_TRUE(BackgroundCompilesHeld());
}

TEST_F(PrecompileTest, RebuildsTheListedPipelinesAndWaitsForTheirBuilds) {
  Fake().keys = Keys(2);
  Fake().buildNs = 80 * kMs;
  PrecompilePipelineTotal().store(2);  // as the renderer leaves it
  RunPrecompile(120);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "precompile: 4 shaders and 2 pipelines stored");
  EXPECT_EQ(lines[1], "precompile: waiting for 2 pipelines and 0 shader compiles (0 s)");
  // The 80 ms of building appear as 0.1 s, since the log gives one decimal.
  EXPECT_EQ(lines[2], "precompile: done in 0.1 s (4 shaders loaded, 2 pipelines started)");
  EXPECT_EQ(Fake().started.size(), 2u);
  EXPECT_EQ(PrecompilePipelineTotal().load(), 2u);
  EXPECT_EQ(PrecompilePipelineDone().load(), 2u);
  ASSERT_EQ(Fake().warmUpEnds.size(), 1u);
  // The warm-up end is marked when the wait is over, and no fake time passes between that and the
  // return.
  EXPECT_EQ(Fake().warmUpEnds[0], FakeClock::Now().load());
  // Under 2 s: the last frame is held every 33 ms, with the flag set, and no screen is drawn.
  EXPECT_TRUE(Fake().screens.empty());
  ASSERT_GE(Fake().heldPresents.size(), 2u);
  EXPECT_TRUE(Fake().heldFlagAtEveryHold);
  for (size_t k = 1; k < Fake().heldPresents.size(); ++k)
    EXPECT_GT(Fake().heldPresents[k] - Fake().heldPresents[k - 1], 33 * kMs);
  ExpectFinished();
}

TEST_F(PrecompileTest, ShaderListHasEachShaderOnceInFirstAppearance) {
  Fake().keys = Keys(3);
  // Key 1 now shares vertex shader 0x100 and key 2 shares pixel shader 0x200, which leaves four
  // distinct hashes out of six. Within a key the vertex shader comes first. The three pairs still
  // differ, so three pipelines start.
  Fake().keys[1].vsHash = 0x100;
  Fake().keys[2].psHash = 0x200;
  RunPrecompile(120);
  EXPECT_EQ(Lines()[0], "precompile: 4 shaders and 3 pipelines stored");
  EXPECT_EQ(Fake().loads, (std::vector<uint64_t>{0x100, 0x200, 0x201, 0x102}));
  EXPECT_EQ(Fake().started.size(), 3u);
}

TEST_F(PrecompileTest, KeyWithoutItsVertexShaderFileIsCountedButNeverBuilt) {
  Fake().keys = Keys(3);
  // Only key 1 uses 0x101. Its pixel shader is still loaded, which gives 5 of the 6 shaders, and
  // the key counts as walked although nothing is built for it.
  Fake().shaders[0x101].file = false;
  RunPrecompile(120);
  ASSERT_EQ(Fake().started.size(), 2u);
  EXPECT_EQ(Fake().started[0].vsHash, 0x100u);
  EXPECT_EQ(Fake().started[1].vsHash, 0x102u);
  EXPECT_EQ(PrecompilePipelineDone().load(), 3u);
  EXPECT_EQ(Lines().back(), "precompile: done in 0.0 s (5 shaders loaded, 2 pipelines started)");
  ExpectFinished();
}

TEST_F(PrecompileTest, KeyOfAFailedShaderIsSkipped) {
  Fake().keys = Keys(2);
  // The failure comes only after 30 ms, so the walk first has to wait at key 0, then drop it and
  // go on to key 1.
  Fake().shaders[0x200] = FakeShader{.file = true, .compileNs = 30 * kMs, .endState = 2};
  RunPrecompile(120);
  ASSERT_EQ(Fake().started.size(), 1u);
  EXPECT_EQ(Fake().started[0].vsHash, 0x101u);
  EXPECT_EQ(PrecompilePipelineDone().load(), 2u);
}

TEST_F(PrecompileTest, GoesOnAfterTheNoProgressLimit) {
  Fake().keys = Keys(2);
  Fake().buildNs = kNever;
  RunPrecompile(5);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "precompile: waiting for 2 pipelines and 0 shader compiles (0 s)");
  EXPECT_EQ(lines[2], "precompile: going on after 5 s without a finished pipeline; 2 pipelines "
                      "and 0 shader compiles finish in the background");
  EXPECT_EQ(lines[3], "precompile: done in 5.0 s (4 shaders loaded, 2 pipelines started)");
  // The limit has to be passed, not just met, and the 10 ms of slack mean that the wait looks at
  // the clock in small steps.
  EXPECT_GT(Elapsed(), 5 * kS);
  EXPECT_LT(Elapsed(), 5 * kS + 10 * kMs);
  // The warm-up end is marked even when the wait gives up with builds still open.
  EXPECT_EQ(Fake().warmUpEnds.size(), 1u);
  ExpectFinished();
}

TEST_F(PrecompileTest, NoProgressLimitCountsFromTheLastFinishedBuild) {
  // Builds end one a second, the last after 8 s: never 5 s without progress, so all of them
  // are waited for.
  Fake().keys = Keys(8);
  PrecompileSteps steps = TestSteps();
  steps.startPipeline = [](CompiledShader*, CompiledShader*, const PipelineKey& key) {
    FakeSteps& fake = Fake();
    fake.started.push_back(key);
    // The key is already in the list here, so the first build ends 1 s after its start, the second
    // after 2 s and the eighth after 8 s.
    fake.finishAt.push_back(FakeClock::Now().load() + int64_t(fake.started.size()) * kS);
    return true;
  };
  InstallPrecompileSteps(steps);
  RunPrecompile(5);
  const std::vector<std::string> lines = Lines();
  // 8 s in total is more than the limit of 5 s, but the longest stretch without a finished build
  // is 1 s.
  EXPECT_EQ(lines.back(), "precompile: done in 8.0 s (16 shaders loaded, 8 pipelines started)");
  for (const std::string& line : lines) EXPECT_EQ(line.find("going on"), std::string::npos);
}

TEST_F(PrecompileTest, ZeroSecondsWaitsUntilEverythingHasFinished) {
  Fake().keys = Keys(1);
  Fake().buildNs = 300 * kS;
  // Zero means no limit: a build of 300 s is waited for to its end.
  RunPrecompile(0);
  const std::vector<std::string> lines = Lines();
  // The first waiting pass logs at once, then every 10 s.
  ASSERT_EQ(lines.size(), 2u + 30u);
  EXPECT_EQ(lines[1], "precompile: waiting for 1 pipelines and 0 shader compiles (0 s)");
  EXPECT_EQ(lines[2], "precompile: waiting for 1 pipelines and 0 shader compiles (10 s)");
  EXPECT_EQ(lines.back(), "precompile: done in 300.0 s (2 shaders loaded, 1 pipelines started)");
  EXPECT_GE(Elapsed(), 300 * kS);
  ExpectFinished();
}

TEST_F(PrecompileTest, UrgentCompilesAreWaitedFor) {
  // Compiles of other shaders, asked for by someone else, until 3 s.
  PrecompileSteps steps = TestSteps();
  // The end is a fixed clock time, not a duration. The clock is set to 1 s before the run, so the
  // wait lasts 2 s, as the last line says.
  steps.urgentCompiles = [] { return FakeClock::Now().load() < 3 * kS ? int32_t{2} : int32_t{0}; };
  InstallPrecompileSteps(steps);
  FakeClock::Now() = 1 * kS;
  RunPrecompile(120);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "precompile: waiting for 0 pipelines and 2 shader compiles (0 s)");
  EXPECT_EQ(lines[2], "precompile: done in 2.0 s (0 shaders loaded, 0 pipelines started)");
  EXPECT_TRUE(Fake().warmUpEnds.empty());  // the manifest listed nothing
}

TEST_F(PrecompileTest, WalkHeldAtAShaderThatNeverCompilesEnds) {
  Fake().keys = Keys(2);
  // 0x200 is the pixel shader of key 0, so the walk stops at its first key. The compile that stays
  // pending is the 1 shader compile in the log line.
  Fake().shaders[0x200].compileNs = kNever;
  RunPrecompile(5);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "precompile: going on after 5 s without a finished pipeline; 0 pipelines "
                      "and 1 shader compiles finish in the background");
  EXPECT_TRUE(Fake().started.empty());  // the walk never got past the first key
  EXPECT_EQ(PrecompilePipelineDone().load(), 0u);
  // The limit is spent once. Having given up in the walk, the precompile does not wait another 5 s
  // for what is left.
  EXPECT_LT(Elapsed(), 5 * kS + 10 * kMs);
  ExpectFinished();
}

TEST_F(PrecompileTest, ScreenNeverShowsMoreThanNinetyPercentWhileWalking) {
  // 20 keys; the last two keys' pixel shaders compile late, so the walk stands at 18 and then
  // 19 keys long after the first 2 s.
  Fake().keys = Keys(20);
  // 0x212 and 0x213 belong to keys 18 and 19. Ninety percent of 20 keys is 18, so the screen stays
  // at 18 even while the walk stands at 19.
  Fake().shaders[0x212].compileNs = 3 * kS;
  Fake().shaders[0x213].compileNs = 5 * kS;
  RunPrecompile(120);
  ASSERT_FALSE(Fake().screens.empty());
  uint32_t highest = 0;
  for (const Screen& screen : Fake().screens) {
    EXPECT_EQ(screen.title, L"COMPILING SHADERS");
    EXPECT_EQ(screen.total, 20u);
    EXPECT_FALSE(screen.walkOver);
    EXPECT_LE(screen.done, 18u);
    highest = std::max(highest, screen.done);
  }
  EXPECT_EQ(highest, 18u);
  // The first 2 s only held the last frame.
  EXPECT_FALSE(Fake().heldPresents.empty());
  // Once screens are drawn the last frame is no longer held, so no hold comes later than 2 s after
  // the start.
  for (int64_t at : Fake().heldPresents) EXPECT_LE(at - start_, 2 * kS);
  EXPECT_EQ(Fake().pictures, Fake().screens.size());
}

TEST_F(PrecompileTest, WaitingScreenCountsFinishedBuilds) {
  Fake().keys = Keys(4);
  PrecompileSteps steps = TestSteps();
  steps.startPipeline = [](CompiledShader*, CompiledShader*, const PipelineKey& key) {
    FakeSteps& fake = Fake();
    fake.started.push_back(key);
    // Builds end 1, 2, 3 and 4 s after their start, which lets the finished count rise while
    // screens are being drawn.
    fake.finishAt.push_back(FakeClock::Now().load() + int64_t(fake.started.size()) * kS);
    return true;
  };
  InstallPrecompileSteps(steps);
  RunPrecompile(120);
  // From 2 s to 4 s the walk is over and 1, 2, then 3 of the 4 builds have finished.
  std::set<uint32_t> done;
  for (const Screen& screen : Fake().screens) {
    EXPECT_TRUE(screen.walkOver);
    done.insert(screen.done);
  }
  // Two builds are over by the time the first screen is drawn at 2 s, so 1 does not appear. The
  // fourth build ends the wait itself, so 4 does not appear either.
  EXPECT_EQ(done, (std::set<uint32_t>{2, 3}));
}

struct WineCase {
  const char* name;
  bool wine;
  bool allThreads;
  uint32_t limit;
  bool logged;
};

TEST_F(PrecompileTest, UnderWineThePipelineWorkersDropToThree) {
  const std::vector<WineCase> cases = {
      {"Wine", true, false, 3, true},
      {"Wine, MOVRA_ALL_PIPELINE_THREADS", true, true, 0xFFFFFFFFu, false},
      {"Windows", false, false, 0xFFFFFFFFu, false},
  };
  for (const WineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would start with the limit of 3 that the first one left behind.
    SetUp();
    Fake().wine = c.wine;
    // Takes the place of the fixture's null switch for this case only; it goes out of scope before
    // the next one begins.
    ScopedSwitch all("MOVRA_ALL_PIPELINE_THREADS", c.allThreads ? "1" : nullptr);
    RunPrecompile(120);
    EXPECT_EQ(PipelineWorkerLimit().load(), c.limit);
    const std::vector<std::string> lines = Lines();
    const bool logged = std::find(lines.begin(), lines.end(),
                                  "precompile: 3 pipeline threads from now on (Wine)") !=
                        lines.end();
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(PrecompileTest, NoPrecompileOnlySetsTheDoneFlag) {
  Fake().keys = Keys(2);
  ScopedSwitch off("MOVRA_NO_PRECOMPILE", "1");
  RunPrecompile(120);
  EXPECT_TRUE(PrecompileDoneFlag().load());
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(Fake().started.empty());
  EXPECT_EQ(Fake().staticPhases, 0);
  EXPECT_EQ(Fake().seeds, 0);
  // This way out skips the finish: no seeds and no boot-done call, just the flag.
  EXPECT_EQ(Fake().bootDones, 0);
}

TEST_F(PrecompileTest, StaticPhaseRunsOnlyWithItsSlotAndWithoutItsSwitch) {
  {
    // The inner scope ends the switch before the second run, so that run tests the missing slot
    // alone.
    ScopedSwitch off("MOVRA_NO_STATIC_SHADERS", "1");
    RunPrecompile(120);
    EXPECT_EQ(Fake().staticPhases, 0);
    ExpectFinished();
  }
  SetUp();
  // Has to follow SetUp, which installs a host with the static shader slot. Only bootDone is
  // filled here, because ExpectFinished wants that call.
  InstallHost(Host{.bootDone = BootDone});
  RunPrecompile(120);
  EXPECT_EQ(Fake().staticPhases, 0);
  ExpectFinished();
}

TEST_F(PrecompileTest, FailingStaticPhaseStillFinishes) {
  Fake().staticThrows = true;
  // The exception reaches the caller, yet the finish has run by then, so the boot does not stay
  // held up by a failed static phase.
  EXPECT_THROW(RunPrecompile(120), std::runtime_error);
  EXPECT_EQ(Fake().staticPhases, 1);
  ExpectFinished();
}

TEST_F(PrecompileTest, BootDoneWithoutItsSlotIsNotCalled) {
  // An empty host has a null bootDone, so the finish must test the slot before calling it. The
  // seeds do not depend on it.
  InstallHost(Host{});
  FinishPrecompile();
  EXPECT_EQ(Fake().seeds, 1);
  EXPECT_EQ(Fake().bootDones, 0);
}

TEST(PrecompileWaitSeconds, ReadsLeadingDecimalDigits) {
  // Unset text gives the default of 120. Leading space and a sign are accepted, and reading stops
  // at the first character that is no digit: "12s" gives 12 and "0x10" gives 0. Text without
  // digits also gives 0, which RunPrecompile takes as no limit.
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 120}, {"30", 30}, {"0", 0}, {"", 0}, {"abc", 0},
      {"12s", 12},    {"-1", -1}, {" 7", 7}, {"0x10", 0},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text ? text : "(unset)");
    EXPECT_EQ(ParsePrecompileWaitSeconds(text), seconds);
  }
}

// --- The loading-screen step ------------------------------------------------------------------

struct SizedCall {
  uint32_t width;
  int height;
};
std::vector<SizedCall>& SizedCalls() {
  static std::vector<SizedCall> calls;
  return calls;
}
size_t& SizedPixels() {
  static size_t pixels = 0;  // what the sized stand-in draws; SIZE_MAX: the asked size
  return pixels;
}

bool DrawSized(const wchar_t*, uint32_t, uint32_t, uint32_t width, int height,
               std::vector<uint32_t>* picture) {
  SizedCalls().push_back({width, height});
  // The width is widened to size_t before the product is taken. A fixed pixel count lets a case
  // return a picture that does not match the size it was asked for.
  picture->assign(SizedPixels() == SIZE_MAX ? size_t{width} * height : SizedPixels(), 0);
  return true;
}

bool DrawNothing(const wchar_t*, uint32_t, uint32_t, std::vector<uint32_t>*) { return false; }

// The first fields describe the host and the output. The last four are expectations: picture sizes
// set, widths asked of the sized slot, pictures shown and frames held.
struct ScreenCase {
  const char* name;
  bool sized;
  size_t sizedPixels;
  bool plain;  // the 1280 x 720 slot, drawing
  uint32_t outputHeight;
  bool fallback;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<uint32_t> sizedWidths;
  uint32_t pictures;
  size_t holds;
};

TEST_F(PrecompileTest, LoadingScreenTakesTheBestPictureTheHostDraws) {
  // The height is kept within 720 to 2160 and the width is 16/9 of it, made even. For 1001 that is
  // 16016 / 9 = 1779, then 1778 with the low bit cleared. When the sized picture has the wrong
  // pixel count, the plain 1280 x 720 slot is used instead.
  const std::vector<ScreenCase> cases = {
      {"sized at 1080", true, SIZE_MAX, true, 1080, true, {{1920, 1080}}, {1920}, 1, 0},
      {"sized, output below 720", true, SIZE_MAX, true, 480, true, {{1280, 720}}, {1280}, 1, 0},
      {"sized, output above 2160", true, SIZE_MAX, true, 4320, true, {{3840, 2160}}, {3840}, 1,
       0},
      {"sized, odd width cleared", true, SIZE_MAX, true, 1001, true, {{1778, 1001}}, {1778}, 1,
       0},
      {"sized picture of a wrong size", true, 1280 * 720, true, 1080, true, {{1280, 720}},
       {1920}, 1, 0},
      {"plain only", false, 0, true, 1080, true, {{1280, 720}}, {}, 1, 0},
      {"nothing drawn, held", false, 0, false, 1080, true, {{1280, 720}}, {}, 0, 1},
      {"nothing drawn, no fallback", false, 0, false, 1080, false, {{1280, 720}}, {}, 0, 0},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SizedCalls().clear();
    SizedPixels() = c.sizedPixels;
    Fake().outputHeight = c.outputHeight;
    Host host{};
    if (c.sized) host.drawLoadingScreenSized = DrawSized;
    // The plain slot is filled in both cases, so these rows test a host that declines to draw, not
    // one that lacks the slot.
    host.drawLoadingScreen = c.plain ? DrawScreen : DrawNothing;
    InstallHost(host);
    ShowLoadingScreen(L"PREPARING SHADERS", 3, 7, c.fallback);
    EXPECT_EQ(Fake().pictureSizes, c.sizes);
    std::vector<uint32_t> widths;
    for (const SizedCall& call : SizedCalls()) {
      widths.push_back(call.width);
      // The mask binds weaker than the product and the division, so it clears the low bit of the
      // finished width.
      EXPECT_EQ(static_cast<uint32_t>(call.height) * 16 / 9 & ~1u, call.width);
    }
    EXPECT_EQ(widths, c.sizedWidths);
    EXPECT_EQ(Fake().pictures, c.pictures);
    EXPECT_EQ(Fake().heldPresents.size(), c.holds);
    // A hold leaves the flag up after the step returns, and drawing a picture leaves it down.
    EXPECT_EQ(WarmupHeldPresent().load(), c.holds != 0);
    // When the sized slot delivers, the plain one is not asked and no screen is recorded, so the
    // arguments can be checked only in the other cases.
    if (c.plain && !Fake().screens.empty()) {
      EXPECT_EQ(Fake().screens[0].title, L"PREPARING SHADERS");
      EXPECT_EQ(Fake().screens[0].done, 3u);
      EXPECT_EQ(Fake().screens[0].total, 7u);
    }
  }
}

TEST_F(PrecompileTest, PrecompileRunsOnce) {
  // The process's own Precompile: its first call here is the first of the process.
  ScopedSwitch off("MOVRA_NO_PRECOMPILE", "1");
  Precompile();
  EXPECT_TRUE(PrecompileDoneFlag().load());
  // With the switch on, raising this flag is the visible effect of a run. Lowering it by hand
  // shows whether the second call ran again; it must stay down.
  PrecompileDoneFlag().store(false);
  Precompile();
  EXPECT_FALSE(PrecompileDoneFlag().load());
}

}  // namespace

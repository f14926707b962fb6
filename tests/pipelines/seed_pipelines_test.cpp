/*
 * Checks how a seed list is split into lines, read into pipeline keys and turned into builds,
 * either queued for the background or waited for. Queued builds have no real worker here: an entry
 * stays at state 0 until a test's OnSleep hook, run when the blocking build sleeps, stores 1 for
 * built or 2 for failed. The hook thus plays both the workers and the shader compiler, and a test
 * without one shows what happens when nothing moves on. The fixture resets the pipeline map, the
 * waiting list, the worker limit and the host around each test.
 */
#include "pipelines/seed_pipelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/warmup.h"
#include "platform/wine.h"
#include "renderer/frame_end.h"
#include "shell/host_callbacks.h"
#include "support/log_text.h"
#include "warmup_fixture.h"

namespace quab2gpu {
namespace {

using movratest::LinesSince;
using movratest::LogMark;
using movratest::Text;
using namespace movratest::warmup;

// A namespace-scope initialiser runs before main, so the environment is registered before the
// tests start. GoogleTest takes ownership of the object and deletes it.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new WarmupProcess);

// Ends the line as a Windows text file does, so the carriage return reaches the key reader as
// well.
std::string Line(const PipelineKey& key) { return PipelineKeyText(key) + "\r\n"; }

TEST(SeedList, LinesAndKeys) {
  std::vector<std::string> lines;
  // Only the line feed ends a line: a carriage return stays in the text handed over, an empty line
  // is handed over too, and the last line needs no end.
  ForEachSeedLine("P 1\r\n\nV 2\nlast", [&](const char* line, size_t length) {
    lines.emplace_back(line, length);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"P 1\r", "", "V 2", "last"}));
  lines.clear();
  ForEachSeedLine(nullptr, [&](const char* line, size_t length) {
    lines.emplace_back(line, length);
  });
  EXPECT_TRUE(lines.empty());

  struct Case {
    const char* line;
    bool exact;
    bool read;
    PipelineKey key;
  };
  // After the P come two hashes and up to six words, all in hex; at least four of the words must
  // be there. Rounding takes 3f8c0000 (1.09375) to 3f900000 (1.125), an exact read leaves it
  // alone, and a NaN keeps its bits either way.
  const Case cases[] = {
      {"P a b 1 2 3 4 5 3f800000", false, true, {0xa, 0xb, 1, 2, 3, 4, 5, 0x3f800000}},
      {"P a b 1 2 3 4\r", false, true, {0xa, 0xb, 1, 2, 3, 4, 0, 0}},  // words not given: 0
      {"P a b 1 2 3", false, false, {}},                               // five values
      {"V a b", false, false, {}},
      {"p a b 1 2 3 4", false, false, {}},
      {"", false, false, {}},
      // The polygon offset is rounded to its top mantissa bits, as the manifest's keys are.
      {"P a b 1 2 3 4 5 3f8c0000", false, true, {0xa, 0xb, 1, 2, 3, 4, 5, 0x3f900000}},
      {"P a b 1 2 3 4 5 3f8c0000", true, true, {0xa, 0xb, 1, 2, 3, 4, 5, 0x3f8c0000}},
      {"P a b 1 2 3 4 5 7f8c0000", false, true, {0xa, 0xb, 1, 2, 3, 4, 5, 0x7f8c0000}},  // NaN
  };
  for (const Case& c : cases) {
    // Filled with junk so that a word missing from the line must be written as 0; if it were left
    // alone, the 9 would show.
    PipelineKey key{0xdead, 0xbeef, 9, 9, 9, 9, 9, 9};
    const bool read = ReadSeedKey(c.line, std::char_traits<char>::length(c.line), c.exact, key);
    EXPECT_EQ(read, c.read) << c.line;
    if (read) {
      EXPECT_EQ(key, c.key) << c.line;
    }
  }
}

// The demo host hands the stand-in's list to the plug-in's seed slot as a host variable.
TEST(SeedList, TheShellsSlotHandsTheHostsList) {
  // Has to be set before the first BuiltinPipelineManifest call of the process, because that
  // call's answer is kept and a later change of the variable has no effect.
  jovstandin::SetHostVariable("seed_pipeline_list", jovstandin::SeedPipelineList());
  EXPECT_STREQ(BuiltinPipelineManifest(), jovstandin::SeedPipelineList());
  jovstandin::SetHostVariable("seed_pipeline_list", "");
  EXPECT_STREQ(BuiltinPipelineManifest(), jovstandin::SeedPipelineList());  // read once
}

class SeedPipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds are queued but nobody takes them, so each test decides when, and whether, an entry
    // leaves state 0.
    InstallPipelineMapSteps(QueuedToNobody());
    SeedWaitingList().clear();
    savedLimit_ = PipelineWorkerLimit().load();
    // A value of the tests' own, so that they can see the blocking build raise the limit and put
    // exactly this 3 back.
    PipelineWorkerLimit().store(3);
  }
  void TearDown() override {
    // The hooks capture locals of the test body by reference, and those are gone by now, so the
    // hook is removed before anything else runs.
    OnSleep() = nullptr;
    RetireAllPipelines();
    SeedWaitingList().clear();
    InstallPipelineMapSteps(SystemPipelineMapSteps());
    PipelineWorkerLimit().store(savedLimit_);
    InstallHost(Host{});
  }

  // A ready pair of shaders under hashes of this test.
  std::pair<CompiledShader*, CompiledShader*> ReadyPair(uint32_t salt) {
    CompiledShader* vertex = MakeRecord(0x5E00000000000000ull | salt, VertexWords(salt), false);
    CompiledShader* pixel = MakeRecord(0x5F00000000000000ull | salt, PixelWords(salt), true);
    Finish(vertex);
    Finish(pixel);
    return {vertex, pixel};
  }

 private:
  uint32_t savedLimit_ = 0;
};

TEST_F(SeedPipelinesTest, KeysAreCountedOnceAndSortedByWhatExists) {
  auto [vertex, pixel] = ReadyPair(20);
  const uint64_t missingVertex = 0x5E000000000000F0ull;
  const uint64_t missingPixel = 0x5F000000000000F0ull;
  // The third word differs in each of the six keys, so keys with the same shaders still count as
  // different pipelines.
  const PipelineKey build{vertex->hash, pixel->hash, 1};
  const PipelineKey inManifest{vertex->hash, pixel->hash, 2};
  const PipelineKey inMap{vertex->hash, pixel->hash, 3};
  const PipelineKey noVertex{missingVertex, pixel->hash, 4};
  const PipelineKey neither{missingVertex, missingPixel, 5};
  const PipelineKey noPixel{vertex->hash, missingPixel, 6};
  {
    Manifest& manifest = ProcessManifest();
    std::lock_guard lock(manifest.lock);
    manifest.knownPipelines.insert(inManifest);
  }
  {
    std::lock_guard lock(ShaderLock());
    EnsurePipeline(vertex, pixel, inMap);
  }
  // Ten lines give six keys: build and noVertex come twice, and the two odd lines are not read,
  // one for its letter and one for having too few values.
  const std::string text = Line(build) + Line(inManifest) + Line(inMap) + Line(noVertex) +
                           Line(neither) + Line(noPixel) + Line(build) + "V 1 2\r\nP 1 2 3\r\n" +
                           PipelineKeyText(noVertex);  // the last line without its end

  const size_t mark = LogMark();
  const SeedCounts counts = SeedPipelinesFrom(text.c_str(), false);
  EXPECT_EQ(counts.listed, 6u);
  // Being in the manifest is enough, without an entry in the map, and so is an entry in the map
  // that is still at state 0.
  EXPECT_EQ(counts.alreadyBuilt, 2u);
  EXPECT_EQ(counts.toBuild, 1u);
  EXPECT_EQ(counts.needRunTime, 3u);
  // Three keys lack a shader, but they name just two missing hashes between them, and a hash is
  // counted once.
  EXPECT_EQ(counts.runTimeShaders, 2u);  // both missing: only the vertex hash counts
  // Background: the keys to build wait on the frame end's list behind those without shaders.
  EXPECT_EQ(SeedWaitingList(), (std::vector<PipelineKey>{noVertex, neither, noPixel, build}));
  // Queuing in the background leaves the key unknown until it is really submitted.
  EXPECT_FALSE(KnownPipeline(build));
  EXPECT_EQ(LinesSince(mark, "seed pipelines: "),
            (std::vector<std::string>{
                "seed pipelines: 6 listed, 2 already built, 1 to build, 3 need 2 shaders the "
                "game makes at run time",
                "seed pipelines: 1 queued to build in the background"}));
}

TEST_F(SeedPipelinesTest, EverythingBuiltAlreadyWritesOneLine) {
  auto [vertex, pixel] = ReadyPair(21);
  const PipelineKey key{vertex->hash, pixel->hash, 1};
  {
    std::lock_guard lock(ShaderLock());
    EnsurePipeline(vertex, pixel, key);
  }
  // The sleep count belongs to the process, so the test compares it before and after.
  const uint64_t sleeps = Sleeps().load();
  const size_t mark = LogMark();
  SeedPipelinesFrom(Line(key).c_str(), true);
  EXPECT_EQ(LinesSince(mark, "seed pipelines: ").size(), 1u);
  EXPECT_EQ(Sleeps().load(), sleeps);  // no screen, no wait
}

// Blocking: the test's workers finish two builds at every sleep of the build and watch how
// many are under way.
TEST_F(SeedPipelinesTest, BlockingKeepsAtMost32BuildsInFlight) {
  auto [vertex, pixel] = ReadyPair(22);
  std::vector<PipelineKey> keys;
  std::string text;
  for (uint32_t k = 0; k < 80; ++k) {
    keys.push_back(PipelineKey{vertex->hash, pixel->hash, 0x100 + k});
    text += Line(keys.back());
  }
  size_t mostInFlight = 0;
  uint32_t limitSeen = 0;
  OnSleep() = [&] {
    limitSeen = PipelineWorkerLimit().load();
    size_t inFlight = 0;
    uint32_t finished = 0;
    for (const PipelineKey& key : keys) {
      auto entry = EntryOf(key);
      // No entry means the key has not been submitted yet, and a state other than 0 means its
      // build has ended; neither is in flight.
      if (entry == nullptr || entry->state.load() != 0) continue;
      if (finished < 2) {
        // The first failing value is 0x103 (259 = 37 * 7), and 11 of the 80 keys fail in all. A
        // failed build frees its place like a good one.
        entry->state.store(key.blendControl % 7 == 0 ? 2 : 1);  // some builds fail
        ++finished;
      } else {
        ++inFlight;
      }
    }
    // The builds finished in this very call were in flight when it began, so they are added back:
    // 32 pending entries give 30 + 2.
    mostInFlight = std::max(mostInFlight, inFlight + finished);
  };
  const size_t mark = LogMark();
  const SeedCounts counts = SeedPipelinesFrom(text.c_str(), true);
  // Counts the builds submitted, including those that failed; skipped is for keys whose shader did
  // not compile.
  EXPECT_EQ(counts.built, 80u);
  EXPECT_EQ(counts.skipped, 0u);
  EXPECT_EQ(counts.mostInFlight, 32u);
  EXPECT_EQ(mostInFlight, 32u);
  EXPECT_EQ(limitSeen, 0xFFFFFFFFu);  // every pipeline worker takes jobs meanwhile
  EXPECT_EQ(PipelineWorkerLimit().load(), 3u);
  for (const PipelineKey& key : keys) EXPECT_NE(EntryOf(key)->state.load(), 0);
  EXPECT_TRUE(SeedWaitingList().empty());
  EXPECT_FALSE(WarmupHeldPresent().load());
  // The end of the warm-up is stamped when the wait ends, here to within 1 ms of the clock.
  EXPECT_GE(WarmUpEndNs().load(), Now().load() - 1'000'000);
  const auto lines = LinesSince(mark, "seed pipelines: ");
  ASSERT_EQ(lines.size(), 2u);
  // rfind from position 0 tests for a prefix; the seconds that follow are not compared.
  EXPECT_EQ(lines[1].rfind("seed pipelines: 80 built in ", 0), 0u);
  EXPECT_NE(lines[1].find(" s (0 skipped: a shader didn't compile)"), std::string::npos);
}

TEST_F(SeedPipelinesTest, BlockingWaitsForPendingShadersAndSkipsFailedOnes) {
  auto [vertex, pixel] = ReadyPair(23);
  CompiledShader* late = MakeRecord(0x5F000000000000E1ull, PixelWords(24), true);
  CompiledShader* failing = MakeRecord(0x5F000000000000E2ull, PixelWords(25), true);
  const PipelineKey first{vertex->hash, late->hash, 1};
  const PipelineKey second{vertex->hash, failing->hash, 2};
  const PipelineKey third{vertex->hash, pixel->hash, 3};
  uint64_t sleeps = 0;
  OnSleep() = [&] {
    // The third key can be built from the start, the first from the tenth sleep on, and the second
    // is given up once its shader fails at the twentieth. Each comes before the no-progress limit,
    // so the wait ends by itself.
    if (++sleeps == 10) Finish(late);
    if (sleeps == 20) Finish(failing, 2);
    // A key that is not submitted has no entry, which is how the second one stays untouched.
    for (const PipelineKey& key : {first, second, third})
      if (auto entry = EntryOf(key)) entry->state.store(1);
  };
  const SeedCounts counts =
      SeedPipelinesFrom((Line(first) + Line(second) + Line(third)).c_str(), true);
  EXPECT_EQ(counts.built, 2u);
  EXPECT_EQ(counts.skipped, 1u);
  EXPECT_FALSE(counts.endedByLimit);
  EXPECT_TRUE(KnownPipeline(first));
  EXPECT_FALSE(KnownPipeline(second));
  EXPECT_TRUE(KnownPipeline(third));
}

// A shader that never compiles and a build that never ends: the build goes on after the
// no-progress limit; the key not submitted waits on the frame end's list.
TEST_F(SeedPipelinesTest, BlockingEndsWhenNothingMovesOn) {
  auto [vertex, pixel] = ReadyPair(26);
  CompiledShader* stuck = MakeRecord(0x5F000000000000E3ull, PixelWords(27), true);
  const PipelineKey builds{vertex->hash, pixel->hash, 1};
  const PipelineKey waits{vertex->hash, stuck->hash, 2};
  const int limit = PrecompileWaitSeconds();
  ASSERT_GT(limit, 0);
  // No hook is set, so neither build ever ends. The second round needs a key of its own: the first
  // round's is still in the map and would count as already built. That old entry is also still
  // pending, yet the second round reports one build in flight, its own.
  for (const auto& [text, waitingKeys, inFlight] :
       {std::tuple{Line(builds) + Line(waits), size_t{1}, size_t{1}},
        std::tuple{Line(PipelineKey{vertex->hash, pixel->hash, 3}), size_t{0}, size_t{1}}}) {
    // Removes the key the first round left waiting, so that the size checked below belongs to this
    // round alone.
    SeedWaitingList().clear();
    const int64_t started = Now().load();
    const size_t mark = LogMark();
    const SeedCounts counts = SeedPipelinesFrom(text.c_str(), true);
    const int64_t waited = Now().load() - started;
    EXPECT_TRUE(counts.endedByLimit);
    EXPECT_GE(waited, int64_t{limit} * 1'000'000'000);
    // The wait may overrun the limit by up to a second, but no more.
    EXPECT_LE(waited, int64_t{limit + 1} * 1'000'000'000);
    EXPECT_EQ(SeedWaitingList().size(), waitingKeys);
    EXPECT_EQ(PipelineWorkerLimit().load(), 3u);
    const auto lines = LinesSince(mark, "seed pipelines: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], Text("seed pipelines: going on after %d s without progress; %zu "
                             "pipelines finish in the background, %zu keys go to the seed "
                             "waiting list",
                             limit, inFlight, waitingKeys));
    // The one build submitted counts as built here although it never finished.
    EXPECT_EQ(lines[2].rfind("seed pipelines: 1 built in ", 0), 0u);
  }
  EXPECT_EQ(SeedWaitingList(), std::vector<PipelineKey>{});
}

// The stand-in host's own list, as the host slot hands it: under Wine the build blocks without
// MOVRA_SEED_BLOCKING.
TEST_F(SeedPipelinesTest, TheStandInHostsListIsBuiltBlockingUnderWine) {
  // Elsewhere SeedPipelines would queue the keys and return, and the lines expected below would
  // not be written.
  if (!RunningUnderWine() && std::getenv("MOVRA_SEED_BLOCKING") == nullptr)
    GTEST_SKIP() << "blocking only under Wine or with MOVRA_SEED_BLOCKING";
  const uint64_t vertexHash = 0x268a91b25ac409ffull;
  const uint64_t pixelHash = 0xfa01aa8d76c61ad0ull;
  CompiledShader* vertex = MakeRecord(vertexHash, VertexWords(28), false);
  CompiledShader* pixel = MakeRecord(pixelHash, PixelWords(28), true);
  InstallHost(Host{.seedPipelineList = jovstandin::SeedPipelineList});
  uint64_t sleeps = 0;
  OnSleep() = [&] {
    // The records exist from the start but are not compiled until the third sleep, so keys with
    // pending shaders are counted as "to build" and not as needing the game.
    if (++sleeps == 3) {
      Finish(vertex);
      Finish(pixel);
    }
    std::lock_guard lock(ShaderLock());
    // Tries the four combinations of two blends and two modes; the list holds two of them, and the
    // others simply have no entry.
    for (uint32_t blend : {0x01010101u, 0x00010001u})
      for (uint32_t mode : {0x4f000000u, 0x47000000u})
        if (auto entry = FindPipelineEntry({vertexHash, pixelHash, blend, 0, mode, 2}))
          entry->state.store(1);
  };
  const size_t mark = LogMark();
  SeedPipelines();
  const auto lines = LinesSince(mark, "seed pipelines: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "seed pipelines: 3 listed, 0 already built, 2 to build, 1 need 1 shaders the game "
            "makes at run time");
  EXPECT_EQ(lines[1].rfind("seed pipelines: 2 built in ", 0), 0u);
  EXPECT_TRUE(KnownPipeline({vertexHash, pixelHash, 0x01010101, 0, 0x4f000000, 2}));
  EXPECT_TRUE(KnownPipeline({vertexHash, pixelHash, 0x00010001, 0, 0x47000000, 2}));
  ASSERT_EQ(SeedWaitingList().size(), 1u);
  // The third key's vertex shader has no record, so the key waits on the list even though this
  // build is a blocking one.
  EXPECT_EQ(SeedWaitingList()[0].vsHash, 0x51ed000000000001ull);
}

}  // namespace
}  // namespace quab2gpu

/*
 * Drives PrecompileStaticShaders with shaders and a seed list supplied by each test, then checks
 * the shader map, the static set, the vertex base registry and the log lines. The host callbacks
 * read from one shared Glue, which a test must fill before the call. A test's OnSleep hook stands
 * in for the compiler by finishing records while the pass waits, and the fixture's clock measures
 * that wait. Shader records last from test to test, so the tests use different sample numbers.
 */
#include "pipelines/static_shaders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/host_table.h"
#include "game/game_services.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/warmup.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"
#include "warmup_fixture.h"

namespace quab2gpu {
namespace {

using movratest::LinesSince;
using movratest::LogMark;
using movratest::ScopedSwitch;
using movratest::Text;
using namespace movratest::warmup;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new WarmupProcess);

// The host's static shaders and seed list for one test.
struct Glue {
  std::vector<StaticShader> shaders;
  // The host hands out this string's c_str(), so it must not change while a pass may still be
  // reading the list.
  std::string seed;
  bool fileExists = true;
};
Glue& TheGlue() {
  static Glue glue;
  return glue;
}

class StaticShadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheGlue() = Glue{};
    InstallHost(Host{
        .loadStaticShaders = [] { return TheGlue().shaders; },
        .hasStaticShaders = [] { return TheGlue().fileExists; },
        .seedPipelineList = [] { return TheGlue().seed.c_str(); },
    });
  }
  // This runs after the test body has returned, when hooks that captured its locals by reference
  // must no longer be called.
  void TearDown() override {
    OnSleep() = nullptr;
    InstallHost(Host{});
  }
};

// Four words past the program: an unreached instruction slot and one word more.
std::vector<uint32_t> WithTail(std::vector<uint32_t> words) {
  for (uint32_t k = 0; k < 4; ++k) words.push_back(0x12345670u + k);
  return words;
}

// The three words of instruction `index` of `words` replaced by `a`, `b`, `c`.
std::vector<uint32_t> Patched(std::vector<uint32_t> words, size_t index, uint32_t a, uint32_t b,
                              uint32_t c) {
  // An instruction takes three words, so index 4 replaces words 12 to 14. The caller keeps `index`
  // below words.size() / 3.
  words[3 * index] = a;
  words[3 * index + 1] = b;
  words[3 * index + 2] = c;
  return words;
}

TEST_F(StaticShadersTest, ShadersAreNamedByTheWordsTheProgramUses) {
  const std::vector<uint32_t> pixel = PixelWords(1);
  const std::vector<uint32_t> vertex = VertexWords(1);
  TheGlue().shaders = {{1, WithTail(pixel)}, {0, WithTail(vertex)}};
  ScopedSwitch compileVertex("TQ5_STATIC_VS", "1");
  // The hook asks for both sample programs under both stages, but only two of these four records
  // are expected to exist, hence the null test.
  OnSleep() = [] {
    for (const auto& words : {PixelWords(1), VertexWords(1)})
      for (bool isPixel : {false, true})
        if (CompiledShader* record = FindShader(HashOf(words, isPixel))) Finish(record);
  };
  PrecompileStaticShaders();

  for (const auto& [words, isPixel] :
       {std::pair{pixel, true}, std::pair{vertex, false}}) {
    const CompiledShader* record = FindShader(HashOf(words, isPixel));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->microcode, words);  // the tail is not part of the shader
    EXPECT_TRUE(InStaticShaderSet(record->hash));
    // Hashing the tail as well would give another name, and no record may be stored under that
    // one.
    EXPECT_EQ(FindShader(HashOf(WithTail(words), isPixel)), nullptr);
  }
  // The vertex shader is a base for "V" lines under the same name.
  StaticVertexRegistry& registry = ProcessStaticVertexRegistry();
  // The registry is shared by the whole process, so its maps are read under its lock.
  std::lock_guard lock(registry.lock);
  ASSERT_EQ(registry.byHash.count(HashOf(vertex, false)), 1u);
  EXPECT_EQ(registry.byHash.at(HashOf(vertex, false)).first, vertex.size());
}

TEST_F(StaticShadersTest, WhatIsSubmittedAndWhatIsNot) {
  const std::vector<uint32_t> known = PixelWords(2);
  MakeRecord(HashOf(known, true), known, true);
  const std::vector<uint32_t> fresh = PixelWords(3);
  const std::vector<uint32_t> vertex = VertexWords(3);
  TheGlue().shaders = {
      {1, known},              // already in the shader map: neither submitted nor new
      {1, EndlessWords(4)},    // fails the parse check
      {0, vertex},             // without TQ5_STATIC_VS only a base
      {0x201, fresh},          // only the type's low byte counts: a pixel shader
      {1, {}},                 // no words
  };
  ScopedSwitch vertexOff("TQ5_STATIC_VS", nullptr);
  const size_t mark = LogMark();
  OnSleep() = [&] { Finish(FindShader(HashOf(fresh, true))); };
  PrecompileStaticShaders();

  // A shader that had a record before the pass stays out of the static set, even though the host
  // lists it.
  EXPECT_FALSE(InStaticShaderSet(HashOf(known, true)));
  EXPECT_EQ(FindShader(HashOf(EndlessWords(4), true)), nullptr);
  EXPECT_EQ(FindShader(HashOf(vertex, false)), nullptr);
  ASSERT_NE(FindShader(HashOf(fresh, true)), nullptr);
  EXPECT_TRUE(InStaticShaderSet(HashOf(fresh, true)));
  const auto lines = LinesSince(mark, "static shaders: ");
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 is a test for a prefix; the durations that follow vary
  // from run to run. Of the five entries only `fresh` counts as new.
  EXPECT_EQ(lines[0].rfind("static shaders: 1 new, 1 to compile (prepared in ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("static shaders: 1 compiled in ", 0), 0u);
  EXPECT_NE(lines[1].find(" (0 found in memory meanwhile)"), std::string::npos);
  EXPECT_EQ(StaticShaderTotal().load(), 0u);
}

TEST_F(StaticShadersTest, SeedVariantLines) {
  StaticVertexRegistry registry;
  const std::vector<uint32_t> base = VertexWords(5);
  const uint64_t baseHash = HashOf(base, false);
  RegisterStaticVertexBase(registry, baseHash, base);
  // This call brings other words under a hash already registered and has to leave the single entry
  // in place.
  RegisterStaticVertexBase(registry, baseHash, VertexWords(6));  // once per hash
  ASSERT_EQ(registry.byLength[base.size()].size(), 1u);

  const size_t last = base.size() / 3 - 1;  // the last instruction
  const std::vector<uint32_t> variant = Patched(base, last, 0x11, 0x22, 0x33);
  const uint64_t variantHash = HashOf(variant, false);
  const auto line = [](const char* format, auto... values) { return Text(format, values...); };
  // `variant` tells whether the text starts with "V ", even if nothing usable follows. `rebuilt`
  // also needs a known base and patched words that hash to the name the line gives.
  struct Case {
    std::string text;
    bool variant;
    bool rebuilt;
  };
  // A line gives the base hash, the variant hash, then an instruction index and its three new
  // words, all in hex. 11.22.34 puts 0x34 where the named variant has 0x33, so the hash check
  // refuses it. Index 400 is 1024, beyond the base: the words stay as they are and match because
  // that line names the base's own hash as the variant's.
  const std::vector<Case> cases = {
      {line("V %llx %llx %zx:11.22.33", (unsigned long long)baseHash,
            (unsigned long long)variantHash, last),
       true, true},
      {line("V %llx %llx %zx:11.22.33\r", (unsigned long long)baseHash,
            (unsigned long long)variantHash, last),
       true, true},  // the '\r' of a CR LF list stays at the line's end
      {line("V %llx %llx %zx:11.22.34", (unsigned long long)baseHash,
            (unsigned long long)variantHash, last),
       true, false},  // the patched words carry another hash
      {line("V %llx %llx 400:1.2.3", (unsigned long long)baseHash, (unsigned long long)baseHash),
       true, true},  // past the base's end nothing changes
      {line("V %llx %llx %zx:11.22.33", (unsigned long long)(baseHash ^ 1),
            (unsigned long long)variantHash, last),
       true, false},  // unknown base
      {line("V %llx", (unsigned long long)baseHash), true, false},
      {"V ", true, false},
      {line("P %llx %llx 1 2 3 4", (unsigned long long)baseHash, (unsigned long long)baseHash),
       false, false},
      {"V", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const SeedVariant got = RebuildSeedVariant(c.text.c_str(), c.text.size(), registry);
    EXPECT_EQ(got.variant, c.variant) << c.text;
    EXPECT_EQ(got.rebuilt, c.rebuilt) << c.text;
  }
  const std::string good = cases[0].text;
  const SeedVariant got = RebuildSeedVariant(good.c_str(), good.size(), registry);
  EXPECT_EQ(got.hash, variantHash);
  EXPECT_EQ(got.microcode, variant);
}

TEST_F(StaticShadersTest, SeedVariantsAreBuiltFromStaticBasesAndCounted) {
  const std::vector<uint32_t> base = VertexWords(7);
  const size_t last = base.size() / 3 - 1;
  const std::vector<uint32_t> variant = Patched(base, last, 0x44, 0x55, 0x66);
  const std::vector<uint32_t> other = Patched(base, last, 0x47, 0x55, 0x66);
  MakeRecord(HashOf(other, false), other, false);  // already known: rebuilt, not new
  TheGlue().shaders = {{0, WithTail(base)}};
  // `first` is passed apart from `words` so that a line can name one variant and patch in another.
  const auto v = [&](const std::vector<uint32_t>& words, uint32_t first) {
    return Text("V %llx %llx %zx:%x.55.66\r\n", (unsigned long long)HashOf(base, false),
                (unsigned long long)HashOf(words, false), last, first);
  };
  // Of the three "V" lines, 0x44 rebuilds a new variant, 0x47 rebuilds one already in the shader
  // map, and 0x45 carries the first one's hash with a different word, so it fails the check. That
  // makes the 3, 2 and 1 in the log line below; the "P" line is not counted.
  TheGlue().seed = "P 1 2 3 4 5 6\r\n" + v(variant, 0x44) + v(other, 0x47) + v(variant, 0x45);
  // Switched off, this keeps the base itself from being compiled, but not the variants made from
  // it.
  ScopedSwitch vertexOff("TQ5_STATIC_VS", nullptr);
  OnSleep() = [&] { Finish(FindShader(HashOf(variant, false))); };
  const size_t mark = LogMark();
  PrecompileStaticShaders();

  const CompiledShader* record = FindShader(HashOf(variant, false));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->microcode, variant);
  EXPECT_EQ(FindShader(HashOf(base, false)), nullptr);  // a base only
  const auto lines = LinesSince(mark, "static shaders: ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "static shaders: vertex shader variants in the seed: 3, 2 rebuilt from the shipped "
            "shaders, 1 new to compile");
  EXPECT_EQ(lines[1].rfind("static shaders: 1 new, 1 to compile", 0), 0u);

  // Without the seed list's lines nothing is rebuilt.
  ScopedSwitch noSeeds("MOVRA_NO_SEED_PIPELINES", "1");
  const size_t again = LogMark();
  PrecompileStaticShaders();
  EXPECT_EQ(LinesSince(again, "static shaders: vertex shader variants").size(), 0u);
}

TEST_F(StaticShadersTest, TheCompileWaitEndsWhenNothingFinishes) {
  const std::vector<uint32_t> stuck = PixelWords(8);
  const std::vector<uint32_t> done = PixelWords(9);
  TheGlue().shaders = {{1, stuck}, {1, done}};
  const int64_t started = Now().load();
  // The finish at about 2 s restarts the limit. Later sleeps call Finish on the same record again,
  // which must not stretch the wait further.
  OnSleep() = [&] {
    if (Now().load() > started + 2'000'000'000) Finish(FindShader(HashOf(done, true)));
  };
  const size_t mark = LogMark();
  PrecompileStaticShaders();

  const int limit = PrecompileWaitSeconds();
  ASSERT_GT(limit, 0);
  // One record finished about 2 s in; the limit counts from there.
  const int64_t waited = Now().load() - started;
  // A limit counted from the start would end the wait about 2 s too early for this lower bound,
  // and without a limit the stuck record would hold it for good.
  EXPECT_GE(waited, int64_t{limit + 2} * 1'000'000'000);
  EXPECT_LE(waited, int64_t{limit + 3} * 1'000'000'000);
  const auto lines = LinesSince(mark, "static shaders: ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Text("static shaders: going on after %d s without a finished compile; 1 "
                           "shader compiles finish in the background",
                           limit));
  EXPECT_EQ(lines[2].rfind("static shaders: 2 compiled in ", 0), 0u);
  EXPECT_EQ(FindShader(HashOf(stuck, true))->state.load(), 0);  // nothing is cancelled
  // The end of the warm-up is stamped within 1 ms (1,000,000 ns) of the pass giving up, so a
  // compile still open does not hold it back.
  EXPECT_GE(WarmUpEndNs().load(), Now().load() - 1'000'000);
  EXPECT_FALSE(WarmupHeldPresent().load());
}

TEST_F(StaticShadersTest, SwitchedOffOrEmptyTheWaitIsNotEntered) {
  TheGlue().shaders = {{1, PixelWords(10)}};
  {
    // The inner scope ends the switch before the second pass, which has to reach the empty list by
    // itself.
    ScopedSwitch off("MOVRA_NO_STATIC_SHADERS", "1");
    PrecompileStaticShaders();
    EXPECT_EQ(FindShader(HashOf(PixelWords(10), true)), nullptr);
  }
  TheGlue().shaders.clear();
  TheGlue().fileExists = false;
  const uint64_t sleeps = Sleeps().load();
  const size_t mark = LogMark();
  PrecompileStaticShaders();
  // An unchanged sleep count shows that the wait was not entered; with nothing to compile, the
  // summary with its zeros is the only line logged.
  EXPECT_EQ(Sleeps().load(), sleeps);
  const auto lines = LinesSince(mark, "static shaders: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("static shaders: 0 new, 0 to compile (prepared in ", 0), 0u);
}

}  // namespace
}  // namespace quab2gpu

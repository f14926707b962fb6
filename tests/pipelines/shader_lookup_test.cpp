/*
 * Tests two sources of shaders: the per-thread lookup by hash in front of the process-wide shader
 * map, and the loader for microcode files named by stage and hash. The lookup cases run on new
 * threads, since the lookup levels and the miss and promotion counts belong to a thread. The
 * shader map outlives those threads, so each lookup test uses hashes of its own. The loader cases
 * run from one table and compare the result, the vector and the log.
 */
#include "pipelines/shader_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "support/child_process.h"
#include "support/held_compiles_process.h"
#include "support/log_text.h"
#include "support/sample_shaders.h"
#include "support/ucode_assembler.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using movratest::EndlessProgram;
using namespace movratest::ucode;

// Initialising this variable registers the environment ahead of the test run; GoogleTest owns the
// object from then on.
const auto* const kProcess =
    ::testing::AddGlobalTestEnvironment(new movratest::HeldCompilesProcess("shader_lookup_test_"));

// Runs `body` on a thread of its own, whose lookup levels start empty.
template <typename Body>
void OnNewThread(Body body) {
  // The bodies capture locals by reference, so the join must come before the return: it keeps
  // those locals alive and makes the body's writes visible to the caller. An ASSERT inside a body
  // leaves only the body, not the test.
  std::thread thread(body);
  thread.join();
}

TEST(GetShaderCached, AThreadTakesTheShaderLockOnlyOnItsFirstLookupOfAHash) {
  const uint64_t hash = 0x7100000000000001ull;
  CompiledShader* first = nullptr;
  OnNewThread([&] {
    first = GetShaderCached(hash, EndlessProgram(), false, false);
    EXPECT_EQ(ThreadShaderLookupCounts().misses, 1u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(GetShaderCached(hash, EndlessProgram(), false, false), first);
    EXPECT_EQ(ThreadShaderLookupCounts().misses, 1u);
  });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FindShader(hash), first);
  // Taken once the first thread has made the record, so a second record for the same hash would
  // show as a larger map.
  const size_t shaders = ShaderMapSize();
  OnNewThread([&] {
    // Another thread's levels are its own: one miss, and GetShader's record.
    EXPECT_EQ(GetShaderCached(hash, EndlessProgram(), false, false), first);
    EXPECT_EQ(ThreadShaderLookupCounts().misses, 1u);
  });
  EXPECT_EQ(ShaderMapSize(), shaders);
}

TEST(GetShaderCached, HashesOnOneSlotEachFindTheirOwnRecord) {
  // The partners' low 24 bits come out as ABCDAF, 2BCDEF, ABCDEF and A9CDEE; the third differs
  // only at bit 40.
  const uint64_t hash = 0x7200000000ABCDEFull;
  // Bit 6 and bits above 22 are not part of the slot; flipping bit 0 and bit 17 together keeps
  // it.
  const uint64_t partners[] = {hash ^ 64, hash ^ (1ull << 23), hash ^ (1ull << 40),
                               hash ^ 1 ^ (1ull << 17)};
  for (uint64_t partner : partners) {
    SCOPED_TRACE(partner);
    OnNewThread([&] {
      CompiledShader* a = GetShaderCached(hash, EndlessProgram(), false, false);
      CompiledShader* b = GetShaderCached(partner, EndlessProgram(), false, false);
      ASSERT_NE(a, b);
      EXPECT_EQ(a->hash, hash);
      EXPECT_EQ(b->hash, partner);
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(GetShaderCached(hash, EndlessProgram(), false, false), a);
        EXPECT_EQ(GetShaderCached(partner, EndlessProgram(), false, false), b);
      }
      // Of the eight lookups only the first of each hash may miss. If the two hashes pushed each
      // other out of the thread's levels, the alternating rounds would raise the count.
      EXPECT_EQ(ThreadShaderLookupCounts().misses, 2u);
    });
  }
}

// The hash alone picks the record: the different words passed by the second call change neither
// the record returned nor its microcode.
TEST(GetShaderCached, AResolvedHashIgnoresOtherMicrocode) {
  const uint64_t hash = 0x7300000000000003ull;
  OnNewThread([&] {
    CompiledShader* record = GetShaderCached(hash, EndlessProgram(), true, false);
    EXPECT_EQ(GetShaderCached(hash, movratest::SampleShader(5), true, false), record);
    EXPECT_EQ(record->microcode, EndlessProgram());
  });
}

TEST(GetShaderCached, HitsPromoteUnlessTheCallerOnlyPrepares) {
  const uint64_t hash = 0x7400000000000004ull;
  OnNewThread([&] {
    GetShaderCached(hash, EndlessProgram(), false, true);  // a miss never promotes here
    EXPECT_EQ(ThreadShaderLookupCounts().promotions, 0u);
    GetShaderCached(hash, EndlessProgram(), false, true);
    EXPECT_EQ(ThreadShaderLookupCounts().promotions, 0u);
    GetShaderCached(hash, EndlessProgram(), false, false);
    EXPECT_EQ(ThreadShaderLookupCounts().promotions, 1u);
    GetShaderCached(hash + 1, EndlessProgram(), false, false);  // a miss: GetShader's own business
    EXPECT_EQ(ThreadShaderLookupCounts().promotions, 1u);
    EXPECT_EQ(ThreadShaderLookupCounts().misses, 2u);
  });
}

// ---------------------------------------------------------------------------------------------
// Microcode files

void WriteFile(const std::filesystem::path& path, const void* bytes, size_t size) {
  // Opening truncates the file, which matters because the shader cut to 10 bytes goes to the same
  // path as the whole vertex shader before it. The temporary stream closes at the end of the
  // statement, so the loader finds the bytes written out.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes),
                                              static_cast<std::streamsize>(size));
}

// The name covers the words up to the program's end and the stage, so words past the end do not
// change it.
uint64_t NameOf(const std::vector<uint32_t>& words, uint32_t stage) {
  const uint32_t count = static_cast<uint32_t>(words.size());
  return ShaderHash(words.data(), UcodeProgramLength(words.data(), count), stage);
}

TEST(LoadShaderMicrocode, ReadsOnlyTheShaderItsNameSays) {
  std::vector<uint32_t> program = movratest::SampleShader(1);
  program.resize(movratest::kSampleShaderLength);
  const std::vector<uint32_t> twoWords = {0x11223344, 0x55667788};
  // Prefilled so that a vector left alone, as after a rejected or absent file, can be told from
  // one the loader emptied, as after a file with less than one whole word.
  const std::vector<uint32_t> untouched = {0xAAAA, 0xBBBB, 0xCCCC};
  struct Case {
    const char* name;
    uint32_t stage;
    uint64_t hash;                 // the name the file is asked for by
    std::vector<uint8_t> file;     // what the file holds
    bool write;                    // false: no file
    bool loads;
    std::vector<uint32_t> words;   // the vector afterwards
    bool rejectedLine;
  };
  auto bytes = [](const std::vector<uint32_t>& words, size_t size) {
    const auto* at = reinterpret_cast<const uint8_t*>(words.data());
    return std::vector<uint8_t>(at, at + size);
  };
  const std::vector<uint8_t> whole = bytes(program, program.size() * 4);
  // Ten bytes hold 10 / 4 = 2 whole words; the last two bytes are dropped and the rest still
  // matches its name. The sample shader cut to 10 bytes also leaves two words, but its name is
  // that of the full program, so it is rejected.
  std::vector<uint8_t> torn = bytes(twoWords, 8);
  torn.insert(torn.end(), {0x99, 0x99});
  const Case cases[] = {
      {"a vertex shader", 0, NameOf(program, 0), whole, true, true, program, false},
      {"a pixel shader", 1, NameOf(program, 1), whole, true, true, program, false},
      {"a pixel shader under another name", 1, NameOf(program, 1) ^ 0x10, whole, true, false,
       untouched, true},
      {"two words and two bytes", 0, NameOf(twoWords, 0), torn, true, true, twoWords, false},
      {"a shader cut to 10 bytes", 0, NameOf(program, 0), bytes(program, 10), true, false,
       untouched, true},
      {"another shader's words", 0, NameOf(program, 0) ^ 0x30, bytes(twoWords, 8), true, false,
       untouched, true},
      {"an empty file", 0, 0x7500000000000001ull, {}, true, false, {}, false},
      {"three bytes", 0, 0x7500000000000002ull, bytes(twoWords, 3), true, false, {}, false},
      {"no file", 0, 0x7500000000000003ull, {}, false, false, untouched, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = ShaderMicrocodePath(c.stage != 0, c.hash);
    const std::vector<uint8_t>& file = c.file;
    if (c.write) WriteFile(path, file.data(), file.size());
    std::vector<uint32_t> words = untouched;
    const std::string line = movratest::Text(
        "renderer: %s_%016llx.ucode holds shader ", c.stage ? "ps" : "vs",
        static_cast<unsigned long long>(c.hash));
    const size_t linesBefore = movratest::MessagesWithPrefix(RecentLogLines(2000), line).size();
    EXPECT_EQ(LoadShaderMicrocode(c.stage, c.hash, words), c.loads);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(movratest::MessagesWithPrefix(RecentLogLines(2000), line).size() - linesBefore,
              c.rejectedLine ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quab2gpu

/*
 * Checks how pipeline manifest text is read, merged and written. The early tests call the line
 * reader, the key hash, the loader and the variant line builder directly, on text or word lists
 * made up here. The ManifestWriter tests record through a Manifest, which queues file work for one
 * background thread, so each test must drain that queue before it looks at the folder. The cache
 * folder setting, the static shader registry and the writer are shared by the process, and the
 * fixture resets the first two around each test.
 */
#include "pipelines/manifest.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "pipelines/pipeline_key.h"
#include "platform/clock.h"
#include "support/child_process.h"

namespace {

using quab2gpu::ManifestLine;
using quab2gpu::ManifestLineKind;
using quab2gpu::PipelineKey;
using quab2gpu::ReadManifestLine;

// One input line and what the reader must make of it. Rows that leave out the hash get 0, and the
// hash is compared just for variant lines.
struct LineCase {
  const char* line;
  ManifestLineKind kind;
  PipelineKey key;            // kPipeline
  uint64_t variantHash = 0;   // kVariant
};

// Walks the reader through both line kinds and the forms it must ignore. A pipeline line needs six
// numbers; a seventh and an eighth may follow, and a missing one reads as 0. Numbers are
// hexadecimal in either letter case.
TEST(ManifestLine, KindsAndKeysAsTheStartUpReadsThem) {
  // The rows with a nonzero eighth number pin the rounding of the offset. 3F87FFFF is a hair under
  // 1.0625 and becomes 3F880000, exactly 1.0625, while 3F83FFFF is a hair under 1.03125 and falls
  // back to 1.0. Infinity (7F800000) and the NaN FFC00000 must pass through with their bits
  // unchanged.
  const LineCase cases[] = {
      {"V 1234 abcd", ManifestLineKind::kVariant, {}, 0xabcd},
      // One number: not a variant line, and no pipeline line either.
      {"V 1234", ManifestLineKind::kIgnored, {}},
      {"P 11 22 1 2 3", ManifestLineKind::kIgnored, {}},
      {"P 11 22 1 2 3 4", ManifestLineKind::kPipeline, {0x11, 0x22, 1, 2, 3, 4, 0, 0}},
      {"P 11 22 1 2 3 4 3f800000", ManifestLineKind::kPipeline,
       {0x11, 0x22, 1, 2, 3, 4, 0x3f800000, 0}},
      {"P ffffffffffffffff 8000000000000001 a b c d e 3F87FFFF", ManifestLineKind::kPipeline,
       {~0ull, 0x8000000000000001ull, 0xa, 0xb, 0xc, 0xd, 0xe, 0x3F880000}},
      {"P 1 2 0 0 0 0 0 3F83FFFF", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0x3F800000}},
      {"P 1 2 0 0 0 0 0 7F800000", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0x7F800000}},
      {"P 1 2 0 0 0 0 0 FFC00000", ManifestLineKind::kPipeline, {1, 2, 0, 0, 0, 0, 0, 0xFFC00000}},
      {"", ManifestLineKind::kIgnored, {}},
      {"# P 1 2 3 4 5 6", ManifestLineKind::kIgnored, {}},
      {"X 1 2 3 4 5 6", ManifestLineKind::kIgnored, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The second argument false asks for the rounded offset; the next test passes true and gets
    // the word as written.
    const ManifestLine read = ReadManifestLine(c.line, false);
    EXPECT_EQ(read.kind, c.kind);
    // An ignored line promises nothing about its key, so the key is compared for pipeline lines
    // alone.
    if (c.kind == ManifestLineKind::kPipeline) {
      EXPECT_TRUE(read.key == c.key);
    }
    if (c.kind == ManifestLineKind::kVariant) {
      EXPECT_EQ(read.variantHash, c.variantHash);
    }
  }
}

TEST(ManifestLine, ExactDepthBiasKeepsTheOffsetWord) {
  EXPECT_EQ(ReadManifestLine("P 1 2 0 0 0 0 0 3F87FFFF", true).key.polyOffset, 0x3F87FFFFu);
  // Only the offset is rounded, never its scale.
  EXPECT_EQ(ReadManifestLine("P 1 2 0 0 0 0 3F87FFFF 0", false).key.polyOffsetScale,
            0x3F87FFFFu);
}

// Two keys that differ in one field must not hash alike here, so a field added to the key but left
// out of the hash needs a step in this loop to be noticed.
TEST(PipelineKey, HashFollowsEveryField) {
  const PipelineKey base{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(quab2gpu::PipelineKeyHash(base), quab2gpu::PipelineKeyHash(PipelineKey{base}));
  for (int field = 0; field < 8; ++field) {
    PipelineKey changed = base;
    // Views the six 32-bit fields as an array, which relies on them lying one after another from
    // blendControl on. Field 2 is words[0] and field 7 is words[5]; a new or moved field changes
    // this mapping.
    uint32_t* words = reinterpret_cast<uint32_t*>(&changed.blendControl);
    // Bit 40 lies in the upper half of the 64-bit hash, so a key hash that took in just the low 32
    // bits would fail here.
    if (field == 0) changed.vsHash ^= 1ull << 40;
    else if (field == 1) changed.psHash ^= 1ull << 40;
    else words[field - 2] ^= 0x100;
    EXPECT_NE(quab2gpu::PipelineKeyHash(changed), quab2gpu::PipelineKeyHash(base)) << field;
  }
}

// Gives each loader test a path in the working directory. The process id in the name keeps test
// processes that run side by side off each other's file.
class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path("manifest_test_" + std::to_string(movratest::CurrentProcessId()) +
                                  ".manifest");
  }
  // Removing a path that does not exist is no error, which the test that never writes the file
  // depends on.
  void TearDown() override { std::filesystem::remove(path_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader opens it. Binary mode keeps "\n" from turning into "\r\n".
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::filesystem::path path_;
};

TEST_F(ManifestFile, NewKeysAreRebuiltOnceInFileOrder) {
  // The first and third pipeline lines spell one key in two ways: with six numbers the last two
  // read as 0, which equals the eight-number form. The last two lines stop short of the numbers
  // their kinds need.
  Write("P 1 2 0 0 0 0\nV 5 77\nP 3 4 0 0 0 0 0 0\nP 1 2 0 0 0 0 0 0\nP 9 9 1\nV 6\n");
  quab2gpu::Manifest manifest;
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  ASSERT_EQ(rebuild.size(), 2u);  // the repeated key once, the five-number line not at all
  EXPECT_EQ(rebuild[0].vsHash, 1u);
  EXPECT_EQ(rebuild[1].vsHash, 3u);
  EXPECT_EQ(manifest.knownPipelines.size(), 2u);
  EXPECT_EQ(manifest.variantLines.size(), 1u);
  // The set is keyed by the second number of a "V" line, the shader itself, and not by its base,
  // 5.
  EXPECT_EQ(manifest.variantLines.count(0x77), 1u);
}

TEST_F(ManifestFile, KeysAlreadyKnownAreNotRebuilt) {
  Write("P 1 2 0 0 0 0\n");
  quab2gpu::Manifest manifest;
  // The fields not named here are 0, so this is the very key the file's line reads as. The loader
  // has to check the set before it adds to the rebuild list.
  manifest.knownPipelines.insert(PipelineKey{1, 2});
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  EXPECT_TRUE(rebuild.empty());
}

TEST_F(ManifestFile, MissingFileAddsNothing) {
  quab2gpu::Manifest manifest;
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(path_, manifest, rebuild, false);
  EXPECT_TRUE(rebuild.empty());
  EXPECT_TRUE(manifest.knownPipelines.empty());
}

// The shader the "V" cases compare: word i is 0x1000 + i.
std::vector<uint32_t> PlainWords(size_t length) {
  std::vector<uint32_t> words(length);
  for (size_t i = 0; i < length; ++i) words[i] = static_cast<uint32_t>(0x1000 + i);
  return words;
}

// A static relative of PlainWords(length) that differs from it in the given words.
quab2gpu::StaticVertexShader Relative(uint64_t hash, size_t length,
                                      const std::vector<size_t>& changedWords) {
  quab2gpu::StaticVertexShader entry{hash, PlainWords(length)};
  // Plain words are small numbers with the top bit clear, so the flip always gives a different
  // word. Naming a word twice would undo the change, and an index must stay below the length.
  for (size_t word : changedWords) entry.microcode[word] ^= 0x80000000u;
  return entry;
}

// Lists first, first + step and so on. Range(0, 33, 3) gives 0, 3, up to 96, the first word of
// each of 33 three-word instructions; with a step of 1 it serves for instruction numbers too.
std::vector<size_t> Range(size_t first, size_t count, size_t step) {
  std::vector<size_t> words;
  for (size_t i = 0; i < count; ++i) words.push_back(first + i * step);
  return words;
}

// The expected line: the shader's words of each listed instruction, 0 past its end.
std::string ExpectedVariantLine(uint64_t base, uint64_t hash, const std::vector<uint32_t>& words,
                                const std::vector<size_t>& instructions) {
  // Large enough for each piece: two full 64-bit hashes need 35 characters, and an item with three
  // full words stays under 50.
  char piece[64];
  std::snprintf(piece, sizeof(piece), "V %llx %llx", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(hash));
  std::string line = piece;
  const auto word = [&words](size_t i) -> unsigned { return i < words.size() ? words[i] : 0; };
  for (size_t index : instructions) {
    // Instruction i covers words 3i to 3i + 2. For a plain shader, index 1 prints as "
    // 1:1003.1004.1005".
    std::snprintf(piece, sizeof(piece), " %zx:%x.%x.%x", index, word(3 * index),
                  word(3 * index + 1), word(3 * index + 2));
    line += piece;
  }
  return line;
}

struct VariantCase {
  const char* name;
  size_t length;                                      // the shader's words
  std::vector<quab2gpu::StaticVertexShader> relatives;  // in registration order
  // Since 0 means that no line is expected, no relative in the table may have the hash 0 as its
  // own.
  uint64_t base;                                      // 0: no line
  std::vector<size_t> instructions;                   // the items of the line
};

// Pins how the base is chosen: same word count, at most 32 differing instructions, fewest
// differences first, and the earlier registered one on a tie. An identical relative leaves nothing
// to write.
TEST(ManifestVariantLine, NamesTheNearestStaticRelative) {
  // Changed words are counted by instruction, word / 3: words 0, 1, 2, 5 and 9 make the list 0, 1,
  // 3. In the row with a dropped relative, 0xa differs in 40 instructions and 0xc in 33, both over
  // the limit, so 0xb wins with word 7, which is instruction 2.
  const VariantCase cases[] = {
      {"no static shader of this length", 9, {Relative(0xa, 12, {0})}, 0, {}},
      {"33 instructions differ", 99, {Relative(0xa, 99, Range(0, 33, 3))}, 0, {}},
      {"32 instructions differ in all their words", 96,
       {Relative(0xa, 96, Range(0, 96, 1))}, 0xa, Range(0, 32, 1)},
      {"words of one instruction list it once", 12, {Relative(0xa, 12, {0, 1, 2, 5, 9})}, 0xa,
       {0, 1, 3}},
      {"a tie keeps the first registered", 12,
       {Relative(0xa, 12, {0, 3, 6}), Relative(0xb, 12, {3, 6, 9})}, 0xa, {0, 1, 2}},
      {"a strictly shorter list wins", 12,
       {Relative(0xa, 12, {0, 3, 6}), Relative(0xb, 12, {4, 10})}, 0xb, {1, 3}},
      {"an identical relative gives no line", 12,
       {Relative(0xa, 12, {0}), Relative(0xb, 12, {})}, 0, {}},
      {"a dropped relative does not count", 120,
       {Relative(0xa, 120, Range(0, 40, 3)), Relative(0xb, 120, {7}),
        Relative(0xc, 120, Range(0, 33, 3))},
       0xb, {2}},
      {"the last instruction of a ten-word shader", 10, {Relative(0xa, 10, {9})}, 0xa, {3}},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry of its own for each row, so relatives of earlier rows with the same length cannot
    // win. Lists are keyed by word count, and their order decides ties.
    quab2gpu::StaticVertexRegistry registry;
    for (const quab2gpu::StaticVertexShader& relative : c.relatives)
      registry.byLength[relative.microcode.size()].push_back(relative);
    const std::vector<uint32_t> words = PlainWords(c.length);
    const std::string line = quab2gpu::VariantLine(registry, 0x77, words);
    EXPECT_EQ(line, c.base == 0 ? "" : ExpectedVariantLine(c.base, 0x77, words, c.instructions));
  }
}

TEST(ManifestVariantLine, WordsPastTheEndPrintAsZero) {
  quab2gpu::StaticVertexRegistry registry;
  // Ten words end inside instruction 3, which would cover words 9 to 11. The line is spelled out
  // below, so that this rule does not rest on the helper that builds the other expected lines.
  registry.byLength[10].push_back(Relative(0xa, 10, {9}));
  EXPECT_EQ(quab2gpu::VariantLine(registry, 0x10, PlainWords(10)), "V a 10 3:1009.0.0");
}

// Holds the writer inside one job until the test opens it.
class Gate {
 public:
  // Runs on the writer thread. It reports its arrival before it waits, and the wait gives up the
  // lock, so the test can look at the flags and open the gate meanwhile.
  void Enter() {
    std::unique_lock<std::mutex> hold(lock_);
    entered_ = true;
    changed_.notify_all();
    // The condition also covers a gate opened before the job gets here: the wait then returns at
    // once. The gate never closes again, so opening it twice does no harm.
    changed_.wait(hold, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags; each change is made under it and then announced, so no waiter misses one.
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Deadlines are absolute, so this is added to the present time at each wait.
constexpr int64_t kDrainNs = 30'000'000'000;  // far past any drain; reached only by a fault

// A missing file reads as an empty string. Tests that mean "no file" therefore ask the file system
// as well.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A cache folder of its own per case (the manifest, "shadercache"), and an empty static
// registry; the writer has drained before the folder goes.
class ManifestWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Numbers the cases inside the process; together with the process id it gives each case a
    // folder nobody else uses.
    static int serial = 0;
    cache_ = std::filesystem::temp_directory_path() /
             ("movra-manifest-" + std::to_string(movratest::CurrentProcessId()) + "-" +
              std::to_string(serial++));
    UseCache(cache_);
    ClearRegistry();
  }
  void TearDown() override {
    // Opens the gate first, for a job still held there would keep the drain below from finishing.
    // This also covers a test that stopped before it opened the gate itself.
    gate_.Open();
    EXPECT_TRUE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + kDrainNs));
    ClearRegistry();
    std::error_code ignored;
    std::filesystem::remove_all(cache_, ignored);
    // The configuration outlives the fixture, so both settings go back for whatever test runs
    // next.
    quab2gpu::GetConfig().cacheDir = L".";
    quab2gpu::GetConfig().cacheReadOnly = false;
  }
  // Switches the cache folder with the writer idle.
  static void UseCache(const std::filesystem::path& folder) {
    // A failed assertion here leaves this helper, not the test that called it.
    ASSERT_TRUE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + kDrainNs));
    std::filesystem::create_directories(folder / "shadercache");
    quab2gpu::GetConfig().cacheDir = folder;
  }
  static void ClearRegistry() {
    quab2gpu::StaticVertexRegistry& registry = quab2gpu::ProcessStaticVertexRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.byLength.clear();
  }
  static void Register(const quab2gpu::StaticVertexShader& shader) {
    quab2gpu::StaticVertexRegistry& registry = quab2gpu::ProcessStaticVertexRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.byLength[shader.microcode.size()].push_back(shader);
  }
  static void Drain() { ASSERT_TRUE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + kDrainNs)); }
  static std::string ManifestText() {
    // Follows the folder set at the moment of the call, so after a switch it reads the new
    // folder's manifest.
    return ReadBytes(quab2gpu::GetConfig().cacheDir / "pipelines.manifest");
  }

  std::filesystem::path cache_;
  Gate gate_;
};

TEST_F(ManifestWriter, AShaderRecordedTwiceIsWrittenOnce) {
  // With the writer held, the shader's second record would queue behind a job that removes the
  // file the first one wrote, and bring it back.
  quab2gpu::PostManifestJob([this] { gate_.Enter(); });
  quab2gpu::Manifest manifest;
  const std::vector<uint32_t> words = PlainWords(6);
  const std::filesystem::path path = quab2gpu::ShaderMicrocodePath(true, 0x51);
  bool writtenFirst = false;
  manifest.RecordShader(true, 0x51, words);
  // Looks at the first record's file from inside the queue, then deletes it. The job refers to
  // locals of this test, so the test must drain before they go.
  quab2gpu::PostManifestJob([&] {
    std::error_code ignored;
    writtenFirst = std::filesystem::exists(path, ignored);
    std::filesystem::remove(path, ignored);
  });
  manifest.RecordShader(true, 0x51, words);
  // Other microcode under the same hash counts as the same shader: what has been recorded is told
  // by the hash, not by the words.
  manifest.RecordShader(true, 0x51, PlainWords(9));
  gate_.Open();
  Drain();
  EXPECT_TRUE(writtenFirst);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(manifest.recordedShaders.size(), 1u);
}

TEST_F(ManifestWriter, AVertexShaderGetsOneVariantLineARun) {
  // The relative differs in word 5, so the line must list instruction 5 / 3 = 1, with the recorded
  // shader's own words 3 to 5 and not the relative's.
  Register(Relative(0xba5e, 6, {5}));
  quab2gpu::Manifest manifest;
  manifest.RecordShader(false, 0x77, PlainWords(6));
  manifest.RecordShader(false, 0x77, PlainWords(6));
  Drain();
  EXPECT_EQ(ManifestText(), "V ba5e 77 1:1003.1004.1005\r\n");
}

TEST_F(ManifestWriter, EmptyMicrocodeIsNotRecorded) {
  quab2gpu::Manifest manifest;
  manifest.RecordShader(false, 0x77, {});
  manifest.RecordShader(true, 0x78, {});
  // Waiting first gives a wrongly queued write the time to show up; without it the checks for
  // absent files could pass too early.
  Drain();
  EXPECT_TRUE(manifest.recordedShaders.empty());
  EXPECT_TRUE(manifest.variantLines.empty());
  EXPECT_TRUE(std::filesystem::is_empty(cache_ / "shadercache"));
  EXPECT_FALSE(std::filesystem::exists(cache_ / "pipelines.manifest"));
}

TEST_F(ManifestWriter, MicrocodeFileHoldsTheStoredWordsAndNothingElse) {
  quab2gpu::Manifest manifest;
  const std::vector<uint32_t> words = {0x11223344, 0xaabbccdd, 0};
  manifest.RecordShader(true, 0xfeedface12345678, words);
  Drain();
  const std::filesystem::path path = quab2gpu::ShaderMicrocodePath(true, 0xfeedface12345678);
  EXPECT_EQ(path, cache_ / "shadercache" / "ps_feedface12345678.ucode");
  EXPECT_EQ(quab2gpu::ShaderMicrocodePath(false, 0xab).filename(), "vs_00000000000000ab.ucode");
  // Copies the words as they lie in memory: the file has no header and no change of byte order. A
  // shader of three words makes a file of exactly 12 bytes.
  std::string expected(words.size() * 4, '\0');
  std::memcpy(expected.data(), words.data(), expected.size());
  EXPECT_EQ(ReadBytes(path), expected);
  // No temporary file is left behind.
  const auto files = std::distance(std::filesystem::directory_iterator(cache_ / "shadercache"),
                                   std::filesystem::directory_iterator());
  EXPECT_EQ(files, 1);
}

TEST_F(ManifestWriter, ExistingMicrocodeFileIsKeptAndTheVariantStillChecked) {
  const std::filesystem::path path = quab2gpu::ShaderMicrocodePath(false, 0x77);
  // Stands in for a file left by an earlier run. Its text is no microcode, so a rewrite would be
  // plain to see.
  WriteBytes(path, "earlier");
  Register(Relative(0xba5e, 6, {0}));
  quab2gpu::Manifest manifest;
  manifest.RecordShader(false, 0x77, PlainWords(6));
  Drain();
  EXPECT_EQ(ReadBytes(path), "earlier");
  EXPECT_EQ(ManifestText(), "V ba5e 77 0:1000.1001.1002\r\n");
}

TEST_F(ManifestWriter, OnlyNewVertexShadersAreCheckedForAVariantLine) {
  // The relative has the length of both shaders recorded below and differs in one word. A line
  // would be due if either were compared, so the absent manifest shows that no line was written
  // for them.
  Register(Relative(0xba5e, 6, {0}));
  quab2gpu::Manifest manifest;
  manifest.variantLines.insert(0x77);  // named by a "V" line of an earlier run
  manifest.RecordShader(false, 0x77, PlainWords(6));
  manifest.RecordShader(true, 0x78, PlainWords(6));  // pixel shaders have no "V" line
  Drain();
  EXPECT_FALSE(std::filesystem::exists(cache_ / "pipelines.manifest"));
  EXPECT_TRUE(std::filesystem::exists(quab2gpu::ShaderMicrocodePath(false, 0x77)));
  EXPECT_TRUE(std::filesystem::exists(quab2gpu::ShaderMicrocodePath(true, 0x78)));
  EXPECT_EQ(manifest.variantLines.count(0x78), 0u);
}

TEST_F(ManifestWriter, APipelineKeyIsWrittenOnceAManifest) {
  quab2gpu::Manifest manifest;
  manifest.knownPipelines.insert(PipelineKey{5, 6});  // listed by the file already
  manifest.RecordPipeline(PipelineKey{1, 2});
  manifest.RecordPipeline(PipelineKey{1, 2});
  manifest.RecordPipeline(PipelineKey{5, 6});
  // Differs from the first key in the last field alone, the depth offset, and still counts as a
  // pipeline of its own.
  manifest.RecordPipeline(PipelineKey{1, 2, 0, 0, 0, 0, 0, 1});
  Drain();
  EXPECT_EQ(ManifestText(), "P 1 2 0 0 0 0 0 0\r\nP 1 2 0 0 0 0 0 1\r\n");
}

// The folder would take every file: only the set-up's decision keeps it as it was. The sets
// still fill, for the seed pipelines and the session library look keys up there.
TEST_F(ManifestWriter, ReadOnlyCacheFolderGetsNoFileAndNoLine) {
  Register(Relative(0xba5e, 6, {5}));
  WriteBytes(cache_ / "pipelines.manifest", "P 5 6 0 0 0 0 0 0\r\n");
  quab2gpu::GetConfig().cacheReadOnly = true;
  quab2gpu::Manifest manifest;
  manifest.RecordShader(false, 0x77, PlainWords(6));
  manifest.RecordShader(true, 0x78, PlainWords(6));
  manifest.RecordPipeline(PipelineKey{0x77, 0x78});
  // These two calls go past the Manifest and its sets, so the functions that do the writing must
  // heed the read-only setting themselves.
  quab2gpu::WriteShaderRecord(quab2gpu::ShaderMicrocodePath(false, 0x79), PlainWords(6), true,
                              0x79);
  quab2gpu::WritePipelineRecord(PipelineKey{0x79, 0x78});
  Drain();
  EXPECT_TRUE(std::filesystem::is_empty(cache_ / "shadercache"));
  EXPECT_EQ(ManifestText(), "P 5 6 0 0 0 0 0 0\r\n");
  EXPECT_EQ(manifest.recordedShaders.size(), 2u);
  // The hash enters the set although no line reached the file.
  EXPECT_EQ(manifest.variantLines.count(0x77), 1u);
  EXPECT_EQ(manifest.knownPipelines.count(PipelineKey{0x77, 0x78}), 1u);
}

TEST_F(ManifestWriter, WrittenLinesReadBackAtTheNextStart) {
  const PipelineKey keys[] = {
      {0xffffffffffffffff, 0x8000000000000001, 0xa, 0xb, 0xc, 0x400, 0x3f800000, 0xbf000000},
      {1, 2, 0, 0, 0, 0, 0, 0},
  };
  Register(Relative(0xba5e, 6, {5}));
  {
    // This manifest ends with its block, after the drain, so the second one can learn of the
    // shader and the keys from the file alone.
    quab2gpu::Manifest run;
    run.RecordShader(false, 0x77, PlainWords(6));
    for (const PipelineKey& key : keys) run.RecordPipeline(key);
    Drain();
  }
  EXPECT_EQ(ManifestText(),
            "V ba5e 77 1:1003.1004.1005\r\n"
            "P ffffffffffffffff 8000000000000001 a b c 400 3f800000 bf000000\r\n"
            "P 1 2 0 0 0 0 0 0\r\n");

  quab2gpu::Manifest next;
  std::vector<PipelineKey> rebuild;
  // Rounding is on here, and the second key check shows that the offsets chosen, -0.5 and 0, come
  // through it unchanged.
  quab2gpu::LoadManifest(cache_ / "pipelines.manifest", next, rebuild, false);
  ASSERT_EQ(rebuild.size(), 2u);
  EXPECT_TRUE(rebuild[0] == keys[0]);
  EXPECT_TRUE(rebuild[1] == keys[1]);
  EXPECT_EQ(next.variantLines.count(0x77), 1u);

  // The next run records the same shader and keys again: nothing new reaches the file.
  const std::string before = ManifestText();
  next.RecordShader(false, 0x77, PlainWords(6));
  for (const PipelineKey& key : keys) next.RecordPipeline(key);
  Drain();
  EXPECT_EQ(ManifestText(), before);
}

// A manifest's bytes before two keys are appended, and after.
struct TornCase {
  const char* name;
  const char* earlier;  // null: no file yet
  const char* after;    // the file after two appends
};

TEST_F(ManifestWriter, AnUnfinishedLastLineIsEndedBeforeTheFirstAppend) {
  const TornCase cases[] = {
      {"no file", nullptr, "P 3 4 0 0 0 0 0 0\r\nP 5 6 0 0 0 0 0 0\r\n"},
      {"empty file", "", "P 3 4 0 0 0 0 0 0\r\nP 5 6 0 0 0 0 0 0\r\n"},
      {"finished line", "P 1 2 0 0 0 0 0 0\r\n",
       "P 1 2 0 0 0 0 0 0\r\nP 3 4 0 0 0 0 0 0\r\nP 5 6 0 0 0 0 0 0\r\n"},
      {"torn line", "P 1 2 0 0 0 0 0 0\r\nP 7 8 9 a b c 3f",
       "P 1 2 0 0 0 0 0 0\r\nP 7 8 9 a b c 3f\r\nP 3 4 0 0 0 0 0 0\r\nP 5 6 0 0 0 0 0 0\r\n"},
  };
  int index = 0;
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subfolder named by its row number, and the check after the loop opens
    // "3", the torn case. A new row must go after that one, or the name must change.
    const std::filesystem::path folder = cache_ / std::to_string(index++);
    UseCache(folder);
    if (c.earlier != nullptr) WriteBytes(folder / "pipelines.manifest", c.earlier);
    quab2gpu::Manifest manifest;
    manifest.RecordPipeline(PipelineKey{3, 4});
    manifest.RecordPipeline(PipelineKey{5, 6});
    Drain();
    EXPECT_EQ(ManifestText(), c.after);
  }
  // The ended torn line reads back as the key its numbers make, apart from the new ones.
  quab2gpu::Manifest next;
  std::vector<PipelineKey> rebuild;
  quab2gpu::LoadManifest(cache_ / "3" / "pipelines.manifest", next, rebuild, false);
  // The keys 1 2, 3 4 and 5 6, and the torn line, whose seven numbers are enough for a key. Had
  // the first append run on from the torn text, 3 4 would have been lost in it.
  EXPECT_EQ(rebuild.size(), 4u);
}

TEST_F(ManifestWriter, DrainedOnlyWhenNoJobWaitsOrRuns) {
  quab2gpu::PostManifestJob([this] { gate_.Enter(); });
  gate_.WaitEntered();
  // The queue is empty, but a job runs.
  EXPECT_FALSE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs()));
  quab2gpu::PostManifestJob([] {});
  EXPECT_FALSE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs()));
  // A waiter that started before the gate opens is woken by the drain.
  std::atomic<int> waited{-1};
  std::thread waiter([&] {
    waited = quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + kDrainNs) ? 1 : 0;
  });
  gate_.Open();
  waiter.join();
  EXPECT_EQ(waited.load(), 1);
  EXPECT_TRUE(quab2gpu::WaitManifestDrained(quab2gpu::NowNs()));
}

TEST_F(ManifestWriter, JobsRunInPostingOrderOnOneBelowNormalThread) {
  // Needs no lock as long as one thread runs the jobs: the test reads these after the drain. The
  // job takes the loop counter by value, since it runs after the counter has moved on.
  std::vector<int> order;
  std::set<DWORD> threads;
  std::set<int> priorities;
  for (int i = 0; i < 8; ++i) {
    quab2gpu::PostManifestJob([&, i] {
      order.push_back(i);
      threads.insert(GetCurrentThreadId());
      priorities.insert(GetThreadPriority(GetCurrentThread()));
    });
  }
  Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
  EXPECT_EQ(priorities, (std::set<int>{THREAD_PRIORITY_BELOW_NORMAL}));
}

// A fresh process whose first posts come from four threads at once: every job runs, all on one
// writer thread.
MOVRA_CHILD(manifest_first_posts) {
  // Kept although one writer is expected: if there were two, they would change the set and the
  // count at the same time, and the child could crash instead of printing the wrong number.
  std::mutex lock;
  std::set<DWORD> writers;
  int jobs = 0;
  std::atomic<int> ready{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      // Each thread waits until the other three are here, so that the first posts fall together,
      // when the writer has yet to be started.
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 16; ++i) {
        quab2gpu::PostManifestJob([&] {
          std::lock_guard<std::mutex> hold(lock);
          writers.insert(GetCurrentThreadId());
          ++jobs;
        });
      }
    });
  }
  // Joined before the drain is awaited, for a post that came later would be missing from the
  // count.
  for (std::thread& poster : posters) poster.join();
  const bool drained = quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + kDrainNs);
  std::lock_guard<std::mutex> hold(lock);
  std::printf("drained %d jobs %d writers %zu\n", drained ? 1 : 0, jobs, writers.size());
  return 0;
}

TEST(ManifestWriterStart, ConcurrentFirstPostsShareOneWriter) {
  // Needs a new process, because other tests here may have started the writer already. Four
  // threads with 16 posts each make the 64 jobs.
  const movratest::ChildResult child = movratest::RunChild("manifest_first_posts");
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.out, "drained 1 jobs 64 writers 1\n");
}

}  // namespace

/*
 * Checks the scan that finds shader containers at any byte of an .fxo entry, cuts each microcode
 * to its program's length and appends programs not yet known to a HarvestState. Later calls on the
 * same state, from the same thread or others, add only what it has not taken. An FxoScanBudget
 * carries the work left to an archive from one entry to the next, and the scan stops with one log
 * line when an entry's or the archive's limit is reached. ShaderContainer makes the plain samples,
 * while the tests of shared data blocks write their 36-byte headers by hand.
 */
#include "formats/fxo_shaders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/formats_samples.h"
#include "support/log_text.h"
#include "xenos/shader_hash.h"

namespace {

using namespace quab2gpu;
using movratest::LinesSince;
using movratest::LogMark;
using namespace movratest::formats;

// What the scan should keep of ThreeWordProgram(6, seed): the first three of its six words,
// without the tail.
std::vector<uint32_t> Kept(uint32_t seed) {
  std::vector<uint32_t> words = ThreeWordProgram(6, seed);
  words.resize(3);
  return words;
}

TEST(FxoShaders, TypeByteGivesTheKindAndTheProgramIsCutToItsLength) {
  // Seven bytes in front put the first container at an odd offset, so a scan in steps of four
  // would miss it.
  Bytes entry(7, 0x10);  // bytes that look like a start of the magic
  Append(entry, ShaderContainer(ThreeWordProgram(6, 1), {.type = 0x00}));
  Append(entry, ShaderContainer(ThreeWordProgram(6, 2), {.type = 0x01, .dataPad = 8}));
  Append(entry, ShaderContainer(ThreeWordProgram(6, 3), {.type = 0x03, .headerBytes = 24 + 64}));
  entry.resize(entry.size() + 5, 0);
  HarvestState state;
  EXPECT_EQ(ExtractFxoShaders(entry, state), 3u);
  ASSERT_EQ(state.shaders.size(), 3u);
  EXPECT_EQ(state.shaders[0].type, 1u);  // even type byte: pixel
  EXPECT_EQ(state.shaders[1].type, 0u);
  EXPECT_EQ(state.shaders[2].type, 0u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(state.shaders[k].words, Kept(k + 1)) << k;
    // The key of a taken program is the hash of the kept words together with the type, not of the
    // whole microcode.
    EXPECT_TRUE(state.taken.count(ShaderHash(Kept(k + 1).data(), 3, state.shaders[k].type)));
  }
}

TEST(FxoShaders, ContainersThatFailABoundAreSkipped) {
  const std::vector<uint32_t> program = ThreeWordProgram(6, 9);
  struct Broken {
    const char* name;
    Bytes container;
  };
  // The fields poked below, by byte: 0 magic and type, 4 header size, 8 data size, 24 position of
  // the shader info, 28 microcode offset, 32 microcode length. The last two are the 8-byte shader
  // info itself, so in a 36-byte header it may start at 28 at the latest; at 29 it would end at
  // 37.
  auto poked = [&](size_t at, uint32_t value, size_t cut = 0) {
    Bytes bytes = ShaderContainer(program);
    PokeBig32(bytes, at, value);
    bytes.resize(bytes.size() - cut);
    return bytes;
  };
  const std::vector<Broken> cases = {
      {"header size 23", poked(4, 23)},
      {"header size over 256 KiB", poked(4, 0x40001)},
      {"data size 0", poked(8, 0)},
      {"data size over 256 KiB", poked(8, 0x40001)},
      {"data block past the entry", poked(8, 24 + 1)},
      {"cut one byte short", poked(0, 0x102A1100, 1)},
      {"shader info past the header", poked(24, 36 - 7)},
      {"microcode length 0", poked(32, 0)},
      {"microcode length not a multiple of 4", poked(32, 22)},
      {"microcode length over 128 KiB", poked(32, 0x20004)},
      {"microcode past the data block", poked(28, 4)},
      {"magic", poked(0, 0x102A1000)},
  };
  for (const Broken& c : cases) {
    // A fresh state for each case: all of them hold the same program, and with a shared state a
    // container wrongly accepted twice would also count 0 the second time.
    HarvestState state;
    EXPECT_EQ(ExtractFxoShaders(c.container, state), 0u) << c.name;
  }
  // The untouched container passes, and so does the last byte of the limits.
  HarvestState state;
  EXPECT_EQ(ExtractFxoShaders(ShaderContainer(program), state), 1u);
  EXPECT_EQ(ExtractFxoShaders(poked(24, 36 - 8), state), 0u);  // parses; the program is known
}

TEST(FxoShaders, OverlappingContainersAreBothFound) {
  // The second container lies inside the first one's data block, after its microcode.
  const Bytes inner = ShaderContainer(ThreeWordProgram(6, 21), {.type = 1});
  const Bytes outer =
      ShaderContainer(ThreeWordProgram(6, 22), {.dataTail = static_cast<uint32_t>(inner.size())});
  Bytes entry = outer;
  // Overwrites the tail that dataTail added to the outer data block. Both are found only if the
  // scan does not jump over a container it has accepted.
  std::copy(inner.begin(), inner.end(), entry.end() - static_cast<std::ptrdiff_t>(inner.size()));
  HarvestState state;
  EXPECT_EQ(ExtractFxoShaders(entry, state), 2u);
  ASSERT_EQ(state.shaders.size(), 2u);
  EXPECT_EQ(state.shaders[0].words, Kept(22));
  EXPECT_EQ(state.shaders[1].words, Kept(21));
}

TEST(FxoShaders, TheFirstCopyOfAProgramWins) {
  const std::vector<uint32_t> program = ThreeWordProgram(6, 5);
  Bytes entry = ShaderContainer(program);
  Append(entry, ShaderContainer(ThreeWordProgram(9, 5)));  // the same kept words, longer tail
  Append(entry, ShaderContainer(program, {.type = 1}));    // the same words as a vertex shader
  HarvestState state;
  // Two of three: the second container repeats the first one's kept words and type, while the
  // third differs in type and counts as a program of its own.
  EXPECT_EQ(ExtractFxoShaders(entry, state), 2u);
  EXPECT_EQ(ExtractFxoShaders(entry, state), 0u);  // another entry, another archive
  ASSERT_EQ(state.shaders.size(), 2u);
  EXPECT_EQ(state.shaders[0].type, 1u);
  EXPECT_EQ(state.shaders[1].type, 0u);
}

TEST(FxoShaders, ContainersSharingOneDataBlockAreParsedOnce) {
  // 4000 headers in a row, each pointing at the same microcode in one data block after them.
  const std::vector<uint32_t> program = ThreeWordProgram(0x8000, 7);
  const Bytes code = WordBytes(program);
  const uint32_t headers = 4000, stride = 36;
  const uint32_t dataStart = headers * stride;
  Bytes entry(dataStart, 0);
  for (uint32_t k = 0; k < headers; ++k) {
    Bytes head = {0x10, 0x2A, 0x11, 0x00};
    // The header size shrinks by 36 with each header, so header start plus header size is
    // dataStart for all of them and they share one data block.
    PutBig32(head, dataStart - k * stride);
    PutBig32(head, static_cast<uint32_t>(code.size()));
    head.resize(24, 0);
    PutBig32(head, 28);
    PutBig32(head, 0);
    PutBig32(head, static_cast<uint32_t>(code.size()));
    std::copy(head.begin(), head.end(), entry.begin() + k * stride);
  }
  Append(entry, code);
  HarvestState state;
  FxoScanBudget budget;
  const size_t mark = LogMark();
  EXPECT_EQ(ExtractFxoShaders(entry, state, budget), 1u);
  // Only the first container is charged. Parsing the 128 KiB of microcode for each of the 4000
  // headers would come to 500 MiB.
  EXPECT_EQ(budget.containers, kFxoArchiveContainers - 1);
  EXPECT_EQ(budget.bytes, kFxoArchiveBytes - code.size());
  EXPECT_TRUE(LinesSince(mark, "harvest:").empty());
}

// Containers over one data block that each take a different window of it: only the entry's size
// and a little more are parsed.
Bytes WindowsOverOneBlock(uint32_t headers) {
  // Window k starts 4 * k bytes into the block, so no two of the first 32768 are the same range
  // and a memory of parsed ranges does not help. The modulo keeps offset plus window inside the
  // 256 KiB block.
  const uint32_t stride = 36, window = 0x20000, block = 0x40000;
  const uint32_t dataStart = headers * stride;
  Bytes entry(dataStart + block, 0);
  for (uint32_t k = 0; k < headers; ++k) {
    Bytes head = {0x10, 0x2A, 0x11, 0x01};
    PutBig32(head, dataStart - k * stride);
    PutBig32(head, block);
    head.resize(24, 0);
    PutBig32(head, 28);
    PutBig32(head, (k * 4) % (block - window));
    PutBig32(head, window);
    std::copy(head.begin(), head.end(), entry.begin() + k * stride);
  }
  return entry;
}

TEST(FxoShaders, AnEntryStopsAtItsWorkLimitWithOneLine) {
  const Bytes entry = WindowsOverOneBlock(2000);
  HarvestState state;
  FxoScanBudget budget;
  const size_t mark = LogMark();
  ExtractFxoShaders(entry, state, budget);
  // The entry is 2000 * 36 + 0x40000 = 334144 bytes and a window is 131072, so passing its size
  // takes at least three windows, far from the 2000 on offer.
  const uint64_t parsed = kFxoArchiveBytes - budget.bytes;
  EXPECT_LE(parsed, entry.size() + kFxoEntrySlackBytes);
  EXPECT_GT(parsed, entry.size());
  const std::vector<std::string> lines = LinesSince(mark, "harvest:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("harvest: shader scan of an entry stopped at byte ", 0), 0u);
  EXPECT_FALSE(budget.stopped);  // the archive goes on with its next entry
}

TEST(FxoShaders, AnArchiveStopsWhenItsBudgetIsSpent) {
  const Bytes entry = WindowsOverOneBlock(200);
  HarvestState state;
  FxoScanBudget budget;
  // Room for three windows; the 200 headers ask for many more.
  budget.bytes = 3 * 0x20000;
  const size_t mark = LogMark();
  ExtractFxoShaders(entry, state, budget);
  EXPECT_TRUE(budget.stopped);
  EXPECT_LT(budget.bytes, 0x20000u);
  // A sound container with a new program still gives nothing once the budget has stopped, and the
  // check below shows that this call adds no second line.
  EXPECT_EQ(ExtractFxoShaders(ShaderContainer(ThreeWordProgram(6, 1)), state, budget), 0u);
  const std::vector<std::string> lines = LinesSince(mark, "harvest:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("harvest: shader scan of an archive stopped at byte ", 0), 0u);

  // The count of containers is a limit of its own: the second one here stops the scan although
  // plenty of bytes are left.
  FxoScanBudget one;
  one.containers = 1;
  Bytes two = ShaderContainer(ThreeWordProgram(6, 1));
  Append(two, ShaderContainer(ThreeWordProgram(6, 2)));
  HarvestState fresh;
  EXPECT_EQ(ExtractFxoShaders(two, fresh, one), 1u);
  EXPECT_TRUE(one.stopped);
}

TEST(FxoShaders, WorkersSharingOneStateTakeEachProgramOnce) {
  Bytes entry;
  for (uint32_t k = 0; k < 64; ++k)
    Append(entry, ShaderContainer(ThreeWordProgram(6, k), {.type = static_cast<uint8_t>(k & 1)}));
  HarvestState state;
  std::vector<size_t> appended(4);
  std::vector<std::thread> workers;
  // Each worker scans the whole entry and writes its own slot of appended; w is captured by value
  // because the loop changes it while workers run. The test takes no lock, so the extractor has to
  // guard the shared state.
  for (size_t w = 0; w < appended.size(); ++w)
    workers.emplace_back([&, w] { appended[w] = ExtractFxoShaders(entry, state); });
  for (std::thread& worker : workers) worker.join();
  // Which worker takes which program depends on timing, so only the sum is fixed.
  EXPECT_EQ(appended[0] + appended[1] + appended[2] + appended[3], 64u);
  EXPECT_EQ(state.shaders.size(), 64u);
  EXPECT_EQ(state.taken.size(), 64u);
}

}  // namespace

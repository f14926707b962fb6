/*
 * Checks that walking the index of a BIG4 archive yields the .fxo entries whose data fits the
 * archive, with absolute offsets, and that a damaged header yields an empty list and one log line.
 * The archives are built in memory, and some then have big-endian header fields overwritten: the
 * entry count at byte 8 or the index size at byte 12. Read runs them through a MemorySource, one
 * case calls WalkBigIndex on bare index bytes, and the last one goes through a real file.
 */
#include "formats/big_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/formats_samples.h"
#include "support/log_text.h"
#include "support/temp_files.h"

namespace {

using namespace quab2gpu;
using movratest::LinesSince;
using movratest::LogMark;
using namespace movratest::formats;

Bytes Filled(size_t size, uint8_t value) { return Bytes(size, value); }

std::vector<FxoEntry> Read(const Bytes& file, uint64_t offset, uint64_t size) {
  MemorySource source(file);
  return ReadBigIndex(source, offset, size);
}

TEST(BigIndex, TakesFxoEntriesInsideTheArchiveInIndexOrder) {
  const Bytes archive = BigArchive({
      {"a.fxo", Filled(3, 1)},          // n = 5: the shortest name taken
      {".fxo", Filled(3, 2)},           // n = 4
      {"SHADER.FXO", Filled(5, 3)},     // any case
      {"x.fxb", Filled(2, 4)},
      {"empty.fxo", {}},                // size 0
      {"huge.fxo", Filled(1, 5), -1, 0x1000000},
      {"past.fxo", Filled(1, 6), 0x7FFFFFF0},
      {"dir/last.Fxo", Filled(7, 7)},
  });
  const std::vector<FxoEntry> entries = Read(archive, 0, archive.size());
  ASSERT_EQ(entries.size(), 3u);
  // Data follows the index in item order: a.fxo first, then .fxo, then SHADER.FXO.
  const uint32_t dataStart = static_cast<uint32_t>(archive.size()) - 3 - 3 - 5 - 2 - 1 - 1 - 7;
  // The eight items hold 3, 3, 5, 2, 0, 1, 1 and 7 bytes, 22 in all, so the data starts 22 bytes
  // before the end. Skipped items still take up their data: SHADER.FXO comes after two 3-byte
  // blocks, at dataStart + 6.
  EXPECT_EQ(entries[0].offset, dataStart);
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[1].offset, dataStart + 6);
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_EQ(entries[2].offset, archive.size() - 7);
  EXPECT_EQ(entries[2].size, 7u);
}

TEST(BigIndex, OffsetsAreAbsoluteAndAnUnknownSizeBoundsNothing) {
  Bytes file(100, 0xAA);
  Append(file, BigArchive({{"a.fxo", Filled(4, 1)}, {"far.fxo", Filled(1, 2), 0x7FFFFFF0}}));
  const std::vector<FxoEntry> bounded = Read(file, 100, file.size() - 100);
  ASSERT_EQ(bounded.size(), 1u);
  // The data is 4 + 1 bytes at the file's end, so a.fxo starts 5 bytes before it.
  EXPECT_EQ(bounded[0].offset, file.size() - 5);
  const std::vector<FxoEntry> unbounded = Read(file, 100, UINT64_MAX);
  ASSERT_EQ(unbounded.size(), 2u);
  EXPECT_EQ(unbounded[1].offset, 100u + 0x7FFFFFF0u);
  // An archive offset near the end of the 64-bit range cannot wrap an entry's offset.
  std::vector<FxoEntry> none = WalkBigIndex(file.data() + 100, 16 + 14 + 16, 2,
                                            UINT64_MAX - 2, UINT64_MAX);
  // The 46 index bytes are the header (16), a.fxo (8 + 6) and far.fxo (8 + 8). The data of a.fxo
  // lies at 46, and 46 + (UINT64_MAX - 2) would wrap to 43, a small offset that looks valid.
  EXPECT_TRUE(none.empty());
}

TEST(BigIndex, WalkEndsAtTheCountOrAtANameWithoutItsZero) {
  Bytes archive = BigArchive({{"a.fxo", Filled(1, 1)}, {"b.fxo", Filled(1, 2)}}, 1);
  EXPECT_EQ(Read(archive, 0, archive.size()).size(), 1u);
  archive = BigArchive({{"a.fxo", Filled(1, 1)}, {"b.fxo", Filled(1, 2)}}, 0);
  EXPECT_TRUE(Read(archive, 0, archive.size()).empty());
  // The count says three, and the index's last name runs to its end.
  archive = BigArchive({{"a.fxo", Filled(1, 1)}, {"b.fxo", Filled(1, 2)}}, 3);
  // The index size counts the 16-byte header too. Each entry is offset and size (8 bytes) plus a
  // five-letter name and its zero (6), so byte 43 is the zero that ends b.fxo.
  const uint32_t indexBytes = 16 + 2 * (8 + 6);
  archive[indexBytes - 1] = 'x';
  EXPECT_EQ(Read(archive, 0, archive.size()).size(), 1u);
  // Fewer than nine bytes left in the index also ends it.
  archive = BigArchive({{"a.fxo", Filled(1, 1)}}, 2);
  // The first entry ends at byte 30 and eight zeros follow it: room for an offset and a size, but
  // not for even an empty name's zero.
  PokeBig32(archive, 12, 16 + 14 + 8);
  archive.insert(archive.begin() + 30, 8, 0);
  EXPECT_EQ(Read(archive, 0, archive.size()).size(), 1u);
}

struct Refusal {
  const char* name;
  Bytes file;
  const char* reason;
};

TEST(BigIndex, RefusedHeadersGiveNothingAndOneLine) {
  const Bytes good = BigArchive({{"a.fxo", Filled(4, 1)}});
  // Works on a copy, so each case differs from the good archive in one field only.
  auto with = [&](size_t at, uint32_t value) {
    Bytes bytes = good;
    PokeBig32(bytes, at, value);
    return bytes;
  };
  Bytes notBig = good;
  notBig[3] = '3';
  const std::vector<Refusal> refusals = {
      {"short header", Bytes(good.begin(), good.begin() + 15), "short header"},
      {"magic", notBig, "not BIG4"},
      {"count over 1048576", with(8, 0x100001), "too many entries"},
      {"index size 15", with(12, 15), "index size out of range"},
      {"index size over 16 MiB", with(12, 0x1000001), "index size out of range"},
      {"index past the file", with(12, static_cast<uint32_t>(good.size()) + 1), "short index"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Marked anew for each case, so the comparison below sees the lines of this read alone and
    // fails on a second one.
    const size_t mark = LogMark();
    EXPECT_TRUE(Read(r.file, 0, r.file.size()).empty());
    EXPECT_EQ(LinesSince(mark, "harvest:"),
              std::vector<std::string>{movratest::Text("harvest: archive at 0 refused (%s)",
                                                       r.reason)});
  }
  // The limits themselves are taken.
  EXPECT_EQ(Read(with(8, 0x100000), 0, good.size()).size(), 1u);
  const size_t mark = LogMark();
  // An index size of 16 is the header alone: an archive without entries, which is no refusal and
  // so logs nothing.
  EXPECT_TRUE(Read(with(12, 16), 0, good.size()).empty());
  EXPECT_TRUE(LinesSince(mark, "harvest:").empty());
}

TEST(BigIndex, ReadsFromAFileAtAnOffset) {
  const std::filesystem::path folder = movratest::TempFolder("big_index");
  Bytes file(4096, 0);
  Append(file, BigArchive({{"m.fxo", Filled(9, 1)}}));
  const std::filesystem::path path = folder / "shaders.big";
  std::FILE* out = OpenStdioFile(path, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
  // Closing flushes the buffered bytes, without which the second handle could see a shorter file.
  std::fclose(out);
  std::FILE* in = OpenStdioFile(path, "rb");
  ASSERT_NE(in, nullptr);
  FileSource source(in);
  const std::vector<FxoEntry> entries = ReadBigIndex(source, 4096, file.size() - 4096);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, file.size() - 9);
  uint8_t bytes[9];
  EXPECT_TRUE(ReadAt(source, entries[0].offset, bytes, 9));
  EXPECT_FALSE(ReadAt(source, entries[0].offset, bytes, 9 + 1));  // one byte past the end
  std::fclose(in);
  std::filesystem::remove_all(folder);
}

}  // namespace

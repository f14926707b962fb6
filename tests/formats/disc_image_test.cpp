#include "formats/disc_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/formats_samples.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using movratest::LinesSince;
using movratest::LogMark;
using namespace movratest::formats;
using Item = DiscImageBuilder::Item;

// An image whose bytes below `base` are zeros that need no memory: a partition far into the file.
class PartitionSource final : public ByteSource {
 public:
  PartitionSource(uint64_t base, const Bytes& bytes) : base_(base), bytes_(bytes) {}
  bool ReadExact(uint64_t offset, void* out, size_t length) override {
    if (offset + length > base_ + bytes_.size()) return false;
    uint8_t* to = static_cast<uint8_t*>(out);
    for (size_t k = 0; k < length; ++k) {
      const uint64_t at = offset + k;
      to[k] = at < base_ ? 0 : bytes_[at - base_];
    }
    return true;
  }

 private:
  uint64_t base_;
  const Bytes& bytes_;
};

std::vector<DiscEntry> List(const Bytes& image, bool expect = true) {
  MemorySource source(image);
  std::vector<DiscEntry> entries = {DiscEntry{"stale", 0, 0}};
  EXPECT_EQ(ListDiscImage(source, &entries), expect);
  return entries;
}

std::vector<std::string> Paths(const std::vector<DiscEntry>& entries) {
  std::vector<std::string> paths;
  for (const DiscEntry& e : entries) paths.push_back(e.path);
  return paths;
}

TEST(DiscImage, ListsFoldersBreadthFirstInLowerCase) {
  DiscImageBuilder disc;
  disc.Root(40, disc.Directory(40, {{"Data", 41, 0, true},
                                    {"default.XEX", 100, 5000},
                                    {"Movies", 42, 0, true}}));
  // Folder sizes are the blocks' sizes, set once the blocks exist.
  const uint32_t data = disc.Directory(41, {{"Shaders.BIG", 200, 123}, {"Sub", 43, 0, true}});
  const uint32_t movies = disc.Directory(42, {{"TQ001_002_003.wmv", 300, 77}});
  const uint32_t sub = disc.Directory(43, {{"c.big", 400, 9}});
  disc.Root(40, disc.Directory(40, {{"Data", 41, data, true},
                                    {"default.XEX", 100, 5000},
                                    {"Movies", 42, movies, true}}));
  disc.Directory(41, {{"Shaders.BIG", 200, 123}, {"Sub", 43, sub, true}});
  const std::vector<DiscEntry> entries = List(disc.Image());
  EXPECT_EQ(Paths(entries), (std::vector<std::string>{"default.xex", "data/shaders.big",
                                                      "movies/tq001_002_003.wmv", "data/sub/c.big"}));
  EXPECT_EQ(entries[1].offset, 200u * 2048);
  EXPECT_EQ(entries[1].size, 123u);
}

TEST(DiscImage, TriesThePartitionBasesInOrder) {
  for (uint64_t base : kDiscPartitionBases) {
    SCOPED_TRACE(base);
    DiscImageBuilder disc;  // bytes from the partition's base
    disc.Root(33, disc.Directory(33, {{"a.bin", 50, 1}}));
    PartitionSource source(base, disc.Image());
    std::vector<DiscEntry> entries;
    ASSERT_TRUE(ListDiscImage(source, &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].offset, base + 50 * 2048);
  }
  // Magic found only at 0xFDA0000: the third base.
  DiscImageBuilder disc;
  disc.Root(33, disc.Directory(33, {{"a.bin", 50, 1}}));
  PartitionSource source(0xFD90000, disc.Image());
  std::vector<DiscEntry> entries;
  ASSERT_TRUE(ListDiscImage(source, &entries));
  EXPECT_EQ(entries[0].offset, 0xFD90000u + 50 * 2048);
}

TEST(DiscImage, NoMagicOrNoRootGivesFalseAndAnEmptyList) {
  DiscImageBuilder disc;
  disc.Root(33, disc.Directory(33, {{"a.bin", 50, 1}}));
  Bytes image = disc.Image();
  image[0x10000] = 'm';
  EXPECT_TRUE(List(image, false).empty());
  image = disc.Image();
  image.resize(0x10016);  // the root's sector is cut off
  EXPECT_TRUE(List(image, false).empty());
  EXPECT_TRUE(List(Bytes(), false).empty());
  // A root of size 0 lists nothing.
  disc.Root(33, 0);
  EXPECT_TRUE(List(disc.Image(), false).empty());
}

TEST(DiscImage, EmptySlotsAndLinkCyclesAreWalkedOnce) {
  DiscImageBuilder disc;
  // 0: left -> 20 (an empty slot with a subtree), right -> 40; 40 and 60 point at each other.
  disc.Entry(33, 0, 20 / 4, 40 / 4, 50, 1, 0x20, "a");
  disc.Entry(33, 20, 0xFFFF, 80 / 4, 51, 1, 0x20, "hidden");
  disc.Entry(33, 80, 0, 0, 52, 1, 0x20, "under_hidden");
  disc.Entry(33, 40, 60 / 4, 60 / 4, 53, 1, 0x20, "b");
  disc.Entry(33, 60, 40 / 4, 0, 54, 1, 0x20, "c");
  disc.Root(33, 120);
  // The right subtree is walked before the left.
  EXPECT_EQ(Paths(List(disc.Image())), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DiscImage, NamesAtTheBlockEndAndOfEveryByte) {
  const std::string longest(255, 'N');
  DiscImageBuilder disc;
  disc.Entry(33, 0, 0, 20 / 4, 50, 1, 0x20, "X\xC4y");
  disc.Entry(33, 20, 0, 0, 51, 1, 0x20, longest);
  disc.Root(33, 20 + 14 + 255);  // the long name ends at the block's last byte
  std::vector<DiscEntry> entries = List(disc.Image());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "x\xC4y");  // only A to Z change
  EXPECT_EQ(entries[1].path, std::string(255, 'n'));
  disc.Root(33, 20 + 14 + 254);  // one byte short: that entry is skipped
  EXPECT_EQ(Paths(List(disc.Image())), std::vector<std::string>{"x\xC4y"});
  disc.Root(33, 20 + 13);  // its head does not fit
  EXPECT_EQ(List(disc.Image()).size(), 1u);
}

TEST(DiscImage, DamagedFoldersAreSkippedAndTheWalkGoesOn) {
  DiscImageBuilder disc;
  const uint32_t last = disc.Directory(45, {{"kept.bin", 60, 2}});
  // "cut" is a large block running past the image's end, its first entries inside it.
  disc.Directory(46, {{"inside.bin", 61, 3}});
  disc.Ensure(disc.Sector(46) + 300000);
  disc.Root(40, disc.Directory(40, {{"empty", 41, 0, true},
                                    {"huge", 42, 0x1000001, true},
                                    {"cut", 46, 0x800000, true},
                                    {"gone", 900000, 64, true},
                                    {"last", 45, last, true}}));
  EXPECT_EQ(Paths(List(disc.Image())), std::vector<std::string>{"last/kept.bin"});
}

TEST(DiscImage, OnlyTheFirst4096FoldersAreVisited) {
  DiscImageBuilder disc;
  const uint32_t shared = disc.Directory(200, {{"f", 70, 1}});
  std::vector<Item> folders;
  for (int k = 0; k < 5000; ++k) folders.push_back({"d" + std::to_string(k), 200, shared, true});
  disc.Root(40, disc.Directory(40, folders));
  const size_t mark = LogMark();
  const std::vector<DiscEntry> entries = List(disc.Image());
  EXPECT_EQ(entries.size(), 4095u);  // the root and 4095 of its folders
  EXPECT_EQ(LinesSince(mark, "disc:"),
            std::vector<std::string>{"disc: listing cut short (over 4096 folders)"});
}

TEST(DiscImage, AFolderThatHoldsItselfEndsAtThePathLimit) {
  DiscImageBuilder disc;
  const uint32_t size = disc.Directory(40, {{"f.bin", 70, 1}, {"a", 40, 0, true}});
  disc.Root(40, disc.Directory(40, {{"f.bin", 70, 1}, {"a", 40, size, true}}));
  const size_t mark = LogMark();
  const std::vector<DiscEntry> entries = List(disc.Image());
  // "f.bin", "a/f.bin", "a/a/f.bin", ... while a path fits in 1024 bytes.
  ASSERT_EQ(entries.size(), 510u);
  EXPECT_EQ(entries.back().path.size(), 509u * 2 + 5);
  for (const DiscEntry& e : entries) EXPECT_LE(e.path.size(), kDiscMaxPathBytes);
  EXPECT_EQ(LinesSince(mark, "disc:"),
            std::vector<std::string>{"disc: listing cut short (paths over 1024 bytes)"});
}

TEST(DiscImage, FoldersSharingOneLargeBlockStopAtTheListingLimit) {
  // One block of 12001 entries: a folder that is the block itself, then files. Visited 4096
  // times it would list 49 million files.
  std::vector<Item> items = {{"d", 40, 0, true}};
  for (int k = 0; k < 12000; ++k) items.push_back({std::to_string(k), 70, 1});
  DiscImageBuilder disc;
  const uint32_t size = disc.Directory(40, items);
  items[0].size = size;
  disc.Root(40, disc.Directory(40, items));
  const size_t mark = LogMark();
  const std::vector<DiscEntry> entries = List(disc.Image());
  EXPECT_EQ(entries.size(), kDiscMaxListed);
  EXPECT_EQ(LinesSince(mark, "disc:"),
            std::vector<std::string>{"disc: listing stopped at 262144 files"});
}

TEST(DiscImage, LongNamesInASharedBlockStopAtThePathBytesLimit) {
  // A folder that is its own block beside 950 files of 250-byte names: each visit one level
  // deeper lists about 250 KB of paths more.
  std::vector<Item> items = {{"d", 40, 0, true}};
  for (int k = 0; k < 950; ++k) {
    std::string name = std::to_string(k);
    name.resize(250, 'n');
    items.push_back({name, 70, 1});
  }
  DiscImageBuilder disc;
  const uint32_t size = disc.Directory(40, items);
  items[0].size = size;
  disc.Root(40, disc.Directory(40, items));
  const size_t mark = LogMark();
  const std::vector<DiscEntry> entries = List(disc.Image());
  uint64_t bytes = 0;
  for (const DiscEntry& e : entries) bytes += e.path.size();
  EXPECT_GE(bytes, kDiscMaxListedPathBytes);
  EXPECT_LT(bytes, kDiscMaxListedPathBytes + kDiscMaxPathBytes);
  EXPECT_LT(entries.size(), kDiscMaxListed);
  EXPECT_EQ(LinesSince(mark, "disc:"),
            std::vector<std::string>{"disc: listing stopped at 32 MiB of paths"});
}

}  // namespace

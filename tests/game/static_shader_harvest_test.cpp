// The static-shader harvest on synthetic game folders and disc images: which archives it takes,
// the programs it finds (each once, also across workers), and the cache file it keeps, reads
// again, and rebuilds when that file is rejected.
#include "game/static_shader_harvest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formats/static_shader_file.h"
#include "support/formats_samples.h"
#include "support/temp_files.h"

namespace {

using namespace quab2gpu;
using namespace movratest::formats;
namespace fs = std::filesystem;

// The three used words of the sample program of `seed`: what the harvest keeps of it.
std::vector<uint32_t> Used(uint32_t seed) {
  std::vector<uint32_t> words = ThreeWordProgram(6, seed);
  words.resize(3);
  return words;
}

// An ".fxo" entry holding the containers of `seeds` (pixel shaders), stored raw or RefPacked.
Bytes FxoEntryOf(const std::vector<uint32_t>& seeds, bool packed) {
  Bytes bytes(7, 0x42);
  for (uint32_t seed : seeds) Append(bytes, ShaderContainer(ThreeWordProgram(6, seed)));
  return packed ? RefPackLiterals(bytes) : bytes;
}

Bytes ArchiveOf(const std::vector<uint32_t>& seeds) {
  std::vector<BigItem> items;
  for (size_t k = 0; k < seeds.size(); ++k)
    items.push_back({"fx/s" + std::to_string(k) + (k % 2 ? ".FXO" : ".fxo"),
                     FxoEntryOf({seeds[k]}, k % 2 == 1)});
  items.push_back({"notes.txt", FxoEntryOf({999}, false)});  // not an ".fxo" entry
  return BigArchive(items);
}

std::set<std::vector<uint32_t>> Programs(const std::vector<StaticShader>& shaders) {
  std::set<std::vector<uint32_t>> programs;
  for (const StaticShader& s : shaders) {
    EXPECT_EQ(s.type, 1u);
    EXPECT_TRUE(programs.insert(s.words).second) << "a program listed twice";
  }
  return programs;
}

std::set<std::vector<uint32_t>> ProgramsOf(const std::vector<uint32_t>& seeds) {
  std::set<std::vector<uint32_t>> programs;
  for (uint32_t seed : seeds) programs.insert(Used(seed));
  return programs;
}

struct Folder {
  fs::path root = movratest::TempFolder("harvest");
  fs::path game = root / "game";
  fs::path cache = root / "cache" / "vendra_static_shaders.bin";
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  HarvestSources Sources() const { return HarvestSources{cache, game, {}, 6}; }
};

TEST(StaticShaderHarvest, WorkersByHardwareThreads) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {
      {0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4}, {9, 4}, {10, 4}, {16, 4}, {64, 4}};
  for (const auto& [threads, workers] : cases)
    EXPECT_EQ(HarvestWorkerCount(threads), workers) << threads << " hardware threads";
}

TEST(StaticShaderHarvest, GameFolderArchivesAreItsOwnAndItsDataFolders) {
  Folder f;
  WriteBytes(f.game / "default.xex", {1});
  WriteBytes(f.game / "Shaders.BIG", ArchiveOf({1}));
  WriteBytes(f.game / "data" / "more.big", ArchiveOf({2}));
  WriteBytes(f.game / "data" / "sub" / "x.big", ArchiveOf({3}));  // subfolders are not visited
  WriteBytes(f.game / "data" / "big", ArchiveOf({4}));            // no extension
  WriteBytes(f.game / "data" / "a.bigger", ArchiveOf({5}));
  fs::create_directories(f.game / "folder.big");                  // not a regular file
  std::set<fs::path> found;
  for (const ArchiveRef& a : GameFolderArchives(f.game)) {
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.size, fs::file_size(a.path));
    found.insert(a.path);
  }
  EXPECT_EQ(found, (std::set<fs::path>{f.game / "Shaders.BIG", f.game / "data" / "more.big"}));

  // Without "default.xex" the folder is not a game folder.
  fs::remove(f.game / "default.xex");
  EXPECT_TRUE(GameFolderArchives(f.game).empty());
  fs::create_directories(f.game / "default.xex");
  EXPECT_TRUE(GameFolderArchives(f.game).empty());
}

TEST(StaticShaderHarvest, DiscArchivesAtTheRootOrInData) {
  const std::vector<DiscEntry> entries = {
      {"data/a.big", 100, 10}, {"b.big", 200, 20},     {"data/sub/c.big", 300, 30},
      {"other/d.big", 400, 40}, {".big", 500, 50},     {"e.big.txt", 600, 60},
      {"data/f.bIg", 700, 70},  {"datax/g.big", 800, 8}, {"data/", 900, 9},
  };
  const std::vector<ArchiveRef> archives = DiscImageArchives("game.iso", entries);
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0].offset, 100u);
  EXPECT_EQ(archives[0].size, 10u);
  EXPECT_EQ(archives[1].offset, 200u);
  EXPECT_EQ(archives[0].path, fs::path("game.iso"));
}

TEST(StaticShaderHarvest, HarvestsTheGameFolderOnceThenReadsTheCacheFile) {
  Folder f;
  WriteBytes(f.game / "default.xex", {1});
  WriteBytes(f.game / "one.big", ArchiveOf({1, 2, 3}));
  WriteBytes(f.game / "data" / "two.big", ArchiveOf({3, 4}));  // 3 again: listed once
  WriteBytes(f.game / "data" / "broken.big", {'B', 'I', 'G', '4', 0});
  EXPECT_FALSE(StaticShaderFileUsable(f.cache));

  const std::vector<StaticShader> first = LoadStaticShadersFrom(f.Sources());
  EXPECT_EQ(Programs(first), ProgramsOf({1, 2, 3, 4}));
  ASSERT_TRUE(StaticShaderFileUsable(f.cache));
  EXPECT_FALSE(fs::exists(fs::path(f.cache) += ".tmp"));
  EXPECT_EQ(movratest::FileBytes(f.cache).size(), 12u + 4 * (8 + 12));

  // The second start reads the file: the game's files are not needed any more.
  fs::remove_all(f.game);
  const std::vector<StaticShader> second = LoadStaticShadersFrom(f.Sources());
  ASSERT_EQ(second.size(), first.size());
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(second[k].words, first[k].words);
}

TEST(StaticShaderHarvest, RejectedCacheFileIsHarvestedAgainAndReplaced) {
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes torn = EncodeStaticShaderFile({{1, Used(7)}, {1, Used(8)}});
  torn.resize(torn.size() - 4);  // the last record one word short
  Bytes version2 = EncodeStaticShaderFile({{1, Used(7)}});
  version2[4] = 2;
  Bytes badCount = EncodeStaticShaderFile({{1, Used(7)}});
  PokeLittle32(badCount, 16, 0);  // a record of no words
  const std::vector<Case> cases = {
      {"torn", torn}, {"version 2", version2}, {"no words", badCount}, {"short", {'S', 'D'}},
      {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    WriteBytes(f.game / "default.xex", {1});
    WriteBytes(f.game / "one.big", ArchiveOf({1, 2}));
    WriteBytes(f.cache, c.file);
    EXPECT_FALSE(StaticShaderFileUsable(f.cache));  // counts as missing
    EXPECT_EQ(Programs(LoadStaticShadersFrom(f.Sources())), ProgramsOf({1, 2}));
    std::vector<StaticShader> kept;
    ASSERT_TRUE(LoadStaticShaderFile(f.cache, &kept));
    EXPECT_EQ(Programs(kept), ProgramsOf({1, 2}));
    EXPECT_EQ(movratest::FileBytes(f.cache)[4], 1);  // version 1
  }
}

TEST(StaticShaderHarvest, CacheFileOfNoRecordsStandsAndTrailingBytesAreIgnored) {
  Folder f;
  WriteBytes(f.game / "default.xex", {1});
  WriteBytes(f.game / "one.big", ArchiveOf({1, 2}));
  WriteBytes(f.cache, EncodeStaticShaderFile({}));
  ASSERT_TRUE(StaticShaderFileUsable(f.cache));
  EXPECT_TRUE(LoadStaticShadersFrom(f.Sources()).empty());  // no harvest
  EXPECT_EQ(movratest::FileBytes(f.cache).size(), 12u);

  Bytes trailing = EncodeStaticShaderFile({{7, Used(5)}});
  Append(trailing, {1, 2, 3});
  WriteBytes(f.cache, trailing);
  const std::vector<StaticShader> read = LoadStaticShadersFrom(f.Sources());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].type, 1u);  // a stored kind of 7 is a pixel shader
  EXPECT_EQ(read[0].words, Used(5));
}

TEST(StaticShaderHarvest, NothingFoundWritesNoFile) {
  Folder f;
  // A game folder without archives is still the game folder: the disc image is not tried.
  WriteBytes(f.game / "default.xex", {1});
  DiscImageBuilder disc;
  disc.Root(40, 0);
  WriteBytes(f.root / "game.iso", disc.Image());
  HarvestSources sources = f.Sources();
  sources.discImage = f.root / "game.iso";
  EXPECT_TRUE(LoadStaticShadersFrom(sources).empty());
  WriteBytes(f.game / "empty.big", ArchiveOf({}));
  EXPECT_TRUE(LoadStaticShadersFrom(sources).empty());
  EXPECT_FALSE(fs::exists(f.cache));
  EXPECT_FALSE(StaticShaderFileUsable(f.cache));
  // No folder and no image: nothing either.
  EXPECT_TRUE(LoadStaticShadersFrom(HarvestSources{f.cache, {}, {}, 4}).empty());
  EXPECT_FALSE(fs::exists(f.cache));
}

// A disc image whose root holds b.big and "data", whose data folder holds a.big and "sub" (with
// c.big, not taken), and "other" with d.big (not taken).
Bytes SampleDisc() {
  DiscImageBuilder disc;
  const Bytes a = ArchiveOf({1, 2}), b = ArchiveOf({2, 3}), c = ArchiveOf({4}), d = ArchiveOf({5});
  const uint32_t aAt = 100, bAt = 200, cAt = 300, dAt = 400;
  const uint32_t rootSize = disc.Directory(40, {{"DATA", 41, 0, true}, {"b.big", bAt, 0},
                                                {"Other", 43, 0, true}});
  disc.Root(40, rootSize);
  const uint32_t dataSize =
      disc.Directory(41, {{"A.BIG", aAt, static_cast<uint32_t>(a.size())},
                          {"sub", 42, 0, true}});
  const uint32_t subSize = disc.Directory(42, {{"c.big", cAt, static_cast<uint32_t>(c.size())}});
  const uint32_t otherSize = disc.Directory(43, {{"d.big", dAt, static_cast<uint32_t>(d.size())}});
  // The folder and file sizes in the root's entries are patched below, now that they are known.
  disc.Directory(40, {{"DATA", 41, dataSize, true}, {"b.big", bAt, static_cast<uint32_t>(b.size())},
                      {"Other", 43, otherSize, true}});
  disc.Directory(41, {{"A.BIG", aAt, static_cast<uint32_t>(a.size())}, {"sub", 42, subSize, true}});
  Bytes image = disc.Image();
  const auto place = [&](uint32_t sector, const Bytes& bytes) {
    const uint64_t at = disc.Sector(sector);
    if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
  };
  place(aAt, a);
  place(bAt, b);
  place(cAt, c);
  place(dAt, d);
  return image;
}

TEST(StaticShaderHarvest, DiscImageWhenTheGameFolderIsNotAccepted) {
  Folder f;
  WriteBytes(f.game / "one.big", ArchiveOf({9}));  // no "default.xex": not taken
  WriteBytes(f.root / "game.iso", SampleDisc());
  HarvestSources sources = f.Sources();
  sources.discImage = f.root / "game.iso";
  EXPECT_EQ(FindArchives(sources).size(), 2u);
  EXPECT_EQ(Programs(LoadStaticShadersFrom(sources)), ProgramsOf({1, 2, 3}));
  EXPECT_TRUE(StaticShaderFileUsable(f.cache));
}

TEST(StaticShaderHarvest, WorkersShareTheArchivesAndTakeEachProgramOnce) {
  Folder f;
  // Twelve archives whose programs overlap: seed s lies in archives s % 12 and (s * 5) % 12.
  std::vector<std::vector<uint32_t>> seeds(12);
  for (uint32_t s = 1; s <= 40; ++s) {
    seeds[s % 12].push_back(s);
    seeds[(s * 5) % 12].push_back(s);
  }
  std::vector<ArchiveRef> archives;
  for (size_t k = 0; k < seeds.size(); ++k) {
    const fs::path path = f.root / ("a" + std::to_string(k) + ".big");
    WriteBytes(path, ArchiveOf(seeds[k]));
    archives.push_back(ArchiveRef{path, 0, UINT64_MAX});  // size unknown: no entry is cut
  }
  archives.push_back(ArchiveRef{f.root / "missing.big", 0, 0});
  std::vector<uint32_t> all;
  for (uint32_t s = 1; s <= 40; ++s) all.push_back(s);
  for (unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(Programs(HarvestStaticShaders(archives, workers)), ProgramsOf(all));
  }
  // Each archive goes to exactly one worker.
  std::atomic<uint64_t> next{0};
  HarvestState state;
  HarvestArchives(next, archives, state);
  EXPECT_EQ(next.load(), archives.size() + 1);
}

}  // namespace

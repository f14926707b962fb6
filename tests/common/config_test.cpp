/*
 * Runs the sizing, scaling, parsing and folder rules around Config mostly as tables of rows, each
 * row going through the tested call and its results being compared with the numbers beside it. The
 * sizing checks work on plain values and need no setup beyond a new Config or new locals per row.
 * The folder checks work on the real file system: they build a tree with a random name under the
 * temporary directory, let PrepareWritableFolder act on it and delete the tree before they return.
 * No state passes from one test to the next.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/read_only_folder.h"

namespace quab2gpu {
namespace {

// An aspect pair of 0 and 0 means that no pair is set; the rows then expect 16:9 as the narrowest
// shape.
struct OutputCase {
  uint32_t width, height, aspectWidth, aspectHeight;
  uint32_t expectWidth, expectHeight;
};

// A size narrower than 16:9 keeps its width and gets a new height: 1280x1024 gives 1280 * 9 / 16 =
// 720. With a 16:9 pair a wider size keeps its height instead: 2560x1080 gives 1080 * 16 / 9 =
// 1920. For 1001x1000 the height is 563.06, which becomes the even 562.
TEST(Config, OutputSizeKeepsWideOutputsAndBandsNarrowOnes) {
  const OutputCase cases[] = {
      {1920, 1080, 0, 0, 1920, 1080},
      {1280, 1024, 0, 0, 1280, 720},
      {2560, 1080, 0, 0, 2560, 1080},
      {1280, 960, 0, 0, 1280, 720},
      {1280, 720, 4, 3, 1280, 720},     // a pair narrower than 16:9 is replaced by 16:9
      {1280, 960, 4, 3, 1280, 720},
      {2560, 1080, 16, 9, 1920, 1080},  // the pair wins over a wider output
      {1001, 1000, 0, 0, 1001, 562},    // the computed side is rounded down to even
      {1, 1, 0, 0, 1, 1},               // a computed side is never rounded to 0
      {3, 1, 0, 0, 3, 1},
      {16384, 1, 0, 0, 16384, 1},
      {1, 16384, 0, 0, 1, 1},
      {0, 720, 0, 0, 0, 720},           // degenerate sizes come back as they are
      {0, 0, 0, 0, 0, 0},
  };
  for (const OutputCase& c : cases) {
    Config config;
    config.outputWidth = c.width;
    config.outputHeight = c.height;
    config.aspectWidth = c.aspectWidth;
    config.aspectHeight = c.aspectHeight;
    // Both start at 0, so a nonzero expectation also proves that OutputSize wrote the value, even
    // for the row of 0x720.
    uint32_t w = 0, h = 0;
    config.OutputSize(&w, &h);
    EXPECT_EQ(w, c.expectWidth) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.expectHeight) << c.width << "x" << c.height;
  }
}

// The scales are compared as float bit patterns, so a result that is off by one rounding step
// fails. In order of quality 0 to 4 the patterns are 1, 2/3, 1/1.7, 1/2 and 1/3; quality 9 gives
// the same as 4, and with the upscaler off the quality has no effect.
TEST(Config, RenderScaleFollowsTheUpscalerQuality) {
  const struct {
    uint32_t upscaler, quality, bits;
  } cases[] = {
      {kUpscalerOff, 3, 0x3F800000}, {kUpscalerDlss, 0, 0x3F800000},
      {kUpscalerDlss, 1, 0x3F2AAAAB}, {kUpscalerFsr3, 2, 0x3F169696},
      {kUpscalerFsr3, 3, 0x3F000000}, {kUpscalerDlss, 4, 0x3EAAAAAB},
      {kUpscalerDlss, 9, 0x3EAAAAAB},
  };
  for (const auto& c : cases) {
    Config config;
    config.upscaler = c.upscaler;
    config.upscalerQuality = c.quality;
    EXPECT_EQ(std::bit_cast<uint32_t>(RenderScale(config)), c.bits)
        << "upscaler " << c.upscaler << " quality " << c.quality;
  }
}

// The height grows to width * clientHeight / clientWidth when that is larger, and never shrinks:
// 1280 * 768 / 1024 = 960 replaces 720, while a 2560x1080 window would give 540 and leaves 720.
// The row of 1281 gives 961.7 and expects 960, an even number. A client side or width of 0 or less
// leaves the height alone.
TEST(Config, FitHeightToClientTakesTheShapeOfNarrowWindows) {
  const struct {
    int clientWidth, clientHeight;
    uint32_t width, height, expect;
  } cases[] = {
      {1024, 768, 1280, 720, 960},    {1920, 1080, 1280, 720, 720},
      {2560, 1080, 1280, 720, 720},   {1000, 1000, 1280, 720, 1280},
      {0, 0, 1280, 720, 720},         {-5, 100, 1280, 720, 720},
      {1024, 768, 1280, 1000, 1000},  // already taller than the window's shape
      {1024, 768, 0, 720, 720},       {1023, 768, 1281, 720, 960},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitHeightToClient(c.clientWidth, c.clientHeight, c.width, c.height), c.expect)
        << c.clientWidth << "x" << c.clientHeight;
}

// The range is checked before anything is stored, so "1920x-1" does not leave 1920 behind, whereas
// "1920xabc" does, because its height never converts. "0xabc" is no hexadecimal number here: it
// reads as a width of 0, which is out of range, and so is ignored rather than taken in part.
TEST(Config, OutputSizeTextTakesSidesOfOneTo16384) {
  using Read = OutputSizeRead;
  const struct {
    const char* text;
    Read read;
    uint32_t width, height;  // the size afterwards; it starts as 1280x720
  } cases[] = {
      {"1920x1080", Read::kTaken, 1920, 1080},
      {"1x1", Read::kTaken, 1, 1},
      {"16384x16384", Read::kTaken, 16384, 16384},
      {" 800x +600", Read::kTaken, 800, 600},      // blanks and a sign before a side, as "%u"
      {"640x480 and more", Read::kTaken, 640, 480},  // text after the height is passed over
      // A side that does not convert keeps its field.
      {"1920xabc", Read::kPart, 1920, 720},
      {"1920", Read::kPart, 1920, 720},
      {"1920X1080", Read::kPart, 1920, 720},
      {"1920 x1080", Read::kPart, 1920, 720},
      {"abc", Read::kIgnored, 1280, 720},
      {"", Read::kIgnored, 1280, 720},
      {"x1080", Read::kIgnored, 1280, 720},
      // A side outside 1 to 16384 keeps the whole size.
      {"0x0", Read::kIgnored, 1280, 720},
      {"-1x-1", Read::kIgnored, 1280, 720},
      {"1920x-1", Read::kIgnored, 1280, 720},
      {"1920x0", Read::kIgnored, 1280, 720},
      {"16385x100", Read::kIgnored, 1280, 720},
      {"100x16385", Read::kIgnored, 1280, 720},
      {"99999999999999999999x1", Read::kIgnored, 1280, 720},
      {"0xabc", Read::kIgnored, 1280, 720},
  };
  for (const auto& c : cases) {
    uint32_t width = 1280, height = 720;
    EXPECT_EQ(ReadOutputSizeText(c.text, width, height), c.read) << "'" << c.text << "'";
    EXPECT_EQ(width, c.width) << "'" << c.text << "'";
    EXPECT_EQ(height, c.height) << "'" << c.text << "'";
  }
}

TEST(Config, WritableFolderIsMadeAndProbedWithoutLeavingAFile) {
  // The random number keeps test runs that share the temporary directory out of each other's
  // folders.
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("movra-config-test-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(base);
  { std::ofstream(base / "blocker") << "a file"; }
  const struct {
    const char* name;
    std::filesystem::path folder;
    FolderUse use;
  } cases[] = {
      {"a new nested folder", base / "a" / "b" / "c", FolderUse::kWritable},
      {"a folder that is there", base, FolderUse::kWritable},
      {"a file in the folder's place", base / "blocker", FolderUse::kUnusable},
      {"a folder below a file", base / "blocker" / "cache", FolderUse::kUnusable},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(PrepareWritableFolder(c.folder, why), c.use) << c.name << ": " << why;
    const bool usable = c.use == FolderUse::kWritable;
    // The reason is filled exactly when the folder cannot be written, so callers can rely on an
    // empty text after success.
    EXPECT_EQ(why.empty(), usable) << c.name;
    if (usable) {
      EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.name;
      // Looks in the nested folder for both usable rows, since base itself holds the blocker file.
      // The first row must run first, as it creates that folder.
      EXPECT_TRUE(std::filesystem::is_empty(base / "a" / "b" / "c")) << c.name;
    }
  }
  std::filesystem::remove_all(base);
}

// Sorted because directory iteration has no fixed order, and two listings are compared as vectors.
// Only paths are listed, not file contents, and the folder itself is left out.
std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A folder that is there but takes no file, for root too: read-only, with no probe left; below
// it nothing can be made, so a cache folder there is of no use at all.
TEST(Config, ReadOnlyFolderIsToldApartFromOneThatCannotBeMade) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("movra-config-test-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(base / "locked" / "shadercache");
  { std::ofstream(base / "locked" / "pipelines.manifest") << "P 1 2 0 0 0 0\n"; }
  const std::vector<std::filesystem::path> before = Entries(base / "locked");
  {
    // Lives in an inner scope so that its destructor runs before the tree is removed below.
    movratest::ReadOnlyFolder locked(base / "locked");
    // GTEST_SKIP returns from the test, so the tree has to be deleted before it.
    if (!locked.made()) {
      std::filesystem::remove_all(base);
      GTEST_SKIP() << locked.why();
    }
    std::string why;
    EXPECT_EQ(PrepareWritableFolder(base / "locked", why), FolderUse::kReadOnly);
    EXPECT_FALSE(why.empty());
    // Cleared so that the next check proves the second call gave a reason of its own.
    why.clear();
    EXPECT_EQ(PrepareWritableFolder(base / "locked" / "movra", why), FolderUse::kUnusable);
    EXPECT_FALSE(why.empty());
    // Equal listings show that neither call left a probe file or a new "movra" folder behind.
    EXPECT_EQ(Entries(base / "locked"), before);
  }
  std::filesystem::remove_all(base);
}

// These values apply wherever nothing else sets a field, so changing a default in Config has to be
// matched here. The cache folder "." is relative, so it follows the process's current directory.
TEST(Config, DefaultsAreThoseOfAFreshRecord) {
  const Config config;
  EXPECT_EQ(config.outputWidth, 1280u);
  EXPECT_EQ(config.outputHeight, 720u);
  EXPECT_EQ(config.vsync, 1);
  EXPECT_EQ(config.frameRateCap, 60u);
  EXPECT_EQ(config.msaaSamples, 1u);
  EXPECT_EQ(config.upscalerQuality, 1u);
  EXPECT_FLOAT_EQ(config.sharpness, 0.5f);
  EXPECT_FLOAT_EQ(config.nrIntensity, 1.0f);
  EXPECT_EQ(config.cacheDir, std::filesystem::path(L"."));
  EXPECT_FALSE(config.cacheReadOnly);
  EXPECT_EQ(config.windowTitle, L"Movra");
}

}  // namespace
}  // namespace quab2gpu

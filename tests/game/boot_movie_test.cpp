// The opening movie's lookup: the game folder first, else a copy out of the disc image made once
// through a ".part" file, and the pause between lookups that find nothing (on a fake clock).
#include "game/boot_movie.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/formats_samples.h"
#include "support/temp_files.h"

namespace {

using namespace quab2gpu;
using namespace movratest::formats;
namespace fs = std::filesystem;

Bytes MovieBytes(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(k * 31 + seed + (k >> 12));
  return bytes;
}

// A disc image whose "Movies" folder lists "TQ001_002_003.WMV" at sector 100 with `listedSize`
// bytes, of which `movie` is placed there.
Bytes DiscWithMovie(const Bytes& movie, uint32_t listedSize) {
  DiscImageBuilder disc;
  const uint32_t moviesSize = disc.Directory(41, {{"TQ001_002_003.WMV", 100, listedSize}});
  disc.Root(40, disc.Directory(40, {{"Movies", 41, moviesSize, true}}));
  Bytes image = disc.Image();
  const uint64_t at = disc.Sector(100);
  image.resize(at + movie.size(), 0);
  std::copy(movie.begin(), movie.end(), image.begin() + static_cast<ptrdiff_t>(at));
  return image;
}

struct Folders {
  fs::path root = movratest::TempFolder("boot_movie");
  fs::path game = root / "Game";
  fs::path exe = root / "exe";
  fs::path image = root / "game.iso";
  fs::path target = exe / "userdata" / "cache" / "boot_opening.wmv";
  fs::path part = exe / "userdata" / "cache" / "boot_opening.wmv.part";
  BootMovieSources Sources() const { return {game, image, exe}; }
  std::function<BootMovieSources()> Provider() const {
    return [this] { return Sources(); };
  }
};

TEST(BootMovie, GameFolderMovieComesFirstAndTheImageIsNotOpened) {
  Folders f;
  const Bytes movie = MovieBytes(1000, 1);
  WriteBytes(f.game / "Movies" / "tq001_002_003.wmv", movie);
  WriteBytes(f.image, DiscWithMovie(MovieBytes(500, 2), 500));
  BootMovieLocator locator;
  EXPECT_EQ(locator.Locate(5000, f.Provider()), f.game / L"Movies" / L"tq001_002_003.wmv");
  EXPECT_FALSE(fs::exists(f.target));
  EXPECT_FALSE(fs::exists(f.exe / "userdata"));
}

TEST(BootMovie, ImageMovieIsCopiedOnceAndFoundDirectlyLater) {
  Folders f;
  const Bytes movie = MovieBytes(70000, 3);
  WriteBytes(f.image, DiscWithMovie(movie, static_cast<uint32_t>(movie.size())));
  WriteBytes(f.part, {9, 9, 9});  // left by a copy that was cut short
  BootMovieLocator first;
  EXPECT_EQ(first.Locate(5000, f.Provider()), f.target);
  EXPECT_EQ(movratest::FileBytes(f.target), std::string(movie.begin(), movie.end()));
  EXPECT_FALSE(fs::exists(f.part));
  // A later start takes the copy without the image.
  fs::remove(f.image);
  BootMovieLocator later;
  EXPECT_EQ(later.Locate(5000, f.Provider()), f.target);
  // A game folder without the movie does not hide the image's copy.
  fs::create_directories(f.game / "Movies");
  BootMovieLocator third;
  EXPECT_EQ(third.Locate(5000, f.Provider()), f.target);
}

TEST(BootMovie, NoMovieFromAnEmptyEntryOrAFailedCopy) {
  struct Case {
    const char* what;
    size_t placed;
    uint32_t listed;
  };
  // Size 0 is no movie; a listed size past the image's end makes every read fail.
  for (const Case& c : {Case{"size 0", 100, 0}, Case{"past the end", 100, 5000000}}) {
    SCOPED_TRACE(c.what);
    Folders f;
    WriteBytes(f.image, DiscWithMovie(MovieBytes(c.placed, 4), c.listed));
    BootMovieLocator locator;
    EXPECT_TRUE(locator.Locate(5000, f.Provider()).empty());
    EXPECT_FALSE(fs::exists(f.target));
    EXPECT_FALSE(fs::exists(f.part));
  }
  // No folder and no image.
  Folders f;
  BootMovieLocator locator;
  EXPECT_TRUE(locator.Locate(5000, [] { return BootMovieSources{}; }).empty());
}

TEST(BootMovie, LookupsThatFindNothingPauseTwoSeconds) {
  Folders f;
  int lookups = 0;
  const auto counted = [&] {
    ++lookups;
    return f.Sources();
  };
  BootMovieLocator locator;
  EXPECT_TRUE(locator.Locate(10000, counted).empty());
  EXPECT_TRUE(locator.Locate(11000, counted).empty());  // 1 s later: no second look
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(locator.Locate(11999, counted).empty());
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(locator.Locate(12500, counted).empty());  // 2.5 s after the first
  EXPECT_EQ(lookups, 2);
  // The movie appears: found at the next look that the pause allows, then kept.
  WriteBytes(f.game / "Movies" / "tq001_002_003.wmv", MovieBytes(10, 5));
  EXPECT_TRUE(locator.Locate(14499, counted).empty());
  EXPECT_EQ(locator.Locate(14500, counted), f.game / L"Movies" / L"tq001_002_003.wmv");
  EXPECT_EQ(lookups, 3);
  fs::remove_all(f.game);
  EXPECT_EQ(locator.Locate(20000, counted), f.game / L"Movies" / L"tq001_002_003.wmv");
  EXPECT_EQ(lookups, 3);
}

TEST(BootMovie, CopiesInChunksAndRefusesAShortSource) {
  Folders f;
  const Bytes big = MovieBytes((size_t{9} << 20) + 3, 6);  // three chunks, the last of 3 bytes
  Bytes file(777, 0);
  Append(file, big);
  WriteBytes(f.root / "source.bin", file);
  const fs::path out = f.root / "out" / "copy.bin";
  ASSERT_TRUE(ExtractImageFile(f.root / "source.bin", 777, big.size(), out));
  EXPECT_EQ(movratest::FileBytes(out), std::string(big.begin(), big.end()));
  EXPECT_FALSE(fs::exists(f.root / "out" / "copy.bin.part"));
  // One byte more than the file holds: the last chunk cannot be read.
  const fs::path cut = f.root / "out" / "cut.bin";
  EXPECT_FALSE(ExtractImageFile(f.root / "source.bin", 777, big.size() + 1, cut));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(f.root / "out" / "cut.bin.part"));
  EXPECT_FALSE(ExtractImageFile(f.root / "missing.bin", 0, 10, cut));
  EXPECT_FALSE(fs::exists(f.root / "out" / "cut.bin.part"));
}

}  // namespace

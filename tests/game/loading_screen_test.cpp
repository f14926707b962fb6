// The loading screens the game services draw for the warm-up: the sizes they accept, the
// picture's size and colours, and the progress bar's fill (text pixels differ between GDI's
// fonts, so only where the text lies is checked).
#include "game/loading_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/game_services.h"

namespace {

using namespace quab2gpu;

struct SizeCase {
  uint32_t width;
  int height;
  bool drawn;
};

TEST(LoadingScreen, SizedScreenOnlyWithinItsLimits) {
  const std::vector<SizeCase> cases = {
      {640, 360, true},   {1920, 1080, true}, {639, 720, false},  {7681, 2160, false},
      {1280, 359, false}, {3840, 4321, false}, {1280, -720, false}, {0, 0, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<uint32_t> picture;
    EXPECT_EQ(DrawLoadingScreenSized(L"COMPILING SHADERS", 1, 2, c.width, c.height, &picture),
              c.drawn);
    EXPECT_EQ(picture.size(), c.drawn ? size_t{c.width} * static_cast<uint32_t>(c.height) : 0u);
  }
}

TEST(LoadingScreen, PlainScreenIs1280By720) {
  std::vector<uint32_t> picture;
  ASSERT_TRUE(DrawLoadingScreen(L"BUILDING PIPELINES", 0, 0, &picture));
  EXPECT_EQ(picture.size(), 1280u * 720u);
  for (uint32_t pixel : picture) ASSERT_EQ(pixel >> 24, 0xFFu);  // opaque
  // No total: an empty bar.
  const LoadingBar bar = LoadingBarOf(1280, 720, 0, 0);
  EXPECT_EQ(bar.filledRight, bar.left);
  EXPECT_EQ(picture[(bar.top + 1) * 1280 + bar.left + 1], kLoadingTrack);
}

struct BarCase {
  uint32_t done;
  uint32_t total;
  uint32_t filledRight;  // of the 1920 x 1080 bar from 480 to 1440
};

TEST(LoadingScreen, BarFillsWithDoneOfTotal) {
  const std::vector<BarCase> cases = {
      {0, 4, 480}, {1, 4, 720}, {3, 4, 1200}, {4, 4, 1440}, {9, 4, 1440}, {5, 0, 480},
  };
  for (const BarCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
    std::vector<uint32_t> picture;
    ASSERT_TRUE(PaintLoadingScreen(L"COMPILING SHADERS", c.done, c.total, 1920, 1080, &picture));
    const LoadingBar bar = LoadingBarOf(1920, 1080, c.done, c.total);
    ASSERT_EQ(bar.left, 480u);
    ASSERT_EQ(bar.right, 1440u);
    EXPECT_EQ(bar.filledRight, c.filledRight);
    const uint32_t row = (bar.top + bar.bottom) / 2;
    const auto at = [&](uint32_t x, uint32_t y) { return picture[size_t{y} * 1920 + x]; };
    if (bar.filledRight > bar.left) {
      EXPECT_EQ(at(bar.left, row), kLoadingFill);
      EXPECT_EQ(at(bar.filledRight - 1, row), kLoadingFill);
    }
    if (bar.filledRight < bar.right) {
      EXPECT_EQ(at(bar.filledRight, row), kLoadingTrack);
      EXPECT_EQ(at(bar.right - 1, row), kLoadingTrack);
    }
    EXPECT_EQ(at(bar.left - 1, row), kLoadingBackground);
    EXPECT_EQ(at(bar.right, row), kLoadingBackground);
    EXPECT_EQ(at(0, 0), kLoadingBackground);

    // The title lies in the band above the bar, the counts below it, both centred.
    uint32_t titlePixels = 0;
    uint32_t countPixels = 0;
    uint32_t leftmost = 1920;
    uint32_t rightmost = 0;
    for (uint32_t y = 0; y < 1080; ++y) {
      for (uint32_t x = 0; x < 1920; ++x) {
        const uint32_t pixel = at(x, y);
        if (pixel == kLoadingBackground || pixel == kLoadingTrack || pixel == kLoadingFill)
          continue;
        ASSERT_TRUE(y < bar.top || y >= bar.bottom) << x << "," << y;
        if (y < bar.top) {
          ++titlePixels;
          leftmost = std::min(leftmost, x);
          rightmost = std::max(rightmost, x);
        } else {
          ++countPixels;
        }
      }
    }
    EXPECT_GT(titlePixels, 0u);
    EXPECT_EQ(countPixels > 0, c.total != 0);
    EXPECT_LT(leftmost, 960u);
    EXPECT_GT(rightmost, 960u);
    EXPECT_LT(960 - leftmost > rightmost - 960 ? 960 - leftmost - (rightmost - 960)
                                                : rightmost - 960 - (960 - leftmost),
              40u);
  }
}

}  // namespace

// The loading screens the precompile shows: the sizes they accept, and the pixels that are not
// text (the vignette, the progress bar with its frame, fill and highlight, and the brand line's
// dot) at 640 x 360 and 1280 x 720. Text pixels differ between GDI's fonts here and on Windows,
// so only where no text lies is checked exactly.
#include "game/loading_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "game/game_services.h"

namespace {

using namespace quab2gpu;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

struct Screen {
  uint32_t width;
  uint32_t height;
  std::vector<uint32_t> picture;
  Rgb At(int x, int y) const {
    const uint32_t p = picture[size_t(y) * width + x];
    return {int(p & 0xFF), int(p >> 8 & 0xFF), int(p >> 16 & 0xFF)};
  }
};

Screen Draw(uint32_t width, uint32_t height, const wchar_t* title, uint32_t done, uint32_t total) {
  Screen screen{width, height, {}};
  EXPECT_TRUE(DrawLoadingScreenSized(title, done, total, width, static_cast<int>(height),
                                     &screen.picture));
  EXPECT_EQ(screen.picture.size(), size_t{width} * height);
  return screen;
}

TEST(LoadingScreen, SizedScreenOnlyWithinItsLimits) {
  struct SizeCase {
    uint32_t width;
    int height;
    bool drawn;
  };
  const std::vector<SizeCase> cases = {
      {640, 360, true},   {7680, 4320, true},  {639, 360, false},  {7681, 2160, false},
      {1280, 359, false}, {1280, 4321, false}, {1280, -720, false}, {0, 0, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<uint32_t> picture = {7};
    EXPECT_EQ(DrawLoadingScreenSized(L"COMPILING SHADERS", 1, 2, c.width, c.height, &picture),
              c.drawn);
    EXPECT_EQ(picture.size(), c.drawn ? size_t{c.width} * static_cast<uint32_t>(c.height) : 1u);
    if (c.drawn) {
      for (uint32_t pixel : picture) ASSERT_EQ(pixel >> 24, 0xFFu);  // opaque
    }
  }
  std::vector<uint32_t> plain;
  ASSERT_TRUE(DrawLoadingScreen(nullptr, 0, 0, &plain));
  EXPECT_EQ(plain.size(), 1280u * 720u);
}

TEST(LoadingScreen, BarFrameFrameWidthAndBounds) {
  const LoadingBar half = LoadingBarAt(0.5f), full = LoadingBarAt(1.0f), six = LoadingBarAt(6);
  EXPECT_EQ(half.frame, 1);
  EXPECT_EQ(full.frame, 2);
  EXPECT_EQ(six.frame, 12);
  EXPECT_EQ(half.x0, 170);
  EXPECT_EQ(half.x1, 470);
  EXPECT_EQ(half.yTop, 222);
  EXPECT_EQ(half.yBottom, 230);
  EXPECT_EQ(full.x0, 340);
  EXPECT_EQ(full.x1, 940);
  EXPECT_EQ(full.yTop, 444);
  EXPECT_EQ(full.yBottom, 460);
}

// The vignette's formula, for pixels no text covers.
Rgb Vignette(uint32_t w, uint32_t h, int x, int y) {
  const double fy = (y - 0.44 * h) / (0.72 * h), fx = (x - 0.5 * w) / (0.62 * w);
  double g = std::clamp(1 - std::sqrt(fx * fx + fy * fy), 0.0, 1.0);
  g *= g;
  return {int(5 + 24 * g), int(22 + 73 * g), int(74 + 122 * g)};
}

void ExpectNear(const Rgb& got, const Rgb& want) {
  EXPECT_NEAR(got.r, want.r, 1) << got << " vs " << want;
  EXPECT_NEAR(got.g, want.g, 1) << got << " vs " << want;
  EXPECT_NEAR(got.b, want.b, 1) << got << " vs " << want;
}

TEST(LoadingScreen, VignetteBarAndDotAtBothSizes) {
  for (uint32_t height : {360u, 720u}) {
    const uint32_t width = height * 16 / 9;
    SCOPED_TRACE(height);
    const float s = height / 720.0f;
    const LoadingBar bar = LoadingBarAt(s);
    const int mid = (bar.yTop + bar.yBottom) / 2 + 1;  // below the highlight rows
    const int lit = bar.yTop;                          // a highlight row

    // Empty corners and edges of the vignette, and a point near its centre above the title.
    const Screen empty = Draw(width, height, L"BUILDING PIPELINES", 0, 0);
    EXPECT_EQ(empty.At(0, height - 1), (Rgb{5, 22, 74}));
    EXPECT_EQ(empty.At(width - 1, height - 1), (Rgb{5, 22, 74}));
    EXPECT_EQ(empty.At(width - 1, 0), (Rgb{5, 22, 74}));
    const int cy = static_cast<int>(0.44f * height) - static_cast<int>(8 * s);
    ExpectNear(empty.At(width / 2, cy), Vignette(width, height, width / 2, cy));
    ExpectNear(empty.At(width / 4, height * 3 / 4), Vignette(width, height, width / 4, height * 3 / 4));

    // No total: the frame, and the track blended 28 % toward light blue, with no fill.
    EXPECT_EQ(empty.At(bar.x0 - 1, mid), (Rgb{120, 170, 240}));
    EXPECT_EQ(empty.At(bar.x0 - bar.frame, mid), (Rgb{120, 170, 240}));
    ExpectNear(empty.At(bar.x0 - bar.frame - 1, mid),
               Vignette(width, height, bar.x0 - bar.frame - 1, mid));
    EXPECT_EQ(empty.At(bar.x1 + bar.frame - 1, mid), (Rgb{120, 170, 240}));
    EXPECT_EQ(empty.At(bar.x0, bar.yTop - 1), (Rgb{120, 170, 240}));
    EXPECT_EQ(empty.At(bar.x0, bar.yBottom + bar.frame - 1), (Rgb{120, 170, 240}));
    for (int x : {bar.x0, (bar.x0 + bar.x1) / 2, bar.x1 - 1})
      for (int y : {lit, mid}) EXPECT_EQ(empty.At(x, y), (Rgb{50, 79, 129})) << x << "," << y;

    // 3 of 4: three quarters filled from green on, with the highlight over the top rows; the rest
    // is the plain track. 5 of 4 fills it all.
    const Screen part = Draw(width, height, L"COMPILING SHADERS", 3, 4);
    const int filled = static_cast<int>(0.75f * (bar.x1 - bar.x0));
    EXPECT_EQ(part.At(bar.x0, mid), (Rgb{63, 174, 73}));
    EXPECT_EQ(part.At(bar.x0, lit), (Rgb{120, 198, 127}));
    EXPECT_EQ(part.At(bar.x0 + filled, mid), (Rgb{8, 30, 80}));
    EXPECT_EQ(part.At(bar.x1 - 1, lit), (Rgb{8, 30, 80}));
    const Rgb end = part.At(bar.x0 + filled - 1, mid);
    EXPECT_NE(end, (Rgb{8, 30, 80}));
    const Screen over = Draw(width, height, L"COMPILING SHADERS", 5, 4);
    const Rgb last = over.At(bar.x1 - 1, mid);  // t just under 1: close to red
    EXPECT_NEAR(last.r, 226, 1);
    EXPECT_NEAR(last.g, 35, 1);
    EXPECT_NEAR(last.b, 26, 1);

    // The brand line's dot: pixels of exactly its colour, in a disc of radius 3.5 s, in the
    // brand line's band at the left.
    int count = 0;
    double sx = 0, sy = 0;
    int minX = 1 << 30, maxX = -1;
    for (int y = 0; y < static_cast<int>(80 * s); ++y)
      for (int x = 0; x < static_cast<int>(width / 2); ++x)
        if (empty.At(x, y) == (Rgb{226, 35, 26})) {
          ++count;
          sx += x;
          sy += y;
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
        }
    ASSERT_GT(count, 0);
    EXPECT_LE(maxX - minX + 1, static_cast<int>(2 * 3.5f * s + 2));
    EXPECT_GT(sx / count, 40 * s);
    EXPECT_GT(sy / count, 28 * s);
    if (height == 720) {
      EXPECT_GE(count, 20);
    }  // the fully covered core of a 3.5-pixel disc
  }
}

TEST(LoadingScreen, FillCircleBlendsByCoverage) {
  std::vector<uint8_t> pixels(16 * 16 * 4, 0);
  FillCircle(pixels.data(), 16, 16, 8.0f, 8.5f, 3.5f, 35, 26);
  const auto at = [&](int x, int y) {
    const uint8_t* p = &pixels[(y * 16 + x) * 4];
    return Rgb{p[2], p[1], p[0]};
  };
  EXPECT_EQ(at(8, 8), (Rgb{226, 35, 26}));   // covered whole
  EXPECT_EQ(at(0, 0), (Rgb{0, 0, 0}));       // outside
  EXPECT_EQ(at(15, 8), (Rgb{0, 0, 0}));
  const Rgb edge = at(11, 8);                // 3.5 from the centre: coverage 0.5
  EXPECT_EQ(edge, (Rgb{113, 17, 13}));
  // A disc at the picture's corner writes nothing outside it.
  std::vector<uint8_t> small(4 * 4 * 4 + 4, 0xAB);
  FillCircle(small.data(), 4, 4, 0.0f, 0.0f, 3.5f, 35, 26);
  for (size_t k = 64; k < small.size(); ++k) EXPECT_EQ(small[k], 0xAB);
}

}  // namespace

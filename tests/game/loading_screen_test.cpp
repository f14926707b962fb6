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

int P(float v) { return static_cast<int>(v + 0.5f); }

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

// A picture to draw over: `w` x `h` of one colour (blue, green, red) or, with `checker`, a 2 x 2
// of black and white.
struct Art {
  std::vector<uint8_t> bytes;
  BootPicture picture;
};
Art UniformArt(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  Art art;
  for (int k = 0; k < w * h; ++k) art.bytes.insert(art.bytes.end(), {b, g, r, 255});
  art.picture = {art.bytes.data(), w, h};
  return art;
}

Screen DrawOver(uint32_t width, uint32_t height, const BootPicture* art, bool caption,
                const wchar_t* title, uint32_t done, uint32_t total) {
  Screen screen{width, height, {}};
  EXPECT_TRUE(PaintLoadingScreenOver(title, done, total, width, height, art, caption,
                                     &screen.picture));
  EXPECT_EQ(screen.picture.size(), size_t{width} * height);
  return screen;
}

// The darkened picture's formula for a uniform picture (so the scaling keeps its colour).
Rgb Darkened(uint32_t W, uint32_t H, int x, int y, Rgb c) {
  const double a = (x - W / 2.0) / (W / 2.0 * 1.15), b = (y - H / 2.0) / (H / 2.0 * 1.25);
  const double r = (std::sqrt(a * a + b * b) - 0.55) / 0.6;
  const double radial = r > 1 ? 0.53 : 1 - 0.47 * std::max(r, 0.0);
  const double yStart = H * 430.0 / 720.0;
  const double vertical = y > yStart ? 1 - (y - yStart) * 0.92 / (H - yStart) : 1;
  const double f = vertical * radial;
  return {int(c.r * f + (1 - f) * 8), int(c.g * f + (1 - f) * 4), int(c.b * f + (1 - f) * 4)};
}

TEST(LoadingScreen, PictureLayoutBackgroundBarAndDotAtBothSizes) {
  const Art art = UniformArt(64, 48, 200, 150, 100);  // red 100, green 150, blue 200
  const Rgb colour{100, 150, 200};
  for (uint32_t height : {360u, 720u}) {
    const uint32_t width = height * 16 / 9;
    SCOPED_TRACE(height);
    const float s = height / 720.0f;
    const LoadingBar bar = PictureLoadingBarAt(s);
    EXPECT_EQ(bar.x0, P(390 * s));
    EXPECT_EQ(bar.x1, P(890 * s));
    EXPECT_EQ(bar.yTop, P(640 * s));
    EXPECT_EQ(bar.yBottom, P(652 * s));
    const int highlight = P(3 * s);
    const int plain = bar.yTop + highlight;  // the first row below the highlight

    const Screen empty = DrawOver(width, height, &art.picture, false, L"BUILDING PIPELINES", 0, 0);
    // The darkened picture where no text lies: the centre (not darkened), the corners (darkest),
    // the left edge half way down, and the bottom rows.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{
             {int(width / 2), int(height / 2)}, {0, 0}, {int(width) - 1, 0},
             {0, int(height) - 1}, {int(width) - 1, int(height) - 1}, {3, int(height / 2)},
             {int(width / 2), int(height) - 2}, {int(width / 4), int(height * 0.66)}}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      ExpectNear(empty.At(x, y), Darkened(width, height, x, y, colour));
    }
    EXPECT_EQ(empty.At(width / 2, height / 2), colour);

    // No total: the frame, and the track blended 28 % toward gold, with no fill.
    EXPECT_EQ(empty.At(bar.x0 - 1, plain), (Rgb{120, 70, 40}));
    EXPECT_EQ(empty.At(bar.x0 - bar.frame, plain), (Rgb{120, 70, 40}));
    EXPECT_EQ(empty.At(bar.x1 + bar.frame - 1, plain), (Rgb{120, 70, 40}));
    EXPECT_EQ(empty.At(bar.x0, bar.yTop - bar.frame), (Rgb{120, 70, 40}));
    EXPECT_EQ(empty.At(bar.x0, bar.yBottom + bar.frame - 1), (Rgb{120, 70, 40}));
    ExpectNear(empty.At(bar.x0 - bar.frame - 1, plain),
               Darkened(width, height, bar.x0 - bar.frame - 1, plain, colour));
    for (int x : {bar.x0, (bar.x0 + bar.x1) / 2, bar.x1 - 1})
      for (int y : {bar.yTop, bar.yBottom - 1}) EXPECT_EQ(empty.At(x, y), (Rgb{85, 55, 32}));

    // 3 of 4: amber from the left with the highlight over the top rows, the plain track after.
    const Screen part = DrawOver(width, height, &art.picture, false, L"COMPILING SHADERS", 3, 4);
    const int filled = static_cast<int>(0.75f * (bar.x1 - bar.x0));
    EXPECT_EQ(part.At(bar.x0, plain), (Rgb{214, 146, 82}));
    EXPECT_EQ(part.At(bar.x0, bar.yTop), (Rgb{228, 177, 123}));
    EXPECT_EQ(part.At(bar.x0, bar.yTop + highlight - 1), (Rgb{228, 177, 123}));
    EXPECT_EQ(part.At(bar.x0 + filled, plain), (Rgb{28, 8, 8}));
    EXPECT_EQ(part.At(bar.x1 - 1, bar.yTop), (Rgb{28, 8, 8}));
    EXPECT_NE(part.At(bar.x0 + filled - 1, plain), (Rgb{28, 8, 8}));
    const Screen over = DrawOver(width, height, &art.picture, false, L"COMPILING SHADERS", 5, 4);
    const Rgb last = over.At(bar.x1 - 1, plain);  // t just under 1: light gold
    EXPECT_NEAR(last.r, 246, 1);
    EXPECT_NEAR(last.g, 199, 1);
    EXPECT_NEAR(last.b, 139, 1);

    // The brand line's dot in its own red, in the brand line's band at the left.
    int count = 0;
    double sx = 0, sy = 0;
    for (int y = 0; y < static_cast<int>(80 * s); ++y)
      for (int x = 0; x < static_cast<int>(width / 2); ++x)
        if (empty.At(x, y) == (Rgb{226, 36, 48})) {
          ++count;
          sx += x;
          sy += y;
        }
    ASSERT_GT(count, 0);
    EXPECT_GT(sx / count, 40 * s);
    EXPECT_GT(sy / count, 28 * s);
    // No game title over the picture: its band stays the darkened picture.
    for (int x : {int(width / 2) - int(40 * s), int(width / 2), int(width / 2) + int(40 * s)})
      ExpectNear(empty.At(x, P(190 * s)), Darkened(width, height, x, P(190 * s), colour));
  }
}

TEST(LoadingScreen, MusicCaptionOnlyWhileTheMusicPlays) {
  const Art art = UniformArt(8, 8, 30, 60, 90);
  const Screen quiet = DrawOver(1280, 720, &art.picture, false, L"COMPILING SHADERS", 1, 2);
  const Screen playing = DrawOver(1280, 720, &art.picture, true, L"COMPILING SHADERS", 1, 2);
  int changed = 0, changedOutside = 0;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x)
      if (!(quiet.At(x, y) == playing.At(x, y))) {
        const bool inBand = x >= 640 && x < 1240 && y >= 34 && y < 34 + 30;
        ++(inBand ? changed : changedOutside);
      }
  EXPECT_GT(changed, 20);
  EXPECT_EQ(changedOutside, 0);
}

TEST(LoadingScreen, PictureIsScaledBilinearlyAndKeptPerSize) {
  // 2 x 2: black, white / white, black. At the screen's centre no darkening applies.
  std::vector<uint8_t> bytes = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
  const BootPicture checker{bytes.data(), 2, 2};
  const Screen screen = DrawOver(1280, 720, &checker, false, nullptr, 0, 0);
  const auto expected = [](int x, int y, int W, int H) {
    const double sx = std::clamp((x + 0.5) * 2 / W - 0.5, 0.0, 1.0);
    const double sy = std::clamp((y + 0.5) * 2 / H - 0.5, 0.0, 1.0);
    const double v = 255 * ((1 - sx) * sy + sx * (1 - sy));
    return int(v + 0.5);
  };
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{640, 360}, {600, 330}, {700, 380}}) {
    const Rgb got = screen.At(x, y);
    EXPECT_NEAR(got.r, expected(x, y, 1280, 720), 1) << x << "," << y;
    EXPECT_EQ(got.r, got.g);
    EXPECT_EQ(got.g, got.b);
  }
  // The same size again uses the kept picture: the same pixels. Another size rebuilds it.
  EXPECT_EQ(DrawOver(1280, 720, &checker, false, nullptr, 0, 0).picture, screen.picture);
  const Screen small = DrawOver(640, 360, &checker, false, nullptr, 0, 0);
  EXPECT_NEAR(small.At(320, 180).r, expected(320, 180, 640, 360), 1);
  for (uint32_t pixel : small.picture) ASSERT_EQ(pixel >> 24, 0xFFu);
  // A picture without pixels is no picture: the vignette.
  const BootPicture none{nullptr, 2, 2};
  const Screen plain = DrawOver(640, 360, &none, false, nullptr, 0, 0);
  EXPECT_EQ(plain.At(0, 359), (Rgb{5, 22, 74}));
}

}  // namespace

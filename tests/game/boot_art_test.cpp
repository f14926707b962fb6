// The boot picture: the frame taken from a stream of samples (a fake reader: the time it waits
// for, short and unlockable samples, bottom-up rows, the read limit), the NV12 and YUY2 frames
// converted to BGRX, and the real movie the build makes with ffmpeg, decoded and shown as the
// loading screen's background.
#include "game/boot_art.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "game/game_location.h"
#include "game/loading_screen.h"

namespace {

using namespace quab2gpu;

struct FakeSample {
  int64_t time;
  std::vector<uint8_t> bytes;
  bool lockable = true;
};

class FakeFrames final : public BootFrameReader {
 public:
  explicit FakeFrames(std::vector<FakeSample> samples) : samples_(std::move(samples)) {}
  bool Next(int64_t* time) override {
    if (next_ >= samples_.size()) return false;
    current_ = next_++;
    *time = samples_[current_].time;
    return true;
  }
  bool Bytes(const uint8_t** bytes, size_t* length) override {
    ++locks;
    const FakeSample& s = samples_[current_];
    if (!s.lockable) return false;
    *bytes = s.bytes.data();
    *length = s.bytes.size();
    return true;
  }
  uint32_t BufferPitch() override { return bufferPitch; }
  size_t reads() const { return next_; }
  uint32_t bufferPitch = 0;
  int locks = 0;

 private:
  std::vector<FakeSample> samples_;
  size_t next_ = 0;
  size_t current_ = 0;
};

// A 3 x 2 frame with a pitch of `pitch` bytes: pixel (x, y) is {x, y, 10 + tag, 0}, padding 0xEE.
std::vector<uint8_t> Frame(uint32_t pitch, uint8_t tag) {
  std::vector<uint8_t> bytes(size_t{pitch} * 2, 0xEE);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      uint8_t* p = bytes.data() + y * pitch + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(10 + tag);
      p[3] = 0;
    }
  return bytes;
}

TEST(BootArt, PitchFromTheDefaultStride) {
  struct Case {
    bool hasStride;
    int32_t stride;
    uint32_t bytes;
    bool bottomUp;
  };
  for (const Case& c : {Case{false, 0, 12, false}, Case{true, 0, 12, false},
                        Case{true, 16, 16, false}, Case{true, -16, 16, true},
                        Case{true, INT32_MIN, 0x80000000u, true}}) {
    const BootFramePitch pitch = PitchFromStride(c.hasStride, c.stride, 3);
    EXPECT_EQ(pitch.bytes, c.bytes) << c.stride;
    EXPECT_EQ(pitch.bottomUp, c.bottomUp) << c.stride;
  }
}

TEST(BootArt, TakesTheFirstWholeFrameFromFifteenNinetyEight) {
  FakeFrames frames({
      {0, Frame(16, 1)},
      {159799999, Frame(16, 2)},                // just before 15.98 s
      {159800000, Frame(16, 3), false},          // cannot be locked
      {159900000, std::vector<uint8_t>(31, 0)},  // shorter than pitch x height
      {160000000, Frame(16, 5)},
      {160100000, Frame(16, 6)},
  });
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(TakeBootFrame(frames, 3, 2, {16, false}, &pixels));
  EXPECT_EQ(frames.reads(), 5u);  // no sample after the one taken
  EXPECT_EQ(frames.locks, 3);     // samples before 15.98 s are not locked
  ASSERT_EQ(pixels.size(), 24u);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      const uint8_t* p = pixels.data() + (y * 3 + x) * 4;
      EXPECT_EQ(p[0], x);
      EXPECT_EQ(p[1], y);
      EXPECT_EQ(p[2], 15);
      EXPECT_EQ(p[3], 255);  // alpha set, padding dropped
    }
}

TEST(BootArt, BottomUpRowsComeOutTopRowFirst) {
  FakeFrames frames({{170000000, Frame(12, 0)}});
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(TakeBootFrame(frames, 3, 2, {12, true}, &pixels));
  EXPECT_EQ(pixels[1], 1);       // the first output row is the buffer's last
  EXPECT_EQ(pixels[12 + 1], 0);  // and the second its first
}

TEST(BootArt, NoFrameWhenNoneComesOrTheSizeCannotBeOne) {
  std::vector<uint8_t> pixels = {42};
  {
    FakeFrames frames({{0, Frame(12, 0)}, {100000000, Frame(12, 0)}});  // a movie under 16 s
    EXPECT_FALSE(TakeBootFrame(frames, 3, 2, {12, false}, &pixels));
  }
  {
    // 600 reads, all before the time: the 601st sample is never reached.
    std::vector<FakeSample> early(600, FakeSample{0, Frame(12, 0)});
    early.push_back({160000000, Frame(12, 0)});
    FakeFrames frames(early);
    EXPECT_FALSE(TakeBootFrame(frames, 3, 2, {12, false}, &pixels));
    EXPECT_EQ(frames.reads(), 600u);
  }
  struct Size {
    uint32_t width, height, pitch;
  };
  for (const Size& s : {Size{0, 2, 12}, Size{3, 0, 12}, Size{3, 2, 11}, Size{16385, 2, 65540},
                        Size{3, 16385, 12}}) {
    FakeFrames frames({{160000000, std::vector<uint8_t>(size_t{s.pitch} * 4, 0)}});
    EXPECT_FALSE(TakeBootFrame(frames, s.width, s.height, {s.pitch, false}, &pixels))
        << s.width << "x" << s.height << " pitch " << s.pitch;
  }
  EXPECT_EQ(pixels, std::vector<uint8_t>{42});
}

struct Bgr {
  int b, g, r;
};

// BT.601 limited range in integers: black and white at 16 and 235 (and clamped beyond), the
// primaries, and chroma at its extremes clamped.
struct YuvCase {
  uint8_t y, u, v;
  Bgr out;
};
constexpr YuvCase kYuvCases[] = {
    {16, 128, 128, {0, 0, 0}},      {235, 128, 128, {255, 255, 255}},
    {0, 128, 128, {0, 0, 0}},       {255, 128, 128, {255, 255, 255}},
    {126, 128, 128, {128, 128, 128}}, {81, 90, 240, {0, 0, 255}},
    {145, 54, 34, {1, 255, 0}},     {41, 240, 110, {255, 0, 0}},
    {235, 255, 255, {255, 102, 255}}, {16, 0, 0, {0, 154, 0}},
    {255, 0, 255, {20, 225, 255}},  {0, 255, 0, {237, 36, 0}},
};

void ExpectPixel(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x, uint32_t y,
                 Bgr want) {
  const uint8_t* p = pixels.data() + (size_t{y} * width + x) * 4;
  EXPECT_EQ(p[0], want.b) << x << "," << y;
  EXPECT_EQ(p[1], want.g) << x << "," << y;
  EXPECT_EQ(p[2], want.r) << x << "," << y;
  EXPECT_EQ(p[3], 255) << x << "," << y;
}

TEST(BootArt, ConvertsKnownYuvValues) {
  for (const YuvCase& c : kYuvCases) {
    SCOPED_TRACE(testing::Message() << int{c.y} << " " << int{c.u} << " " << int{c.v});
    // 2 x 2 NV12: four luma bytes, one U, V pair.
    const std::vector<uint8_t> nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ConvertYuvFrame(BootFrameFormat::kNv12, nv12.data(), nv12.size(), 2, 2, 2,
                                &pixels));
    ASSERT_EQ(pixels.size(), 16u);
    for (uint32_t i = 0; i < 4; ++i) ExpectPixel(pixels, 2, i % 2, i / 2, c.out);
    // 2 x 1 YUY2: Y0, U, Y1, V.
    const std::vector<uint8_t> yuy2 = {c.y, c.u, c.y, c.v};
    ASSERT_TRUE(ConvertYuvFrame(BootFrameFormat::kYuy2, yuy2.data(), yuy2.size(), 2, 1, 4,
                                &pixels));
    ASSERT_EQ(pixels.size(), 8u);
    ExpectPixel(pixels, 2, 0, 0, c.out);
    ExpectPixel(pixels, 2, 1, 0, c.out);
  }
}

// A 3 x 3 NV12 frame of luma 41 with a padded pitch of 8: the 2 x 2 chroma blocks grey, blue /
// red, blue, so the odd last column and row take the blocks of their own.
std::vector<uint8_t> OddNv12(uint32_t lumaRows) {
  std::vector<uint8_t> bytes(size_t{8} * (lumaRows + 2), 0xEE);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x) bytes[y * 8 + x] = 41;
  const uint8_t chroma[2][4] = {{128, 128, 240, 110}, {90, 240, 240, 110}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t i = 0; i < 4; ++i) bytes[(lumaRows + y) * 8 + i] = chroma[y][i];
  return bytes;
}

void ExpectOddNv12(const std::vector<uint8_t>& pixels) {
  ASSERT_EQ(pixels.size(), 36u);
  const Bgr grey{29, 29, 29}, blue{255, 0, 0}, red{0, 0, 208};
  const Bgr want[3][3] = {{grey, grey, blue}, {grey, grey, blue}, {red, red, blue}};
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x) ExpectPixel(pixels, 3, x, y, want[y][x]);
}

TEST(BootArt, Nv12OfOddSizeFindsItsChromaPlane) {
  // The chroma plane right after three luma rows, or at the even row 4; the pitch given or
  // found from a length without padding at the end.
  struct Case {
    uint32_t lumaRows;
    uint32_t pitch;
    size_t length;
  };
  for (const Case& c : {Case{3, 8, 40}, Case{4, 8, 48}, Case{3, 8, 36}, Case{3, 0, 40},
                        Case{4, 0, 48}}) {
    SCOPED_TRACE(testing::Message() << c.lumaRows << " rows, pitch " << c.pitch << ", "
                                    << c.length << " bytes");
    const std::vector<uint8_t> frame = OddNv12(c.lumaRows);
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ConvertYuvFrame(BootFrameFormat::kNv12, frame.data(), c.length, 3, 3, c.pitch,
                                &pixels));
    ExpectOddNv12(pixels);
  }
}

TEST(BootArt, Yuy2OfOddWidthKeepsItsLastPair) {
  // 3 x 2 with a pitch of 10: pairs (Y0 U Y1 V); the third pixel of a row is the last pair's Y0.
  std::vector<uint8_t> frame(20, 0xEE);
  const uint8_t rows[2][8] = {{16, 128, 235, 128, 81, 90, 0, 240},
                              {41, 240, 41, 110, 126, 128, 255, 128}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t i = 0; i < 8; ++i) frame[y * 10 + i] = rows[y][i];
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(ConvertYuvFrame(BootFrameFormat::kYuy2, frame.data(), 18, 3, 2, 10, &pixels));
  ASSERT_EQ(pixels.size(), 24u);
  const Bgr want[2][3] = {{{0, 0, 0}, {255, 255, 255}, {0, 0, 255}},
                          {{255, 0, 0}, {255, 0, 0}, {128, 128, 128}}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) ExpectPixel(pixels, 3, x, y, want[y][x]);
}

TEST(BootArt, YuvFramesThatCannotBeReadAreRefused) {
  const std::vector<uint8_t> bytes(64, 128);
  struct Case {
    const char* what;
    BootFrameFormat format;
    uint32_t width, height, pitch;
    size_t length;
  };
  for (const Case& c : {
           Case{"NV12 one byte short", BootFrameFormat::kNv12, 3, 3, 8, 35},
           Case{"NV12 no chroma", BootFrameFormat::kNv12, 4, 4, 4, 16},
           Case{"NV12 pitch below the chroma row", BootFrameFormat::kNv12, 3, 2, 3, 64},
           Case{"YUY2 one byte short", BootFrameFormat::kYuy2, 3, 2, 10, 17},
           Case{"YUY2 pitch below the row", BootFrameFormat::kYuy2, 3, 2, 7, 64},
           Case{"no width", BootFrameFormat::kNv12, 0, 2, 4, 64},
           Case{"no height", BootFrameFormat::kYuy2, 2, 0, 4, 64},
           Case{"too wide", BootFrameFormat::kYuy2, 16385, 1, 0, 64},
           Case{"too high", BootFrameFormat::kNv12, 2, 16385, 2, 64},
           Case{"RGB32 is no YUV", BootFrameFormat::kRgb32, 2, 2, 8, 64},
           Case{"nothing", BootFrameFormat::kNv12, 2, 2, 2, 0},
       }) {
    std::vector<uint8_t> pixels = {42};
    EXPECT_FALSE(ConvertYuvFrame(c.format, bytes.data(), c.length, c.width, c.height, c.pitch,
                                 &pixels))
        << c.what;
    EXPECT_EQ(pixels, std::vector<uint8_t>{42}) << c.what;
  }
  std::vector<uint8_t> pixels;
  EXPECT_FALSE(ConvertYuvFrame(BootFrameFormat::kNv12, nullptr, 64, 2, 2, 2, &pixels));
}

TEST(BootArt, TakesAYuvFrameWithTheBuffersOwnPitch) {
  // The stream says a pitch of 4; the buffer's own is 8, so a frame read with 4 would be the
  // padding's colour. A short sample before it is passed over.
  const std::vector<uint8_t> padded = OddNv12(3);
  FakeFrames frames({{160000000, std::vector<uint8_t>(10, 41)}, {160100000, padded}});
  frames.bufferPitch = 8;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(TakeBootFrame(frames, 3, 3, {4, false}, &pixels, BootFrameFormat::kNv12));
  EXPECT_EQ(frames.reads(), 2u);
  ExpectOddNv12(pixels);
}

TEST(BootArt, ExportRefusesNullArguments) {
  uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
  int32_t width = 7;
  EXPECT_FALSE(tq5_movra_boot_art(&pixels, &width, nullptr));
  EXPECT_FALSE(tq5_movra_boot_art(nullptr, &width, &width));
  EXPECT_EQ(pixels, reinterpret_cast<uint8_t*>(1));
  EXPECT_EQ(width, 7);
}

// The sample movie beside the test: 64 x 48 at 5 frames a second, 18 s, dark blue until 16 s and
// from then on four quadrants (red, green / blue, white). Where the reader gives no RGB32 (Wine)
// the frame comes through the NV12 conversion.
std::vector<uint8_t> DecodeSample(uint32_t* width, uint32_t* height) {
  const std::filesystem::path movie = ExecutableFolder() / L"boot_movie_sample.wmv";
  std::vector<uint8_t> pixels;
  if (std::filesystem::exists(movie)) DecodeMovieFrame(movie, &pixels, width, height);
  return pixels;
}

TEST(BootArt, DecodesTheSampleMovie) {
  if (!std::filesystem::exists(ExecutableFolder() / L"boot_movie_sample.wmv")) {
    GTEST_SKIP() << "no sample movie (ffmpeg missing)";
  }
  uint32_t width = 0, height = 0;
  const std::vector<uint8_t> pixels = DecodeSample(&width, &height);
  ASSERT_FALSE(pixels.empty()) << "no frame decoded";
  ASSERT_EQ(width, 64u);
  ASSERT_EQ(height, 48u);
  ASSERT_EQ(pixels.size(), size_t{64} * 48 * 4);
  struct Spot {
    uint32_t x, y;
    int b, g, r;
  };
  for (const Spot& s : {Spot{16, 12, 0, 0, 255}, Spot{48, 12, 0, 255, 0}, Spot{16, 36, 255, 0, 0},
                        Spot{48, 36, 255, 255, 255}}) {
    const uint8_t* p = pixels.data() + (size_t{s.y} * width + s.x) * 4;
    EXPECT_NEAR(p[0], s.b, 40) << s.x << "," << s.y;
    EXPECT_NEAR(p[1], s.g, 40) << s.x << "," << s.y;
    EXPECT_NEAR(p[2], s.r, 40) << s.x << "," << s.y;
    EXPECT_EQ(p[3], 255);
  }
}

// The loading screen over the movie's picture: its quadrants' colours show through the
// darkening where the vignette layout would be blue.
TEST(BootArt, LoadingScreenShowsTheSampleMoviesPicture) {
  if (!std::filesystem::exists(ExecutableFolder() / L"boot_movie_sample.wmv")) {
    GTEST_SKIP() << "no sample movie (ffmpeg missing)";
  }
  uint32_t width = 0, height = 0;
  const std::vector<uint8_t> art = DecodeSample(&width, &height);
  ASSERT_FALSE(art.empty()) << "no frame decoded";
  const BootPicture picture{art.data(), static_cast<int32_t>(width),
                            static_cast<int32_t>(height)};
  std::vector<uint32_t> screen;
  ASSERT_TRUE(PaintLoadingScreenOver(L"PREPARING THE GAME", 1, 4, 640, 360, &picture, false,
                                     &screen));
  ASSERT_EQ(screen.size(), size_t{640} * 360);
  // Spots inside each quadrant, clear of the text and the bar.
  struct Spot {
    uint32_t x, y;
    int channel;  // the one that leads: 0 blue, 1 green, 2 red; -1 all high (white)
  };
  for (const Spot& s : {Spot{200, 100, 2}, Spot{440, 100, 1}, Spot{200, 240, 0},
                        Spot{440, 240, -1}}) {
    // The screen's pixels are red, green, blue, alpha bytes.
    const uint32_t pixel = screen[size_t{s.y} * 640 + s.x];
    const int bgr[3] = {static_cast<int>((pixel >> 16) & 0xFF),
                        static_cast<int>((pixel >> 8) & 0xFF), static_cast<int>(pixel & 0xFF)};
    SCOPED_TRACE(testing::Message() << s.x << "," << s.y << ": " << bgr[0] << " " << bgr[1]
                                    << " " << bgr[2]);
    if (s.channel < 0) {
      for (int c : bgr) EXPECT_GT(c, 120);
    } else {
      for (int c = 0; c < 3; ++c) {
        if (c != s.channel) EXPECT_GT(bgr[s.channel], bgr[c] + 80);
      }
    }
  }
}

}  // namespace

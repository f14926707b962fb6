// The boot picture: the frame taken from a stream of samples (a fake reader: the time it waits
// for, short and unlockable samples, bottom-up rows, the read limit) and, where Media Foundation
// decodes here, the real movie the build makes with ffmpeg.
#include "game/boot_art.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "game/game_location.h"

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
  size_t reads() const { return next_; }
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

TEST(BootArt, ExportRefusesNullArguments) {
  uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
  int32_t width = 7;
  EXPECT_FALSE(tq5_movra_boot_art(&pixels, &width, nullptr));
  EXPECT_FALSE(tq5_movra_boot_art(nullptr, &width, &width));
  EXPECT_EQ(pixels, reinterpret_cast<uint8_t*>(1));
  EXPECT_EQ(width, 7);
}

// The sample movie beside the test: 64 x 48 at 5 frames a second, 18 s, dark blue until 16 s and
// from then on four quadrants (red, green / blue, white).
TEST(BootArt, DecodesTheSampleMovie) {
  const std::filesystem::path movie = ExecutableFolder() / L"boot_movie_sample.wmv";
  if (!std::filesystem::exists(movie)) GTEST_SKIP() << "no sample movie (ffmpeg missing)";
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  if (!DecodeMovieFrame(movie, &pixels, &width, &height)) {
    if (std::getenv("MOVRA_REQUIRE_MOVIE_DECODE") != nullptr) FAIL() << "no frame decoded";
    GTEST_SKIP() << "Media Foundation decodes no frame of the sample movie here";
  }
  ASSERT_EQ(width, 64u);
  ASSERT_EQ(height, 48u);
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

}  // namespace

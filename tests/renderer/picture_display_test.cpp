#include "renderer/picture_display.h"

#include <gtest/gtest.h>

#include <vector>

namespace quab2gpu {
namespace {

// Every pixel names its own column and row, so an output pixel tells where it came from.
std::vector<uint32_t> CoordinatePicture(uint32_t width, uint32_t height) {
  std::vector<uint32_t> picture(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) picture[size_t{y} * width + x] = x << 16 | y;
  return picture;
}

struct Fitted {
  uint32_t width, height, pitch;
  std::vector<uint8_t> bytes;
  uint32_t At(uint32_t x, uint32_t y) const {
    return reinterpret_cast<const uint32_t*>(bytes.data() + size_t{pitch} * y)[x];
  }
  uint32_t Column(uint32_t x, uint32_t y) const { return At(x, y) >> 16; }
  uint32_t Row(uint32_t x, uint32_t y) const { return At(x, y) & 0xFFFF; }
};

Fitted Fit(uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight) {
  std::vector<uint32_t> picture = CoordinatePicture(width, height);
  Fitted fitted{outWidth, outHeight, (outWidth * 4 + 255) / 256 * 256, {}};
  fitted.bytes.assign(size_t{fitted.pitch} * outHeight, 0xEE);
  FitPicture(picture.data(), width, height, fitted.bytes.data(), outWidth, outHeight,
             fitted.pitch);
  return fitted;
}

TEST(FitPicture, WideOutputsTakeTheFullWidthWithoutMargins) {
  const struct {
    uint32_t outWidth, outHeight;
  } cases[] = {{1920, 1080}, {1920, 1200}, {1440, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outWidth << "x" << c.outHeight);
    Fitted fitted = Fit(1280, 720, c.outWidth, c.outHeight);
    EXPECT_EQ(fitted.Column(0, 0), 0u);
    EXPECT_EQ(fitted.Column(c.outWidth - 1, 0), 1279u);
    EXPECT_EQ(fitted.Row(0, c.outHeight - 1), 719u);
    // Columns step through the picture at its own rate: x * 1280 / width.
    for (uint32_t x : {1u, 2u, 3u, 700u, c.outWidth / 2})
      EXPECT_EQ(fitted.Column(x, 5), uint64_t{x} * 1280 / c.outWidth) << x;
    for (uint32_t y : {1u, 2u, 3u, 541u})
      EXPECT_EQ(fitted.Row(9, y), uint64_t{y} * 720 / c.outHeight) << y;
  }
}

TEST(FitPicture, NarrowPicturesKeepTheirShapeBetweenEdgeFilledMargins) {
  // 1280 x 1024 on 1920 x 1080: 1350 columns wide, 285 columns of margin on each side.
  Fitted fitted = Fit(1280, 1024, 1920, 1080);
  for (uint32_t x : {0u, 100u, 284u, 285u}) EXPECT_EQ(fitted.Column(x, 40), 0u) << x;
  EXPECT_EQ(fitted.Column(286, 40), 1280u / 1350);
  EXPECT_EQ(fitted.Column(285 + 675, 40), 675u * 1280 / 1350);
  for (uint32_t x : {1634u, 1635u, 1800u, 1919u}) EXPECT_EQ(fitted.Column(x, 40), 1279u) << x;
  EXPECT_EQ(fitted.Row(0, 1079), 1079u * 1024 / 1080);
}

TEST(FitPicture, RowPaddingIsLeftAloneAndEmptySizesWriteNothing) {
  Fitted fitted = Fit(4, 2, 3, 2);  // 12 bytes of pixels in a 256-byte row
  EXPECT_EQ(fitted.bytes[12], 0xEE);
  EXPECT_EQ(fitted.bytes[255], 0xEE);
  for (const auto& sizes : {std::vector<uint32_t>{0, 720, 1920, 1080},
                            std::vector<uint32_t>{1280, 720, 0, 1080},
                            std::vector<uint32_t>{1280, 720, 1920, 0}}) {
    std::vector<uint32_t> picture(16, 7);
    std::vector<uint8_t> out(64, 0xEE);
    FitPicture(picture.data(), sizes[0], sizes[1], out.data(), sizes[2], sizes[3], 16);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  }
  // A picture far wider than tall on a flat output: one fitted column, the rest margins.
  Fitted flat = Fit(1, 4000, 5, 1);
  for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(flat.Column(x, 0), 0u);
}

TEST(LoadingPictureSize, StartsAt1280By720AndKeepsTheLastStored) {
  uint32_t width = 0, height = 0;
  LoadingPictureSize(&width, &height);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
  SetLoadingPictureSize(1920, 1080);
  LoadingPictureSize(&width, &height);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(height, 1080u);
}

}  // namespace
}  // namespace quab2gpu

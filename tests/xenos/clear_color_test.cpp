#include "xenos/clear_color.h"

#include <gtest/gtest.h>

#include <vector>

namespace quab2gpu {
namespace {

struct ClearCase {
  uint32_t format;
  uint32_t lo;
  uint32_t hi;
  float rgba[4];
};

TEST(DecodeClearColor, DecodesEachSurfaceFormatsLayout) {
  const float fixed = 32.0f / 32767.0f;
  const std::vector<ClearCase> cases = {
      // Four 8-bit unorm channels: 8_8_8_8, its gamma form and every format without a layout.
      {0, 0, 0xFF00FF80, {128 / 255.0f, 1, 0, 1}},
      {1, 0x12345678, 0xFF00FF80, {128 / 255.0f, 1, 0, 1}},
      {8, 0, 0x00FF0033, {0x33 / 255.0f, 0, 1, 0}},
      {13, 0, 0x80402010, {0x10 / 255.0f, 0x20 / 255.0f, 0x40 / 255.0f, 0x80 / 255.0f}},
      // 2_10_10_10 unorm.
      {2, 0, 0xC00FFDFF, {511 / 1023.0f, 1, 0, 1}},
      {10, 0xFFFFFFFF, 0x7FF00000, {0, 0, 1, 1 / 3.0f}},
      // 2_10_10_10 with 7e3 floats: 0x200 is exponent 4, mantissa 0; 0x3FF the largest value,
      // 0x001 the smallest denormal, 0x180 one.
      {3, 0, 0x00000200, {2, 0, 0, 0}},
      {12, 0, 0x980007FF, {31.875f, 1 / 512.0f, 1, 2 / 3.0f}},
      // Two and four 16-bit signed fixed-point channels in -32..32.
      {4, 0xFFFFFFFF, 0x80017FFF, {32, -32, 0, 1}},
      {5, 0xC0014000, 0x00017FFF, {16384 * fixed, -16383 * fixed, 32, fixed}},
      // Two and four halves; exponent 31 is a number, not an infinity or NaN.
      {6, 0xFFFFFFFF, 0xC0003C00, {1, -2, 0, 1}},
      {7, 0x7C000001, 0x7FFF3555, {0x1p-24f, 65536, 0.333251953125f, 131008}},
      {7, 0x80000400, 0x7C018000, {0x1p-14f, -0.0f, -0.0f, 65536 * (1 + 1 / 1024.0f)}},
      // One and two 32-bit floats.
      {14, 0x12345678, 0x3F800000, {1, 0, 0, 1}},
      {15, 0x40490FDB, 0xBF000000, {3.14159274f, -0.5f, 0, 1}},
  };
  for (const ClearCase& c : cases) {
    float rgba[4] = {-7, -7, -7, -7};
    DecodeClearColor(c.format, c.lo, c.hi, rgba);
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(rgba[i], c.rgba[i]) << "format " << c.format << " channel " << i;
    }
  }
}

}  // namespace
}  // namespace quab2gpu

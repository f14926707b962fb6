/*
 * Holds the colour packer, its size queries, the endian swizzle and the half decoder to expected
 * values written out here. PackedLog2 is a second table of the packable formats that
 * FormatBytesLog2 must agree with, and DestinationBytesPerPixel must agree with FormatBytesLog2 in
 * turn. The PackColor tests pass a 16-byte buffer and compare raw bytes, so field layout, rounding
 * and the bytes past a small pixel all count. Bits and FromBits carry exact bit patterns where
 * float literals or == would not do.
 */
#include "xenos/color_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace quab2gpu {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Builds inputs that are awkward to write as literals, such as a NaN with a chosen mantissa or the
// float just below 2^-14. Copying the bytes keeps clear of the aliasing rules that a pointer cast
// would break.
float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Log2 of the bytes per pixel the packer writes; -1 for formats it does not pack.
int PackedLog2(uint32_t format) {
  // A format added to the packer or dropped from it must be changed here too. The results are
  // exponents, so 3 means 8 bytes and 4 means 16.
  switch (format) {
    case 2:
    case 8:
    case 9:
      return 0;
    case 3:
    case 4:
    case 5:
    case 10:
    case 15:
    case 24:
    case 30:
      return 1;
    case 6:
    case 7:
    case 14:
    case 16:
    case 17:
    case 25:
    case 31:
    case 36:
      return 2;
    case 26:
    case 32:
    case 37:
      return 3;
    case 38:
      return 4;
    default:
      return -1;
  }
}

TEST(FormatBytesLog2, KnowsExactlyThePackableFormats) {
  for (uint32_t format = 0; format < 80; ++format) {
    // 99 is no valid result, so it shows whether the output was written: a refused format must
    // leave the caller's value alone.
    uint32_t log2 = 99;
    const bool packable = FormatBytesLog2(format, log2);
    const int expected = PackedLog2(format);
    EXPECT_EQ(packable, expected >= 0) << "format " << format;
    EXPECT_EQ(log2, packable ? static_cast<uint32_t>(expected) : 99u) << "format " << format;
  }
}

TEST(DestinationBytesPerPixel, ThePackersSizeElseTheResolvesTable) {
  // The formats of other sizes than 4: the packer's (8 and 9 are 8-bit formats like 2), then 34
  // and 35, which it does not pack.
  const std::vector<std::pair<std::vector<uint32_t>, uint32_t>> sizes = {
      {{2, 8, 9}, 1},
      {{3, 4, 5, 10, 15, 24, 30}, 2},
      {{26, 32, 37, 34}, 8},
      {{38, 35}, 16},
  };
  // Running past 63 checks that larger numbers are not folded back onto the table: 66 must give 4
  // bytes, not the 1 byte of format 2.
  for (uint32_t format = 0; format < 80; ++format) {
    uint32_t expected = 4;
    for (const auto& [formats, bytes] : sizes) {
      for (uint32_t listed : formats) {
        if (listed == format) expected = bytes;
      }
    }
    EXPECT_EQ(DestinationBytesPerPixel(format), expected) << "format " << format;
  }
  EXPECT_EQ(DestinationBytesPerPixel(0xFFFFFFFFu), 4u);
  // Where the packer writes a format, the rule is its size: the write-back, the band search and
  // the baselines all cover the bytes the packer lays down.
  for (uint32_t format = 0; format < 64; ++format) {
    // For example, format 38 reports 4 here and 1 << 4 is the 16 bytes listed above.
    uint32_t log2 = 0;
    if (FormatBytesLog2(format, log2)) {
      EXPECT_EQ(DestinationBytesPerPixel(format), 1u << log2) << "format " << format;
    }
  }
}

// A row may set channels that its format does not store. Format 2 gets 1 in green, blue and alpha
// and still expects the single byte 0x80, so those channels must not leak into the pixel.
struct PackCase {
  uint32_t format;
  float rgba[4];
  uint32_t words[4];  // the pixel as little-endian words, the rest zero
};

// The words fix rounding, clamping and field positions together. In format 7 a blue of 0.5 is
// 511.5 of 1023, rounds to 512 and sits at bit 20, giving 0x20000000; with alpha 3 at bit 30 and
// red 0x3FF that makes 0xE00003FF. In the fixed-point formats NaN and negative values become 0 and
// values above 1 become the maximum.
TEST(PackColor, PacksEveryFormatAsItsWords) {
  const std::vector<PackCase> cases = {
      {2, {0.5f, 1, 1, 1}, {0x80}},
      {8, {0.25f, 0, 0, 0}, {0x40}},
      {9, {2.0f, 0, 0, 0}, {0xFF}},
      {3, {1, 0, 1, 0.5f}, {0xFC1F}},
      {3, {0, 0, 0, 0.49f}, {0x0000}},
      {4, {1, 1, 1, 0}, {0xFFFF}},
      {4, {0, 1, 0, 0}, {0x07E0}},
      {5, {0, 0, 1, 0}, {0xFC00}},
      {5, {1, 1, 0, 0}, {0x03FF}},
      {6, {1, 0.5f, 0, 1}, {0xFF0080FF}},
      {6, {kNaN, -1, 2, 0.5f}, {0x80FF0000}},
      {14, {0, 0.2f, 0.4f, 0.6f}, {0x99663300}},
      {7, {1, 0, 0.5f, 1}, {0xE00003FF}},
      {7, {0, 0, 0, 0.5f}, {0x80000000}},
      {10, {1, 0.5f, 1, 1}, {0x80FF}},
      {15, {1, 0, 0.5f, 0.2f}, {0x380F}},
      {16, {1, 1, 1, 1}, {0xFFFFFFFF}},
      {16, {0, 0, 1, 0}, {0xFFC00000}},
      {17, {1, 0, 0, 0}, {0x000003FF}},
      {17, {0, 0, 1, 0}, {0xFFE00000}},
      {24, {0.5f, 1, 1, 1}, {0x8000}},
      {25, {1, 0.25f, 1, 1}, {0x4000FFFF}},
      {26, {0, 1, 0.5f, 1}, {0xFFFF0000, 0xFFFF8000}},
      {30, {1, 1, 1, 1}, {0x3C00}},
      {31, {-2, 0.5f, 1, 1}, {0x3800C000}},
      {32, {kNaN, 70000.0f, 65519.0f, 0x1p-24f}, {0x7C007E00, 0x00017BFF}},
      {36, {1.5f, 1, 1, 1}, {0x3FC00000}},
      {37, {-0.0f, 3, 1, 1}, {0x80000000, 0x40400000}},
      {38, {1, 2, -1, 0.25f}, {0x3F800000, 0x40000000, 0xBF800000, 0x3E800000}},
  };
  for (const PackCase& c : cases) {
    uint8_t bytes[16];
    // The fill is neither zero nor a likely result, so the comparison of all 16 bytes fails if the
    // packer leaves the bytes after a short pixel unwritten.
    std::memset(bytes, 0xAA, sizeof bytes);
    ASSERT_TRUE(PackColor(c.format, c.rgba, bytes)) << "format " << c.format;
    uint8_t expected[16];
    // Splits each word lowest byte first, whatever the host's byte order: 0xFC1F becomes 1F FC
    // followed by zeroes.
    for (int i = 0; i < 16; ++i)
      expected[i] = static_cast<uint8_t>(c.words[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16),
              std::vector<uint8_t>(expected, expected + 16))
        << "format " << c.format;
  }
}

TEST(PackColor, EightBitsPerChannelLandAsTheirBytes) {
  const float rgba[4] = {1, 0.5f, 0, 1};
  uint8_t bytes[16];
  ASSERT_TRUE(PackColor(6, rgba, bytes));
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0xFF);
}

// A refusal still clears the whole buffer. Formats 34 and 35 belong here although
// DestinationBytesPerPixel gives them a size, so a known size does not mean the format can be
// packed.
TEST(PackColor, RefusesFormatsOutsideTheTableAndLeavesZeroes) {
  const float rgba[4] = {1, 1, 1, 1};
  for (uint32_t format :
       {0u, 1u, 11u, 12u, 13u, 18u, 19u, 23u, 27u, 29u, 33u, 34u, 35u, 39u, 63u, 0xFFFFFFFFu}) {
    uint8_t bytes[16];
    std::memset(bytes, 0xAA, sizeof bytes);
    EXPECT_FALSE(PackColor(format, rgba, bytes)) << "format " << format;
    for (uint8_t byte : bytes) EXPECT_EQ(byte, 0) << "format " << format;
  }
}

// Ties go to the even mantissa at both ends of the range. 65520 lies halfway between 65504 and
// 65536 and becomes infinity, while 65519 stays 0x7BFF. 2^-25 is half the smallest subnormal and
// becomes 0, but three times that becomes 2. The float just below 2^-14 carries out of the
// subnormals into 0x0400. NaNs keep their sign but lose their payload.
TEST(PackColor, HalfFieldsRoundToNearestEven) {
  struct Case {
    float value;
    uint32_t half;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {70000.0f, 0x7C00},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {kNaN, 0x7E00},
      {-kNaN, 0xFE00},
      {FromBits(0x7F800001), 0x7E00},
      {0x1p-14f, 0x0400},
      {0x1p-24f, 0x0001},
      {-0x1p-24f, 0x8001},
      {0x1p-25f, 0x0000},
      {0x3p-25f, 0x0002},
      {0x3FFp-24f, 0x03FF},
      {0x1p-30f, 0x0000},
      {FromBits(0x387FFFFF), 0x0400},
      {1.0f + 0x1p-11f, 0x3C00},  // halfway: stays even
      {1.0f + 0x3p-11f, 0x3C02},  // halfway: up to even
      {1.0f + 0x1p-12f, 0x3C00},
      {-3.0f, 0xC200},
  };
  for (const Case& c : cases) {
    const float rgba[4] = {c.value, 0, 0, 0};
    uint8_t bytes[16];
    ASSERT_TRUE(PackColor(30, rgba, bytes));
    EXPECT_EQ(bytes[0] | bytes[1] << 8, static_cast<int>(c.half))
        << "value bits " << std::hex << Bits(c.value);
  }
}

// Goes through HalfToFloat and back for each of the 65536 patterns. Only NaNs may change, to the
// quiet pattern with their sign: 0x7C01 returns as 0x7E00 and 0xFFFF as 0xFE00.
TEST(PackColor, EveryHalfSurvivesTheRoundTrip) {
  // The counter is wider than a half because a 16-bit one would wrap to 0 and never reach the
  // limit.
  for (uint32_t half = 0; half < 0x10000; ++half) {
    const bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0;
    const float rgba[4] = {HalfToFloat(static_cast<uint16_t>(half)), 0, 0, 0};
    uint8_t bytes[16];
    ASSERT_TRUE(PackColor(30, rgba, bytes));
    const uint32_t packed = bytes[0] | bytes[1] << 8;
    EXPECT_EQ(packed, nan ? (half & 0x8000) | 0x7E00 : half) << std::hex << half;
  }
}

// The swizzle is an exclusive or on the low index bits: modes 1 to 5 flip with 1, 3, 2, 7 and 15,
// and other modes leave the index alone. Index 5 in mode 5 is thus 5 ^ 15 = 10. The indices above
// 32 bits catch a truncated result.
TEST(EndianSwizzle, EachModeMovesBytesInItsUnit) {
  struct Case {
    uint32_t endian;
    uint64_t index;
    uint64_t swizzled;
  };
  const std::vector<Case> cases = {
      {0, 5, 5},
      {1, 5, 4},
      {2, 5, 6},
      {3, 5, 7},
      {4, 5, 2},
      {5, 5, 10},
      {6, 5, 5},
      {7, 5, 5},
      {0xFFFFFFFFu, 5, 5},
      {2, 0x100000000ull, 0x100000003ull},
      {5, 0x1000000005ull, 0x100000000Aull},
      {3, 1, 3},
      {4, 8, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndianSwizzle(c.index, c.endian), c.swizzled)
        << "endian " << c.endian << " index " << c.index;
  }
}

TEST(EndianSwizzle, PlacesAPackedPixelInGuestByteOrder) {
  // 0x11223344 packed as 44 33 22 11; 8 bytes covers the 64- and 128-bit modes' first half.
  struct Case {
    uint32_t endian;
    uint8_t memory[16];
  };
  const std::vector<Case> cases = {
      {0, {0x44, 0x33, 0x22, 0x11}},
      {1, {0x33, 0x44, 0x11, 0x22}},
      {2, {0x11, 0x22, 0x33, 0x44}},
      {3, {0x22, 0x11, 0x44, 0x33}},
      {4, {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}},
      {5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}},
  };
  const uint8_t pixel[4] = {0x44, 0x33, 0x22, 0x11};
  for (const Case& c : cases) {
    uint8_t memory[16] = {};
    // The swizzle picks where a byte is stored, not which one is read. In mode 4 the pixel bytes 0
    // to 3 go to 7, 6, 5 and 4; mode 5 reaches index 15, hence the 16 bytes of memory.
    for (uint64_t i = 0; i < 4; ++i) memory[EndianSwizzle(i, c.endian)] = pixel[i];
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 16),
              std::vector<uint8_t>(c.memory, c.memory + 16))
        << "endian " << c.endian;
  }
}

// Compares bits because NaN is unequal to itself and -0.0 equals 0.0. A half's mantissa moves up
// 13 bits, so 0x7C01 becomes 0x7F802000, and the subnormal 0x0200 is 512 x 2^-24 = 2^-15.
TEST(HalfToFloat, DecodesEveryClassExactly) {
  struct Case {
    uint16_t half;
    uint32_t bits;
  };
  const std::vector<Case> cases = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000},  // zeroes keep their sign
      {0x0001, 0x33800000}, {0x8001, 0xB3800000},  // smallest subnormal, 2^-24
      {0x0200, 0x38000000}, {0x03FF, 0x387FC000},  // subnormals up to 1023 x 2^-24
      {0x0400, 0x38800000},                        // smallest normal, 2^-14
      {0x3C00, 0x3F800000}, {0xC000, 0xC0000000}, {0x3555, 0x3EAAA000},
      {0x7BFF, 0x477FE000},                                              // 65504
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},                        // infinities
      {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000}, {0xFFFF, 0xFFFFE000},  // NaNs keep mantissa
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(HalfToFloat(c.half)), c.bits) << std::hex << c.half;
  }
  EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
}

}  // namespace
}  // namespace quab2gpu

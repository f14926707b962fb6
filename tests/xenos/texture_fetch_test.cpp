// Texture fetch constants from their six words: the fields the drawing code reads, the
// one-dimensional → two-dimensional rule, the format families and the decodable formats.
#include <gtest/gtest.h>

#include <cstdint>

#include "xenos/texture_fetch.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kDimensionBits = 0x3u << 9;

struct Words {
  uint32_t w[6];
};

// A texture constant as the guest driver lays it out: type in word 0, base and format in word 1,
// size in word 2, dimension in word 5; the other bits carry sampling state we must keep.
Words Texture(uint32_t base, uint32_t format, uint32_t size, uint32_t dimension) {
  return Words{{0x80000002u, base | 0x40u | format, size, 0x0A0B0C0D, 0x01020304,
                0xF0000000u | (dimension << 9) | 0x1FF}};
}

uint32_t Size2D(uint32_t width, uint32_t height) { return (width - 1) | ((height - 1) << 13); }

struct FieldCase {
  const char* what;
  Words words;
  uint32_t type, format, base, width, height, dimension;
};

TEST(TextureFetch, FieldsComeFromTheirWordsAndBits) {
  const FieldCase cases[] = {
      {"2D DXT1 1280 × 720", Texture(0x1A2B3000, 18, Size2D(1280, 720), 1), 2, 18, 0x1A2B3000,
       1280, 720, kTexture2D},
      {"largest 2D size", Texture(0xFFFFF000, 6, Size2D(8192, 8192), 1), 2, 6, 0xFFFFF000, 8192,
       8192, kTexture2D},
      {"cube", Texture(0x00100000, 6, Size2D(64, 64), 3), 2, 6, 0x00100000, 64, 64, kTextureCube},
      {"vertex constant", Words{{0x3, 0x12345677, 0x0, 0, 0, 0x400}}, 3, 0x37, 0x12345000, 1, 1,
       kTexture3D},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureFetch fetch = DecodeTextureFetch(c.words.w, false);
    EXPECT_EQ(fetch.ConstantType(), c.type);
    EXPECT_EQ(fetch.Format(), c.format);
    EXPECT_EQ(fetch.BaseAddress(), c.base);
    EXPECT_EQ(fetch.WidthMinusOne() + 1, c.width);
    EXPECT_EQ(fetch.HeightMinusOne() + 1, c.height);
    EXPECT_EQ(fetch.Dimension(), c.dimension);
  }
}

TEST(TextureFetch, OtherThanOneDimensionalTheWordsStayAsTheyAreAndNoMipRangeIsComputed) {
  for (uint32_t dimension : {kTexture2D, kTexture3D, kTextureCube}) {
    SCOPED_TRACE(dimension);
    const Words words = Texture(0x2000, 20, 0xABCDEF12, dimension);
    for (bool keep : {false, true}) {
      const TextureFetch fetch = DecodeTextureFetch(words.w, keep);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(fetch.words[i], words.w[i]) << "word " << i;
      EXPECT_EQ(fetch.mipMin, -1);
      EXPECT_EQ(fetch.mipMax, -1);
    }
  }
}

struct OneDimensionalCase {
  const char* what;
  uint32_t widthMinusOne;  // the 24-bit field of a 1D constant
  uint32_t expectedWidth;
};

TEST(TextureFetch, OneDimensionalBecomesOneRowOfTwoDimensional) {
  const OneDimensionalCase cases[] = {
      {"512 texels", 511, 512},
      {"one texel", 0, 1},
      {"8192 texels, the widest 2D row", 8191, 8192},
      {"a longer row keeps its first 8192 texels", 0x12345, 8192},
  };
  for (const OneDimensionalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // High bits of word 2 above the 1D width must not turn into a height or a layer count.
    const Words words = Texture(0x00340000, 6, 0xFF000000u | c.widthMinusOne, kTexture1D);
    const TextureFetch fetch = DecodeTextureFetch(words.w, false);
    EXPECT_EQ(fetch.Dimension(), kTexture2D);
    EXPECT_EQ(fetch.WidthMinusOne() + 1, c.expectedWidth);
    EXPECT_EQ(fetch.HeightMinusOne(), 0u);
    EXPECT_EQ(fetch.words[2] >> 26, 0u) << "one layer";
    EXPECT_EQ(fetch.words[5] & ~kDimensionBits, words.w[5] & ~kDimensionBits);
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(fetch.words[i], words.w[i]) << "word " << i;
  }
}

TEST(TextureFetch, OneDimensionalStaysWhenKept) {
  const Words words = Texture(0x00340000, 6, 0xFF000000u | 511, kTexture1D);
  const TextureFetch fetch = DecodeTextureFetch(words.w, true);
  EXPECT_EQ(fetch.Dimension(), kTexture1D);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fetch.words[i], words.w[i]) << "word " << i;
}

TEST(TextureFetch, AsSixteenFormatsBelongToTheFamilyOfTheirLayout) {
  const uint32_t families[][2] = {{50, 6}, {51, 18}, {52, 19}, {53, 20}, {54, 7}, {55, 16},
                                  {56, 17}, {49, 49}, {57, 57}, {6, 6}, {0, 0}, {63, 63}};
  for (const auto& [format, family] : families)
    EXPECT_EQ(BaseTextureFormat(format), family) << format;
}

TEST(TextureFetch, DecodableFormatsAreColourLayoutsOnly) {
  // Colour texels and colour or alpha blocks, also in their "as 16_16_16_16" form.
  for (uint32_t format : {2u, 4u, 6u, 7u, 15u, 18u, 19u, 20u, 49u, 50u, 51u, 54u, 56u})
    EXPECT_TRUE(IsDecodableFormat(format)) << format;
  // Depth, YUV, EDRAM, float and integer formats, and values past the 6-bit field.
  for (uint32_t format : {0u, 11u, 13u, 22u, 23u, 26u, 32u, 38u, 57u, 62u, 63u, 64u, 0xFFFFFFFFu})
    EXPECT_FALSE(IsDecodableFormat(format)) << format;
}

}  // namespace
}  // namespace quab2gpu

// The CPU texture decoder: hand-built blocks of each compressed format, the texel formats, the
// endian modes and the swizzle as tables, tiled and linear image fixtures (whole, with partial
// groups, with packed-tail offsets), volumes, the untiling of native formats, and sources that
// end inside the level.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "xenos/texture_decode.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using Texel = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

// Three-bit selectors start at bit 1, so X, Y, Z, W is (0 << 1) | (1 << 4) | (2 << 7) | (3 << 10)
// = 0x10 + 0x100 + 0xC00 = 0xD10, the value Selectors(0, 1, 2, 3) gives.
constexpr uint32_t kIdentity = 0xD10;  // word 3 with selectors X, Y, Z, W

// The fields of a fetch that vary between cases, so a case can name just those it changes. A pitch
// of 0 leaves the row length to follow from the width: the fixtures expect 64 elements for a tiled
// width of 37 and exactly 5 for a linear width of 5.
struct Shape {
  uint32_t pitch = 0;  // 32-texel units
  bool tiled = false;
  uint32_t endian = 0;
  uint32_t word3 = kIdentity;
  uint32_t dimension = kTexture2D;
};

// Packs the words bit by bit, without masking, so the arguments must fit their fields: the pitch
// has bits 22 to 30 below the tiled flag, the format the six bits below the endian mode, and width
// and height are stored minus one in 13 bits. A size of 0 would wrap and fill the neighbouring
// fields.
TextureFetch Fetch(uint32_t format, uint32_t width, uint32_t height, Shape shape = {}) {
  TextureFetch f{};
  f.words[0] = kFetchConstantTexture | (shape.pitch << 22) | (shape.tiled ? 1u << 31 : 0);
  f.words[1] = 0x00100000 | (shape.endian << 6) | format;
  f.words[2] = (width - 1) | ((height - 1) << 13);
  f.words[3] = shape.word3;
  f.words[5] = shape.dimension << 9;
  // A value-initialised fetch would hold 0 here, which reads as a stored tail offset of zero
  // blocks; -1 says that no offset was stored.
  f.packedX = -1;
  return f;
}

// Volumes split word 2 differently: 11 bits of width, 11 of height and 10 of depth, again minus
// one. The 1 × 1 passed to Fetch is a placeholder, since the whole word is replaced afterwards.
TextureFetch Volume(uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                    bool tiled) {
  TextureFetch f = Fetch(format, 1, 1, {.tiled = tiled, .dimension = kTexture3D});
  f.words[2] = (width - 1) | ((height - 1) << 11) | ((depth - 1) << 22);
  return f;
}

// Rows are taken as packed, with no padding between them. A volume's slices are stacked downwards,
// so its tests pass y + z * height as the row. Nothing checks the position; callers assert the
// size of the output first.
Texel At(const Bytes& texels, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = &texels[(size_t{y} * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The tests compare texels as text, so a failure prints the four channels as decimal numbers
// instead of raw bytes.
std::string Show(const Texel& t) {
  return std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + " " +
         std::to_string(t[3]);
}

// Joins consecutive texels with commas. With a count of 4 it covers the top row of a decoded
// block, because a block's 16 texels are written row by row.
std::string Show(const uint8_t* texels, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i)
    text += (i ? ", " : "") + Show(Texel{texels[4 * i], texels[4 * i + 1], texels[4 * i + 2],
                                         texels[4 * i + 3]});
  return text;
}

// ---- blocks ----

// Little-endian block halves as a graphics API stores them.
void Colour(uint8_t* block, uint16_t c0, uint16_t c1, uint32_t indices) {
  block[0] = c0 & 0xFF;
  block[1] = c0 >> 8;
  block[2] = c1 & 0xFF;
  block[3] = c1 >> 8;
  // The bytes are copied as the host holds them, so this relies on a little-endian host. Texel 0
  // then has the lowest two bits of the first index byte.
  std::memcpy(block + 4, &indices, 4);
}

// Builds the half block that DXT5, DXN and DXT5A share: two endpoints, then sixteen 3-bit indices
// in 48 bits with texel 0 lowest. The indices must be below 8, or they would run into the next
// texel's bits.
void Alpha(uint8_t* block, uint8_t a0, uint8_t a1, const std::array<uint8_t, 16>& indices) {
  block[0] = a0;
  block[1] = a1;
  uint64_t field = 0;
  // The widening to 64 bits comes before the shift because texel 15 lands at bit 45, out of reach
  // of a 32-bit value.
  for (int i = 0; i < 16; ++i) field |= uint64_t{indices[i]} << (3 * i);
  for (int i = 0; i < 6; ++i) block[2 + i] = static_cast<uint8_t>(field >> (8 * i));
}

constexpr uint32_t kIndexByColumn = 0xE4E4E4E4;  // texel i has index i % 4
// Counts up and then down, so each of the eight palette entries is used twice and a mistake in the
// order of the texels changes the result. Texel 6 has index 6, texel 8 has index 7.
constexpr std::array<uint8_t, 16> kEightIndices = {0, 1, 2, 3, 4, 5, 6, 7,
                                                   7, 6, 5, 4, 3, 2, 1, 0};

TEST(TextureBlocks, ThreeColourDxt1HasTransparentBlack) {
  uint8_t block[8];
  // Equal endpoints are the edge of the mode choice: four colours need c0 > c1, so c0 == c1
  // already selects three colours, where index 3 is transparent black.
  Colour(block, 0xF800, 0xF800, kIndexByColumn);
  uint8_t out[64];
  DecodeBlock(kFormatDxt1, block, out);
  EXPECT_EQ(Show(out, 4), "255 0 0 255, 255 0 0 255, 255 0 0 255, 0 0 0 0");
  for (int i = 4; i < 16; ++i)
    EXPECT_EQ(Show(out + 4 * i, 1), Show(out + 4 * (i % 4), 1)) << "texel " << i;

  // The six index bytes are zero, so every texel takes the first endpoint, 255. The colour half
  // follows at byte 8.
  uint8_t dxt5[16] = {255, 255};  // opaque alpha half, then the same colour half
  std::memcpy(dxt5 + 8, block, 8);
  DecodeBlock(kFormatDxt5, dxt5, out);
  EXPECT_EQ(Show(out, 4), "255 0 0 255, 255 0 0 255, 255 0 0 255, 255 0 0 255")
      << "no three-colour mode in the colour half of DXT5";
}

TEST(TextureBlocks, ColourHalves) {
  struct Case {
    const char* what;
    uint16_t c0, c1;
    // Permits the three-colour mode, but does not force it: the first case passes true and still
    // expects four colours, because 0xF800 > 0x001F.
    bool threeColour;
    const char* texels;
  };
  // Blends truncate as well: a third of the way from red to blue is 2 * 255 / 3 = 170, and the
  // midpoint of 255 and 0 is 127. In the last case 0x0841 holds red 1, green 2, blue 1, giving 255
  // / 31 = 8 and 2 * 255 / 63 = 8; halfway to 255 is 263 / 2 = 131.
  const Case cases[] = {
      {"four colours, red to blue", 0xF800, 0x001F, true,
       "255 0 0 255, 0 0 255 255, 170 0 85 255, 85 0 170 255"},
      {"three colours, blue to red", 0x001F, 0xF800, true,
       "0 0 255 255, 255 0 0 255, 127 0 127 255, 0 0 0 0"},
      {"the same, four-colour mode", 0x001F, 0xF800, false,
       "0 0 255 255, 255 0 0 255, 85 0 170 255, 170 0 85 255"},
      {"5:6:5 expansion truncates", 0x0841, 0xFFFF, true,
       "8 8 8 255, 255 255 255 255, 131 131 131 255, 0 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t block[8];
    Colour(block, c.c0, c.c1, kIndexByColumn);
    uint8_t out[64];
    DecodeColorBlock(block, out, c.threeColour);
    EXPECT_EQ(Show(out, 4), c.texels);
  }
}

TEST(TextureBlocks, AlphaHalves) {
  uint8_t block[8];
  uint8_t out[64];
  // A marker value that the palette entries do not contain, so a write to a colour channel shows
  // in the check below.
  std::memset(out, 9, sizeof(out));
  Alpha(block, 200, 100, kEightIndices);
  DecodeAlphaBlock(block, out);
  // With a0 > a1 there are six blends in sevenths, truncated: index 2 is (6 * 200 + 100) / 7 = 185
  // and index 3 is (5 * 200 + 2 * 100) / 7 = 171.
  const uint8_t eight[8] = {200, 100, 185, 171, 157, 142, 128, 114};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(out[4 * i + 3], eight[kEightIndices[i]]) << "texel " << i;
    EXPECT_EQ(out[4 * i], 9) << "only alpha is written";
  }
  Alpha(block, 50, 100, kEightIndices);
  DecodeAlphaBlock(block, out);
  // With a0 <= a1 there are four blends in fifths, index 2 being (4 * 50 + 100) / 5 = 60, and the
  // last two indices stand for the constants 0 and 255.
  const uint8_t six[8] = {50, 100, 60, 70, 80, 90, 0, 255};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[4 * i + 3], six[kEightIndices[i]]) << "texel " << i;
}

// Reuses one 16-byte block and replaces a half at a time, so the order of the copies matters: the
// DXT5 step depends on the colour half that the DXT3 step left at byte 8, and the DXN step on the
// first alpha half.
TEST(TextureBlocks, EachCompressedFormat) {
  uint8_t colour[8], alphaA[8], alphaB[8];
  Colour(colour, 0x07E0, 0x001F, kIndexByColumn);  // green to blue, four colours
  Alpha(alphaA, 200, 100, kEightIndices);
  Alpha(alphaB, 50, 100, kEightIndices);
  uint8_t block[16];
  uint8_t out[64];

  // DXT3: explicit 4-bit alpha, two texels a byte, low nibble first.
  const uint8_t explicitAlpha[8] = {0xF0, 0x5A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(block, explicitAlpha, 8);
  std::memcpy(block + 8, colour, 8);
  DecodeBlock(kFormatDxt3, block, out);
  // A nibble n expands to n * 17. Byte 0xF0 gives texel 0 alpha 0 and texel 1 alpha 255; byte 0x5A
  // gives texel 2 alpha 10 * 17 = 170 and texel 3 alpha 5 * 17 = 85.
  EXPECT_EQ(Show(out, 4), "0 255 0 0, 0 0 255 255, 0 170 85 170, 0 85 170 85");
  // Texel 15 is the high nibble of the last byte, 0x78.
  EXPECT_EQ(out[4 * 15 + 3], 7 * 17);

  std::memcpy(block, alphaA, 8);
  DecodeBlock(kFormatDxt5, block, out);
  EXPECT_EQ(Show(out, 4), "0 255 0 200, 0 0 255 100, 0 170 85 185, 0 85 170 171");

  std::memcpy(block + 8, alphaB, 8);
  DecodeBlock(kFormatDxn, block, out);
  // The first half becomes red and the second green, with blue fixed at 0 and alpha at 255. The
  // halves have opposite endpoint orders, so each is seen to choose its own palette mode.
  EXPECT_EQ(Show(out, 4), "200 50 0 255, 100 100 0 255, 185 60 0 255, 171 70 0 255");
  // Index 6 in both halves: 128 from the eight-entry palette, but the constant 0 from the other.
  EXPECT_EQ(Show(out + 4 * 6, 1), "128 0 0 255");

  // This format has 8-byte blocks, so the lone alpha half is passed directly; its value is
  // repeated in all four channels.
  DecodeBlock(kFormatDxt5A, alphaA, out);
  EXPECT_EQ(Show(out, 4), "200 200 200 200, 100 100 100 100, 185 185 185 185, 171 171 171 171");
}

// ---- texels, endian modes, swizzle ----

struct TexelCase {
  const char* what;
  uint32_t format;
  Bytes element;
  const char* texel;
  // Defaulted so that a row states switches only where the case depends on them.
  TextureSwitches switches = {};
};

TEST(TextureTexels, EachTexelFormat) {
  // Elements are written in little-endian order because DecodeTexel takes no endian mode: it
  // expects the bytes after any swap.
  auto little16 = [](uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; };
  auto halves = [](uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    return Bytes{uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8),
                 uint8_t(c), uint8_t(c >> 8), uint8_t(d), uint8_t(d >> 8)};
  };
  auto floats = [](float a, float b, float c, float d) {
    Bytes bytes(16);
    const float values[4] = {a, b, c, d};
    std::memcpy(bytes.data(), values, 16);
    return bytes;
  };
  // Expected values follow from the bits. 0x4210 has 16 in each 5-bit field, and 16 * 255 / 31
  // truncates to 131. For 0x1234 the nibbles from the lowest up are 4, 3, 2, 1, so red is 4 * 17 =
  // 68; with red4444High red comes from bits 8 to 11 and blue from the lowest, while alpha stays
  // 17. Half 0x1C00 is 1/256, and 255 / 256 + 0.5 truncates to 1.
  const TexelCase cases[] = {
      {"8", 2, {0x7F}, "127 127 127 255"},
      {"1555 alpha bit only", 3, little16(0x8000), "0 0 0 255"},
      {"1555 colour bits only", 3, little16(0x7FFF), "255 255 255 0"},
      {"1555 halves", 3, little16(0x4210), "131 131 131 0"},
      {"565 red", 4, little16(0xF800), "255 0 0 255"},
      {"565 green", 4, little16(0x07E0), "0 255 0 255"},
      {"565 lowest bits", 4, little16(0x0841), "8 8 8 255"},
      {"8888", 6, {1, 2, 3, 4}, "1 2 3 4"},
      {"88", 10, {9, 8}, "9 8 0 255"},
      {"4444", 15, little16(0x1234), "68 51 34 17"},
      {"4444 red high", 15, little16(0x1234), "34 51 68 17", {.red4444High = true}},
      {"16 middle", 24, little16(0x8000), "128 128 128 255"},
      {"16 ends", 24, little16(0xFFFF), "255 255 255 255"},
      {"16 one", 24, little16(0x0001), "0 0 0 255"},
      {"16161616F 1, 0.5, -1, infinity", 32, halves(0x3C00, 0x3800, 0xBC00, 0x7C00),
       "255 128 0 255"},
      {"16161616F small and past one", 32, halves(0x1C00, 0x0001, 0x4000, 0x3BFF),
       "1 0 255 255"},
      {"32323232F", 38, floats(1.0f, 0.5f, -1.0f, 2.0f), "255 128 0 255"},
      {"32323232F NaN and tiny", 38, floats(__builtin_nanf(""), 1e-9f, 0.25f, 0.0f), "0 0 64 0"},
      {"a format the decoder does not know", 7, {1, 2, 3, 4}, "255 255 255 255"},
  };
  for (const TexelCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[4];
    DecodeTexel(c.format, c.element.data(), out, c.switches);
    EXPECT_EQ(Show(out, 1), c.texel);
  }
}

// min(f, 1) × 255 + 0.5, truncated, from the value in double precision (exact for halves).
uint8_t Unorm(double f) {
  // Written as a negated comparison so that a NaN, for which f > 0 is false, also gives 0.
  if (!(f > 0)) return 0;
  return static_cast<uint8_t>(std::min(f, 1.0) * 255 + 0.5);
}

// Every half, one texel at a time and as a 128 × 128 level of four halves a texel (whose decode
// may take the four channels at once).
TEST(TextureTexels, EveryHalfConvertsExactly) {
  // One 16-bit value for each of the 65536 bit patterns, 131072 bytes, which is exactly 128 × 128
  // texels of 8 bytes.
  Bytes level(0x10000 * 2);
  for (uint32_t h = 0; h < 0x10000; ++h) {
    level[2 * h] = uint8_t(h);
    level[2 * h + 1] = uint8_t(h >> 8);
  }
  Bytes texels;
  // The level is linear and its width is a multiple of 32, so there is no row padding, and with
  // the identity swizzle output byte h comes from half h. That lets the loop below index texels by
  // the half itself.
  ASSERT_TRUE(DecodeTextureAt(Fetch(32, 128, 128), level.data(), level.size(), texels, {}));
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint32_t exponent = (h >> 10) & 31, mantissa = h & 1023;
    // A zero exponent means a subnormal: no implied 1 and a fixed scale of 2^-14. Exponent 31 gets
    // no special case, so 0x7C00 evaluates to 65536 and is clamped to 255, and positive NaN
    // patterns also end at 255, unlike a 32-bit NaN, which becomes 0.
    const double magnitude = exponent ? std::ldexp(1 + mantissa / 1024.0, int(exponent) - 15)
                                      : std::ldexp(mantissa / 1024.0, -14);
    // The sign bit is tested first, so negative zero, negative infinity and NaN patterns with the
    // sign set are all expected to give 0.
    const uint8_t expected = (h & 0x8000) ? 0 : Unorm(magnitude);
    const uint8_t element[8] = {uint8_t(h), uint8_t(h >> 8), uint8_t(h), uint8_t(h >> 8),
                                uint8_t(h), uint8_t(h >> 8), uint8_t(h), uint8_t(h >> 8)};
    uint8_t out[4];
    DecodeTexel(32, element, out, {});
    for (int c = 0; c < 4; ++c) ASSERT_EQ(out[c], expected) << std::hex << h;
    ASSERT_EQ(texels[h], expected) << "in a level: " << std::hex << h;
  }
}

TEST(TextureTexels, FloatsConvertAtTheirEdges) {
  // Zeros of both signs, subnormals, the neighbours of 1, infinities and a NaN, with values such
  // as 1.5f / 255 that put f * 255 + 0.5 close to a whole number, where a slightly different
  // calculation could change the byte.
  const float values[] = {0.0f,        -0.0f,     1e-45f,      1.17e-38f,       1.0f / 510,
                          1.5f / 255,  0.5f,      0.99999994f, 1.0f,            1e30f,
                          -1e-30f,     -2.0f,     __builtin_inff(), -__builtin_inff(),
                          __builtin_nanf(""), 0.2f, 0.7f, 2.5f / 255};
  for (float f : values) {
    const float four[4] = {f, f, f, f};
    uint8_t element[16];
    std::memcpy(element, four, 16);
    uint8_t out[4];
    DecodeTexel(38, element, out, {});
    Bytes level;
    // A 1 × 1 level runs the same element through the level decoder, which must agree with the
    // single-texel path.
    ASSERT_TRUE(DecodeTextureAt(Fetch(38, 1, 1), element, 16, level, {}));
    // The rule in single precision, as the decoder computes it.
    const float clamped = f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f;
    // The arithmetic has to stay in float: a double-precision product could fall on the other side
    // of a whole number for the values chosen near one. For 0.5 the sum is 127.5 + 0.5 = 128.
    const uint8_t expected = static_cast<uint8_t>(clamped * 255.0f + 0.5f);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(out[c], expected) << f;
      EXPECT_EQ(level[c], expected) << "in a level: " << f;
    }
  }
}

struct EndianCase {
  const char* what;
  uint32_t format;
  uint32_t endian;
  Bytes stored;
  const char* texel;
};

// The endian mode as the decoder applies it to a 1 × 1 texture.
TEST(TextureTexels, EndianModes) {
  const Bytes rgba = {0x11, 0x22, 0x33, 0x44};
  const Bytes red565 = {0x00, 0xF8};
  // The floats 1, 0.5, -1 and 0 with their most significant byte first, so mode 2 has to reverse
  // every group of four bytes before they can be read.
  const Bytes oneBig = {0x3F, 0x80, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00,
                        0xBF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Mode 1 swaps the bytes of each 16-bit unit, mode 2 reverses each 32-bit unit and mode 3
  // exchanges its 16-bit halves. An element smaller than the unit is left as it is. Swapping 00 F8
  // gives the value 0x00F8, with green 7 and blue 24, hence 7 * 255 / 63 = 28 and 24 * 255 / 31 =
  // 197.
  const EndianCase cases[] = {
      {"8888 none", 6, 0, rgba, "17 34 51 68"},
      {"8888 8-in-16", 6, 1, rgba, "34 17 68 51"},
      {"8888 8-in-32", 6, 2, rgba, "68 51 34 17"},
      {"8888 16-in-32", 6, 3, rgba, "51 68 17 34"},
      {"565 none", 4, 0, red565, "255 0 0 255"},
      {"565 8-in-16", 4, 1, red565, "0 28 197 255"},
      {"565 8-in-32 leaves two bytes", 4, 2, red565, "255 0 0 255"},
      {"565 16-in-32 leaves two bytes", 4, 3, red565, "255 0 0 255"},
      {"8 in every mode", 2, 3, {0x40}, "64 64 64 255"},
      {"big-endian floats, 8-in-32", 38, 2, oneBig, "255 128 0 0"},
  };
  for (const EndianCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    ASSERT_TRUE(DecodeTextureAt(Fetch(c.format, 1, 1, {.endian = c.endian}), c.stored.data(),
                                c.stored.size(), out, {}));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(Show(out.data(), 1), c.texel);
  }
}

TEST(TextureTexels, SwapElementOnEveryUnit) {
  uint8_t element[16];
  for (int i = 0; i < 16; ++i) element[i] = static_cast<uint8_t>(i);
  SwapElement(element, 16, 2);
  EXPECT_EQ(Show(element, 4), "3 2 1 0, 7 6 5 4, 11 10 9 8, 15 14 13 12");
  // Works on the result of the previous swap: the first unit is now 3 2 1 0, and exchanging its
  // halves gives 1 0 3 2.
  SwapElement(element, 16, 3);
  EXPECT_EQ(Show(element, 1), "1 0 3 2");
  uint8_t pair[2] = {1, 2};
  // A 2-byte element has no complete 32-bit unit, so mode 2 must leave it unchanged; the mode 1
  // call after it shows that the pair can still be swapped.
  SwapElement(pair, 2, 2);
  EXPECT_EQ(pair[0], 1);
  SwapElement(pair, 2, 1);
  EXPECT_EQ(pair[0], 2);
}

// Builds word 3 with one 3-bit selector per output channel. Values 0 to 3 pick a source channel, 5
// gives 255, and the table below expects 0 for 4, 6 and 7. Arguments above 7 would spill into the
// next selector.
uint32_t Selectors(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return (x << 1) | (y << 4) | (z << 7) | (w << 10);
}

TEST(TextureTexels, Swizzle) {
  struct Case {
    const char* what;
    uint32_t word3;
    const char* texel;
  };
  // 0xFFFFE001 sets bit 0 and bits 13 to 31, the bits around the twelve that hold the selectors,
  // to show that they do not affect the swizzle.
  const Case cases[] = {
      {"identity", kIdentity, "10 20 30 40"},
      {"identity beside other sampling bits", kIdentity | 0xFFFFE001u, "10 20 30 40"},
      {"blue, green, red, one", Selectors(2, 1, 0, 5), "30 20 10 255"},
      {"zeros and ones", Selectors(4, 6, 7, 5), "0 0 0 255"},
      {"alpha everywhere", Selectors(3, 3, 3, 3), "40 40 40 40"},
      {"red as alpha", Selectors(1, 2, 3, 0), "20 30 40 10"},
  };
  const Bytes texel = {10, 20, 30, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    ASSERT_TRUE(DecodeTextureAt(Fetch(6, 1, 1, {.word3 = c.word3}), texel.data(), 4, out, {}));
    EXPECT_EQ(Show(out.data(), 1), c.texel);
  }
}

// ---- images ----

// Texel (x, y) of the fixtures: unique for 256 columns and rows.
Texel Pattern(uint32_t x, uint32_t y) {
  // No texel is all zeros: alpha is 0 only when the low byte of x is 255, and red is then 255. The
  // test with a short source depends on this to tell decoded texels from empty ones. Blue mixes
  // both coordinates, so exchanging x and y shows there as well.
  return {uint8_t(x), uint8_t(y), uint8_t(x ^ (y * 7)), uint8_t(255 - x)};
}

// An 8888 surface (`rows` × `pitch` elements) with Pattern at every texel, tiled or linear,
// stored in endian mode 2 (each texel's four bytes reversed) as guests keep it.
Bytes PatternSurface(uint32_t pitch, uint32_t rows, bool tiled, uint32_t offsetX = 0,
                     uint32_t offsetY = 0) {
  // Twice the bytes the elements need. Whatever the loops do not write keeps 0xEE, so a read from
  // a wrong place there does not look like the pattern.
  Bytes surface(size_t{pitch} * rows * 4 * 2, 0xEE);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < pitch; ++x) {
      // The last argument is the base-2 logarithm of the element size, 2 for four bytes. The tiled
      // callers pass a pitch that is a multiple of 32, the width of a tile.
      const size_t at = tiled ? TiledOffset2D(x, y, pitch, 2) : (size_t{y} * pitch + x) * 4;
      const Texel t = Pattern(x - offsetX, y - offsetY);
      for (int c = 0; c < 4; ++c) surface[at + c] = t[3 - c];
    }
  return surface;
}

// The size is asserted before the loop because At does not check its index. A failed ASSERT leaves
// just this helper, not the test that called it.
void ExpectPattern(const Bytes& out, uint32_t width, uint32_t height) {
  ASSERT_EQ(out.size(), size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      ASSERT_EQ(Show(At(out, width, x, y)), Show(Pattern(x, y))) << x << ", " << y;
}

TEST(TextureImages, TiledAndLinearLevels) {
  struct Case {
    const char* what;
    uint32_t width, height, pitch;  // pitch in 32 texels
    bool tiled;
    uint32_t surfacePitch, rows;    // of the fixture, in texels
  };
  // The fixture's layout must agree with what the fetch implies. A tiled level is padded to 32
  // texels both ways, so 37 × 21 lies on 64 × 32, and a pitch of 4 means 4 * 32 = 128 texels. The
  // linear levels have no padding of rows downwards.
  const Case cases[] = {
      {"tiled 64 × 64", 64, 64, 0, true, 64, 64},
      {"tiled 37 × 21: partial groups, padded pitch", 37, 21, 0, true, 64, 32},
      {"tiled 100 × 40 with a pitch of 128", 100, 40, 4, true, 128, 64},
      {"linear 100 × 100 with a pitch of 128", 100, 100, 4, false, 128, 100},
      {"linear 5 × 3", 5, 3, 0, false, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes surface = PatternSurface(c.surfacePitch, c.rows, c.tiled);
    Bytes out;
    ASSERT_TRUE(DecodeTextureAt(Fetch(6, c.width, c.height,
                                      {.pitch = c.pitch, .tiled = c.tiled, .endian = 2}),
                                surface.data(), surface.size(), out, {}));
    ExpectPattern(out, c.width, c.height);
  }
}

// A DXT1 block per block position: solid colour c0 (index 0 everywhere) naming its column and
// row, so a misplaced block shows.
uint16_t BlockColour(uint32_t bx, uint32_t by) {
  // The column goes into red and the row into green, so bx must be below 32 and by below 64 to
  // stay unique. Blue is 1, which keeps the colour non-zero at (0, 0) and thus distinct from a
  // zeroed block. Block (3, 2) gives 0x1800 | 0x40 | 1 = 0x1841.
  return static_cast<uint16_t>((bx << 11) | (by << 5) | 1);
}

// The second endpoint is 0 and BlockColour is at least 1, so c0 > c1 holds and the blocks decode
// as opaque four-colour ones.
Bytes Dxt1Surface(uint32_t pitchBlocks, uint32_t blockRows, bool tiled, uint32_t endian) {
  Bytes surface(size_t{pitchBlocks} * blockRows * 8 * 2, 0xEE);
  for (uint32_t by = 0; by < blockRows; ++by)
    for (uint32_t bx = 0; bx < pitchBlocks; ++bx) {
      const size_t at =
          tiled ? TiledOffset2D(bx, by, pitchBlocks, 3) : (size_t{by} * pitchBlocks + bx) * 8;
      Colour(&surface[at], BlockColour(bx, by), 0, 0);
      // The swaps undo themselves, so the call that stores the block is the same one that would
      // restore it.
      SwapElement(&surface[at], 8, endian);  // stored as the guest's driver would
    }
  return surface;
}

// Expands with truncating division, as the decoder does; rounding here would differ by one for
// some values. The colour of block (3, 2) becomes 3 * 255 / 31 = 24, 2 * 255 / 63 = 8 and 255 / 31
// = 8.
Texel Expanded(uint16_t c) {
  return {uint8_t((c >> 11) * 255 / 31), uint8_t((c >> 5 & 63) * 255 / 63),
          uint8_t((c & 31) * 255 / 31), 255};
}

TEST(TextureImages, TiledDxt1Level) {
  // 40 × 24 texels: 10 × 6 blocks on a padded pitch of 32 blocks, data in 16-bit big-endian units.
  const Bytes surface = Dxt1Surface(32, 32, true, 1);
  Bytes out;
  ASSERT_TRUE(DecodeTextureAt(Fetch(kFormatDxt1, 40, 24, {.tiled = true, .endian = 1}),
                              surface.data(), surface.size(), out, {}));
  ASSERT_EQ(out.size(), 40u * 24 * 4);
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 40; ++x)
      ASSERT_EQ(Show(At(out, 40, x, y)), Show(Expanded(BlockColour(x / 4, y / 4))))
          << x << ", " << y;
}

TEST(TextureImages, PartialBlocksAtTheEdgesAreDropped) {
  // A 5 × 3 DXT5 texture is two blocks; their texels past column 4 and row 2 are not kept.
  uint8_t blocks[32];
  // Equal endpoints and zero indices make each block one solid colour and alpha, so a texel tells
  // which of the two blocks it came from.
  Alpha(blocks, 255, 255, {});
  Colour(blocks + 8, 0xF800, 0xF800, 0);
  Alpha(blocks + 16, 10, 10, {});
  Colour(blocks + 24, 0x001F, 0x001F, 0);
  Bytes out;
  ASSERT_TRUE(DecodeTextureAt(Fetch(kFormatDxt5, 5, 3), blocks, sizeof(blocks), out, {}));
  ASSERT_EQ(out.size(), 5u * 3 * 4);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(Show(At(out, 5, x, y)), "255 0 0 255");
    // Column 4 is the first column of the second block, the only one of its four that the 5-texel
    // width keeps.
    EXPECT_EQ(Show(At(out, 5, 4, y)), "0 0 255 10");
  }
}

TEST(TextureImages, LevelInAPackedTailReadsItsOffset) {
  // Level 4 (16 × 16) of a tiled 256 × 256 DXT1 chain sits 4 blocks into the tail, whose
  // addressing pitch is 32 blocks.
  TextureFetch chain = Fetch(kFormatDxt1, 256, 256, {.tiled = true});
  // Bits from 6 up hold the highest level. A 256-texel side halves down to 1 in eight steps, so
  // the chain runs from level 0 to level 8.
  chain.words[4] = 8u << 6;
  // Adds a mip address and the packed-mips flag at bit 11; the OR keeps the dimension that Fetch
  // put in this word.
  chain.words[5] |= 0x00200000 | (1u << 11);
  TextureFetch level;
  ASSERT_TRUE(RebaseToMip(chain, 4, level, {.mipTail = true}));
  // Checked before decoding, since the expected colours below are those of blocks shifted by 4
  // columns.
  ASSERT_EQ(level.packedX, 4);
  const Bytes tail = Dxt1Surface(32, 32, true, 0);
  Bytes out;
  ASSERT_TRUE(DecodeTextureAt(level, tail.data(), tail.size(), out, {}));
  ASSERT_EQ(out.size(), 16u * 16 * 4);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      ASSERT_EQ(Show(At(out, 16, x, y)), Show(Expanded(BlockColour(x / 4 + 4, y / 4))))
          << x << ", " << y;
}

TEST(TextureImages, ASourceThatEndsInsideTheLevelLeavesTheRestEmpty) {
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiled" : "linear");
    const Bytes surface = PatternSurface(64, 64, tiled);
    // 64 * 4 * 10 + 12 = 2572 bytes, a whole number of elements: 643. The same count must be
    // decoded from the tiled surface, though its texels are then scattered over the image rather
    // than filling the first rows.
    const size_t shortBytes = 64 * 4 * 10 + 12;  // ten rows and three texels of a linear one
    Bytes source(surface.begin(), surface.begin() + shortBytes);
    Bytes out;
    ASSERT_TRUE(DecodeTextureAt(Fetch(6, 64, 64, {.tiled = tiled, .endian = 2}), source.data(),
                                source.size(), out, {}));
    ASSERT_EQ(out.size(), 64u * 64 * 4);
    uint32_t decoded = 0;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) {
        const Texel t = At(out, 64, x, y);
        // Texels past the source are expected to be transparent black. The pattern has no such
        // texel, so skipping these cannot hide a decoded one.
        if (Show(t) == "0 0 0 0") continue;
        ASSERT_EQ(Show(t), Show(Pattern(x, y))) << x << ", " << y;
        ++decoded;
      }
    EXPECT_EQ(decoded, shortBytes / 4) << "every texel inside the span, and none outside";
  }
  Bytes out;
  // With a length of 0 the source pointer may be null. The output still gets its full size, 4096 *
  // 4096 * 4 bytes.
  EXPECT_TRUE(
      DecodeTextureAt(Fetch(kFormatDxt1, 4096, 4096, {.tiled = true}), nullptr, 0, out, {}))
      << "an empty span decodes to transparent black";
  EXPECT_EQ(out.size(), 4096u * 4096 * 4);
}

TEST(TextureImages, RefusedFetches) {
  // Just 64 bytes, enough for 4 × 4 texels of 8888. The larger fetches show that acceptance
  // depends on the fetch and not on the source length: 4096 × 1 is accepted from the same few
  // bytes.
  const Bytes source(64, 0);
  Bytes out;
  TextureFetch vertex = Fetch(6, 4, 4);
  // Setting both low bits changes the constant's type, so it no longer counts as a texture.
  vertex.words[0] |= 3;
  EXPECT_FALSE(DecodeTextureAt(vertex, source.data(), source.size(), out, {}));
  EXPECT_FALSE(DecodeTextureAt(Fetch(7, 4, 4), source.data(), source.size(), out, {}));
  EXPECT_TRUE(DecodeTextureAt(Fetch(53, 4, 4), source.data(), source.size(), out, {}))
      << "53 folds to DXT5";
  EXPECT_FALSE(DecodeTextureAt(Fetch(6, 4097, 4, {.tiled = true}), source.data(), 64, out, {}));
  EXPECT_FALSE(DecodeTextureAt(Fetch(6, 4, 4097), source.data(), 64, out, {}));
  EXPECT_TRUE(DecodeTextureAt(Fetch(6, 4096, 1), source.data(), 64, out, {}));
  EXPECT_FALSE(DecodeVolumeTextureAt(Fetch(6, 4, 4), source.data(), 64, out, {})) << "2D";
  // Each side fits its field, but the slices are counted together: 2048 * 2048 * 8 is 33554432
  // texels against a limit of 16777216.
  EXPECT_FALSE(DecodeVolumeTextureAt(Volume(6, 2048, 2048, 8, true), source.data(), 64, out, {}))
      << "more than 4096 × 4096 texels";
}

// ---- volumes ----

TEST(TextureVolumes, SlicesTiledAndLinear) {
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiled" : "linear");
    // A 5 × 6 slice lies on a padded area of 32 × 32 elements, in the linear layout too, where
    // each row and each slice is stepped by the padded size.
    const uint32_t width = 5, height = 6, depth = 3, pitch = 32, rows = 32;
    Bytes source(size_t{pitch} * rows * 4 * 4 * 2, 0xEE);
    // Fills four slices although the volume has three, so an address that strays into the next
    // slice finds a recognisable pattern.
    for (uint32_t z = 0; z < 4; ++z)
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < pitch; ++x) {
          const uint64_t at = tiled ? TiledOffset3D(x, y, z, pitch, rows, 2)
                                    : ((uint64_t{z} * rows + y) * pitch + x) * 4;
          // Slices are set apart by 40 columns of the pattern, more than the width of 5, so texels
          // of different slices cannot be equal. Texel (2, 1) of slice 1 has red 42.
          const Texel t = Pattern(x + 40 * z, y);
          std::memcpy(&source[at], t.data(), 4);
        }
    Bytes out;
    ASSERT_TRUE(DecodeVolumeTextureAt(Volume(6, width, height, depth, tiled), source.data(),
                                      source.size(), out, {}));
    ASSERT_EQ(out.size(), size_t{width} * height * depth * 4);
    for (uint32_t z = 0; z < depth; ++z)
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
          const Texel t = At(out, width, x, y + z * height);
          ASSERT_EQ(Show(t), Show(Pattern(x + 40 * z, y))) << x << ", " << y << ", " << z;
        }
  }
}

// ---- untiling ----

TEST(TextureUntile, NativeFormatsKeepTheirBlocksInRows) {
  const Bytes surface = Dxt1Surface(32, 32, true, 1);
  // Ten 8-byte blocks and 16 bytes of padding, 96 in total. The padding is prefilled with 0xCD to
  // show whether a wide copy runs past the row.
  const uint32_t rowPitch = 10 * 8 + 16;
  Bytes rows(rowPitch * 6, 0xCD);
  ASSERT_TRUE(UntileToLinear(Fetch(kFormatDxt1, 40, 24, {.tiled = true, .endian = 1}),
                             surface.data(), surface.size(), rows.data(), rows.size(), rowPitch,
                             {}));
  for (uint32_t by = 0; by < 6; ++by) {
    for (uint32_t bx = 0; bx < 10; ++bx) {
      uint8_t expected[8];
      // Built without a swap: the output must hold blocks in little-endian order even though the
      // surface is stored in endian mode 1.
      Colour(expected, BlockColour(bx, by), 0, 0);
      ASSERT_EQ(std::memcmp(&rows[by * rowPitch + bx * 8], expected, 8), 0) << bx << ", " << by;
    }
    for (uint32_t at = 80; at < rowPitch; ++at)
      ASSERT_EQ(rows[by * rowPitch + at], 0xCD) << "past the row's blocks";
  }
}

// Element by element, from the address formulas: what the untiling's faster paths (whole spans
// of tiles, blocks of rows, groups of eight) must give.
Bytes ReferenceRows(const TextureFetch& fetch, const Bytes& source, uint32_t rowPitch,
                    const TextureSwitches& switches = {}) {
  SurfaceGeometry g;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(FetchGeometry(fetch, g));
  uint32_t px, py;
  PackedMipOffset(fetch, g.edge, px, py, switches);
  const uint32_t size = 1u << g.log2Bytes;
  // Tiled rows are padded to 32 elements: 42 becomes (42 + 31) & ~31 = 64. The linear branch below
  // uses the row length as it is.
  const uint32_t pitch = (g.rowBlocks + 31) & ~31u;
  Bytes rows(size_t{rowPitch} * g.blocksHigh, 0xCD);
  for (uint32_t i = 0; i < g.blocksHigh; ++i)
    for (uint32_t j = 0; j < g.blocksWide; ++j) {
      const uint64_t at = fetch.tiled()
                              ? TiledOffset2D(j + px, i + py, pitch, g.log2Bytes)
                              : ((uint64_t{i} + py) * g.rowBlocks + px + j) << g.log2Bytes;
      uint8_t* out = &rows[size_t{i} * rowPitch + (size_t{j} << g.log2Bytes)];
      // An element counts as present only if all its bytes are inside the source. One that is cut
      // off by the end becomes zeros, not a partial copy.
      if (at + size <= source.size()) {
        std::memcpy(out, &source[at], size);
        SwapElement(out, size, fetch.endian());
      } else {
        std::memset(out, 0, size);
      }
    }
  return rows;
}

// A linear congruential generator, so a seed gives the same bytes on every run and a failure can
// be repeated. The arithmetic wraps modulo 2^32 by design.
Bytes Noise(size_t bytes, uint32_t seed) {
  Bytes data(bytes);
  for (uint8_t& b : data) {
    seed = seed * 1664525 + 1013904223;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(seed >> 24);
  }
  return data;
}

TEST(TextureUntile, EveryPathMatchesTheElementByElementCopy) {
  struct Case {
    const char* what;
    uint32_t format, width, height, pitch;  // pitch in 32 texels
    bool tiled;
    int32_t packedX, packedY;
  };
  // Sizes are in texels, so the block formats are written as blocks times 4: 200 * 4 texels are
  // 200 blocks across. The last two columns are a tail offset in blocks, with -1 for no stored
  // offset.
  const Case cases[] = {
      {"16: spans of two tiles, blocks of four rows, edges", 24, 200, 72, 0, true, -1, 0},
      {"16 on a pitch of three tiles", 24, 96, 64, 0, true, -1, 0},
      {"DXT1: spans, blocks of two rows, edges", 18, 200 * 4, 72 * 4, 0, true, -1, 0},
      {"DXT5: the same with 16-byte blocks", 20, 168 * 4, 40 * 4, 0, true, -1, 0},
      {"32323232F", 38, 72, 70, 0, true, -1, 0},
      {"16161616F at a tail offset", 32, 40, 40, 4, true, 16, 2},
      {"DXN at an odd tail offset", 49, 64, 64, 0, true, 3, 5},
      {"linear DXT5A with a pitch", 59, 100, 40, 8, false, -1, 0},
  };
  for (const Case& c : cases) {
    // Runs through both copy widths and four endian modes: the low two bits are the mode, and
    // forms 4 to 7 use narrow copies. Form 6 is mode 2 with narrow copies.
    for (uint32_t form = 0; form < 8; ++form) {
      const uint32_t endian = form & 3;
      const TextureSwitches switches{.narrowCopies = form >= 4};
      SCOPED_TRACE(std::string(c.what) + ", endian " + std::to_string(endian) +
                   (switches.narrowCopies ? ", 16-byte copies" : ""));
      TextureFetch fetch = Fetch(c.format, c.width, c.height,
                                 {.pitch = c.pitch, .tiled = c.tiled, .endian = endian});
      fetch.packedX = c.packedX;
      fetch.packedY = c.packedY;
      SurfaceGeometry g;
      ASSERT_TRUE(FetchGeometry(fetch, g));
      const uint32_t rowPitch = (g.blocksWide << g.log2Bytes) + 48;
      // Short of the whole surface by a little, so the last elements come from past its end.
      const Bytes source = Noise(TextureByteSize(fetch, {}) * 7 / 8 + 100, endian + c.format);
      Bytes rows(size_t{rowPitch} * g.blocksHigh, 0xCD);
      ASSERT_TRUE(UntileToLinear(fetch, source.data(), source.size(), rows.data(), rows.size(),
                                 rowPitch, switches));
      // The reference is built without the switches, so both copy widths are held to the same
      // bytes.
      const Bytes expected = ReferenceRows(fetch, source, rowPitch);
      for (size_t at = 0; at < rows.size(); ++at)
        ASSERT_EQ(rows[at], expected[at]) << "row " << at / rowPitch << " byte " << at % rowPitch;
    }
  }
}

// The untiling against the element-by-element copy over many shapes: every native format and
// its aliases, tiled and linear, each endian mode, odd sizes and widths that are no multiple of
// a tile, pitches wider than the level, packed-tail offsets (stored by a rebase or found by the
// level itself), sources that end inside the level, misaligned sources and destinations, row
// pitches with odd padding, both copy widths. Bytes around the rows must stay as they were.
struct UntileShape {
  TextureFetch fetch;
  TextureSwitches switches;
  size_t sourceBytes;
  uint32_t sourceSkew, destinationSkew;  // bytes the source and the destination are misaligned
  uint32_t rowPadding;                   // bytes past a row's blocks in the row pitch
};

std::string Describe(const UntileShape& shape) {
  const TextureFetch& f = shape.fetch;
  char text[256];
  // The text must identify a failing shape completely, since the sweep has no names for its cases.
  // Output longer than the buffer is cut off, not written past it.
  std::snprintf(text, sizeof text,
                "format %u %ux%u pitch %u %s endian %u packed %d,%d%s%s%s source %zu skew %u/%u "
                "padding %u",
                f.format(), f.widthMinusOne() + 1, f.heightMinusOne() + 1, f.pitch(),
                f.tiled() ? "tiled" : "linear", f.endian(), f.packedX, f.packedY,
                f.packedMips() ? " packedMips" : "", shape.switches.narrowCopies ? " narrow" : "",
                shape.switches.packedTiledOnly ? " packedTiledOnly" : "", shape.sourceBytes,
                shape.sourceSkew, shape.destinationSkew, shape.rowPadding);
  return text;
}

// One past the last source byte the level's elements occupy.
uint64_t LevelReach(const TextureFetch& fetch, const TextureSwitches& switches) {
  SurfaceGeometry g;
  EXPECT_TRUE(FetchGeometry(fetch, g));
  uint32_t px, py;
  PackedMipOffset(fetch, g.edge, px, py, switches);
  const uint32_t pitch = (g.rowBlocks + 31) & ~31u;
  // A maximum over the elements, because tiled addresses do not rise steadily with the position:
  // the last element of the last row need not be the one that lies furthest.
  uint64_t reach = 0;
  for (uint32_t i = 0; i < g.blocksHigh; ++i)
    for (uint32_t j = 0; j < g.blocksWide; ++j)
      reach = std::max(reach, (fetch.tiled()
                                   ? TiledOffset2D(j + px, i + py, pitch, g.log2Bytes)
                                   : ((uint64_t{i} + py) * g.rowBlocks + px + j) << g.log2Bytes) +
                                  (1u << g.log2Bytes));
  return reach;
}

// Runs one shape through UntileToLinear and compares the entire destination with ReferenceRows,
// including the bytes before the rows, the padding in them and the guard after them.
void ExpectUntileMatchesReference(const UntileShape& shape, uint32_t seed) {
  SCOPED_TRACE(Describe(shape));
  SurfaceGeometry g;
  ASSERT_TRUE(FetchGeometry(shape.fetch, g));
  // The skew is made by allocating extra bytes and starting that far in. The copy below begins at
  // the same byte, so the reference addresses its source from 0.
  const Bytes surface = Noise(shape.sourceBytes + shape.sourceSkew, seed);
  const Bytes source(surface.begin() + shape.sourceSkew, surface.end());
  const uint32_t rowPitch = (g.blocksWide << g.log2Bytes) + shape.rowPadding;
  const size_t rowsBytes = size_t{rowPitch} * g.blocksHigh;
  constexpr size_t kGuard = 64;  // bytes after the last row that must stay untouched
  Bytes destination(shape.destinationSkew + rowsBytes + kGuard, 0xCD);
  // The untiling may take exactly the bytes of the last row: no padding after it.
  const size_t needed = size_t{rowPitch} * (g.blocksHigh - 1) + (g.blocksWide << g.log2Bytes);
  ASSERT_TRUE(UntileToLinear(shape.fetch, surface.data() + shape.sourceSkew, shape.sourceBytes,
                             destination.data() + shape.destinationSkew, needed, rowPitch,
                             shape.switches));
  Bytes expected(shape.destinationSkew, 0xCD);
  const Bytes rows = ReferenceRows(shape.fetch, source, rowPitch, shape.switches);
  expected.insert(expected.end(), rows.begin(), rows.end());
  // Extends the expected bytes over the guard with the same fill as the destination, so the
  // comparison covers both buffers to their ends.
  expected.resize(destination.size(), 0xCD);
  for (size_t at = 0; at < destination.size(); ++at) {
    if (destination[at] == expected[at]) continue;
    // Subtracts at most the skew, so a difference in front of the rows is reported at row 0, byte
    // 0 instead of wrapping to a huge offset.
    const size_t inRows = at - std::min<size_t>(at, shape.destinationSkew);
    FAIL() << "byte " << at << " (row " << inRows / rowPitch << ", byte " << inRows % rowPitch
           << "): " << int(destination[at]) << ", expected " << int(expected[at]);
  }
}

TEST(TextureUntile, SweepOfShapesMatchesTheElementByElementCopy) {
  constexpr uint32_t kFormats[] = {18, 19, 20, 24, 32, 38, 49, 59, 51, 52, 53};
  // Sizes on and next to powers of two and multiples of 32, where whole tiles end and partial
  // groups begin, and some small enough to be less than one block.
  constexpr uint32_t kSides[] = {1,   2,   3,   4,   5,   7,   8,   9,   15,  16,  17,
                                 31,  32,  33,  47,  63,  64,  65,  96,  100, 127, 128,
                                 129, 136, 160, 191, 200, 255, 256, 257, 320, 333};
  // The start value must not be zero: the shifts and XORs below would then yield zero forever. As
  // it is fixed, each run tests the same shapes, and adding or removing a draw changes the shapes
  // that follow.
  uint32_t state = 0x2545F491;
  auto next = [&](uint32_t below) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % below;
  };
  for (uint32_t n = 0; n < 1500; ++n) {
    const uint32_t format = kFormats[next(std::size(kFormats))];
    const uint32_t width = kSides[next(std::size(kSides))];
    const uint32_t height = kSides[next(std::size(kSides))];
    const uint32_t extraPitch = next(3) == 0 ? 0 : next(6);  // in 32 texels past the width
    // An extraPitch of 1 gives just the width rounded up to 32-texel units, larger values add
    // units. Width 100 with an extraPitch of 3 gives 4 + 3 - 1 = 6 units, or 192 texels. A 0
    // leaves the pitch unset.
    const uint32_t pitch = extraPitch ? (width + 31) / 32 + extraPitch - 1 : 0;
    UntileShape shape{};
    shape.fetch = Fetch(format, width, height,
                        {.pitch = pitch, .tiled = next(4) != 0, .endian = next(4)});
    switch (next(4)) {
      case 0:  // offsets stored by a rebase, in blocks
        shape.fetch.packedX = static_cast<int32_t>(next(40));
        shape.fetch.packedY = static_cast<int32_t>(next(40));
        break;
      case 1: shape.fetch.words[5] |= 1u << 11; break;  // a small level starts its own tail
      default: break;
    }
    shape.switches.narrowCopies = next(2) != 0;
    shape.switches.packedTiledOnly = next(4) == 0;
    // A source that holds the level with its offsets, or ends somewhere inside it.
    const uint64_t reach = LevelReach(shape.fetch, shape.switches);
    // The + 1 makes both ends possible, an empty source and one that holds the level exactly, and
    // also keeps the modulus from being zero. The other branch adds up to 63 spare bytes.
    shape.sourceBytes = next(3) == 0 ? next(static_cast<uint32_t>(reach) + 1) : reach + next(64);
    shape.sourceSkew = next(16);
    shape.destinationSkew = next(32);
    constexpr uint32_t kPaddings[] = {0, 0, 1, 8, 16, 48, 100, 256};
    shape.rowPadding = kPaddings[next(std::size(kPaddings))];
    ExpectUntileMatchesReference(shape, n);
    // A fatal failure in the helper returns from the helper alone, so without this check the sweep
    // would go on through the remaining shapes.
    if (HasFatalFailure()) return;
  }
}

TEST(TextureUntile, MipChainsMatchTheElementByElementCopy) {
  struct Chain {
    uint32_t format, width, height;
  };
  const Chain chains[] = {{18, 256, 256}, {59, 512, 128}, {20, 64, 256}, {24, 256, 64},
                          {32, 128, 128}, {38, 64, 32},   {49, 1024, 32}, {24, 200, 100}};
  for (const Chain& c : chains) {
    for (uint32_t endian = 0; endian < 4; ++endian) {
      TextureFetch fetch = Fetch(c.format, c.width, c.height, {.tiled = true, .endian = endian});
      // A limit above what these sizes can reach, so the loop below runs until RebaseToMip refuses
      // a level instead of stopping at a chosen maximum.
      fetch.words[4] |= 15u << 6;                  // maxLevel 15
      fetch.words[5] |= 0x00200000u | (1u << 11);  // a mip address, packed mips
      const TextureSwitches switches{.mipTail = true, .narrowCopies = endian >= 2};
      TextureFetch level;
      uint32_t levels = 0, inTail = 0;
      for (; RebaseToMip(fetch, levels, level, switches); ++levels) {
        SCOPED_TRACE("level " + std::to_string(levels));
        UntileShape shape{};
        shape.fetch = level;
        shape.switches = switches;
        // Exactly the bytes the level occupies, so reading past its last element would leave the
        // given source.
        shape.sourceBytes = LevelReach(level, switches);
        // Counts levels with a non-zero offset on either axis. The -1 of a level without an offset
        // and an offset of 0, 0 do not count.
        inTail += level.packedX > 0 || level.packedY > 0;
        ExpectUntileMatchesReference(shape, levels * 4 + endian);
        if (HasFatalFailure()) return;
      }
      // Guards against an empty pass: if the rebase refused early or placed no level at an offset,
      // the comparisons above would have little or nothing to check.
      EXPECT_GE(levels, 5u) << c.width << "x" << c.height;
      EXPECT_GE(inTail, 2u) << c.width << "x" << c.height << ": levels inside the packed tail";
    }
  }
}

TEST(TextureUntile, BenchShapesMatchTheElementByElementCopy) {
  for (uint32_t format : {18u, 19u, 20u, 24u, 32u, 38u, 49u, 59u}) {
    for (uint32_t endian = 0; endian < 4; ++endian) {
      UntileShape shape{};
      shape.fetch = Fetch(format, 1280, 720, {.tiled = true, .endian = endian});
      // Alternates the copy width by parity, so each format meets both: an even format uses narrow
      // copies in endian modes 1 and 3, an odd one in modes 0 and 2.
      shape.switches.narrowCopies = (endian + format) % 2 != 0;
      shape.sourceBytes = TextureByteSize(shape.fetch, {});
      ExpectUntileMatchesReference(shape, format + endian);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TextureImages, EightEightEightEightInPlaceMatchesTheElementByElementCopy) {
  for (uint32_t form = 0; form < 8; ++form) {
    const uint32_t endian = form & 3;
    const TextureSwitches switches{.narrowCopies = form >= 4};
    SCOPED_TRACE(form);
    // 136 is four tiles of 32 and 8 columns more, and 70 is no multiple of 32 either, so whole
    // tiles and partial groups at both edges are covered.
    const TextureFetch fetch = Fetch(6, 136, 70, {.tiled = true, .endian = endian});
    const Bytes source = Noise(TextureByteSize(fetch, {}), 77 + endian);
    Bytes out;
    ASSERT_TRUE(DecodeTextureAt(fetch, source.data(), source.size(), out, switches));
    // The untiling reference serves for a decoded image here, because an 8888 texel with the
    // identity swizzle is just its four swapped bytes. Rows of 136 * 4 bytes have no padding, so
    // the two vectors can be compared whole.
    const Bytes expected = ReferenceRows(fetch, source, 136 * 4);
    ASSERT_EQ(out, expected);
  }
}

TEST(TextureUntile, RefusesWhatItCannotPlace) {
  const Bytes surface(1 << 16, 0);
  Bytes rows(1 << 16);
  // 10 × 6 blocks of 8 bytes, so a row needs 80 bytes and the whole destination 480. The refusals
  // below are one short of each, and the accepted call has exactly both.
  const TextureFetch dxt1 = Fetch(kFormatDxt1, 40, 24, {.tiled = true});
  EXPECT_FALSE(UntileToLinear(Fetch(6, 16, 16), surface.data(), surface.size(), rows.data(),
                              rows.size(), 64, {}))
      << "decoded on the CPU";
  EXPECT_FALSE(UntileToLinear(dxt1, surface.data(), surface.size(), rows.data(), rows.size(), 79,
                              {}))
      << "row pitch shorter than a row";
  EXPECT_FALSE(UntileToLinear(dxt1, surface.data(), surface.size(), rows.data(), 80 * 6 - 1, 80,
                              {}))
      << "destination short by a byte";
  EXPECT_TRUE(UntileToLinear(dxt1, surface.data(), surface.size(), rows.data(), 80 * 6, 80, {}));
  for (uint32_t format : {19u, 20u, 24u, 32u, 38u, 49u, 59u, 51u})
    EXPECT_TRUE(UntileToLinear(Fetch(format, 8, 8), surface.data(), surface.size(), rows.data(),
                               rows.size(), 256, {}))
        << format;
}

TEST(TextureUntile, ElementsPastTheSourceBecomeZeros) {
  const Bytes surface = Dxt1Surface(32, 32, true, 0);
  // Half of the 32 * 32 * 8 = 8192 bytes of the surface, so the cut falls inside the tile and the
  // blocks past it depend on the tiled address, not on the row.
  const size_t shortBytes = 4096;
  Bytes rows(80 * 6, 0xCD);
  ASSERT_TRUE(UntileToLinear(Fetch(kFormatDxt1, 40, 24, {.tiled = true}), surface.data(),
                             shortBytes, rows.data(), rows.size(), 80, {}));
  for (uint32_t by = 0; by < 6; ++by)
    for (uint32_t bx = 0; bx < 10; ++bx) {
      // Starts as zeros and is filled only when the whole block lies inside the source. No block
      // colour is 0, so a present block cannot pass for a missing one.
      uint8_t expected[8] = {};
      if (TiledOffset2D(bx, by, 32, 3) + 8 <= shortBytes)
        Colour(expected, BlockColour(bx, by), 0, 0);
      ASSERT_EQ(std::memcmp(&rows[by * 80 + bx * 8], expected, 8), 0) << bx << ", " << by;
    }
}

}  // namespace
}  // namespace quab2gpu

// ---- the texture viewer's sample stream ----

namespace quab2gpu {
namespace {

// Guest physical memory and the fetch constants of host/player/streams/texview.stream: its
// "memory" lines and its one register packet from 0x4800 on.
struct SampleStream {
  Bytes memory = Bytes(0x00200000, 0);
  std::vector<TextureFetch> fetches;
  // Empty on success. The reader returns a value and so cannot use a fatal assertion; it passes
  // the reason on for the test to check.
  std::string error;
};

SampleStream ReadSampleStream() {
  SampleStream stream;
  std::string path = __FILE__;
  // The path is taken from this source file's own location, so the working directory does not
  // matter. If the name has no separator, npos + 1 wraps to 0 and the prefix is empty.
  path = path.substr(0, path.find_last_of("/\\") + 1) + "../../host/player/streams/texview.stream";
#ifdef _WIN32
  // An absolute Unix path in a Windows build is reached through Z:, the drive that Wine maps to
  // the host's root by default.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (!in) {
    stream.error = "cannot open " + path;
    return stream;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, in)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command != "memory" && command != "reg") continue;
    std::vector<uint32_t> values;
    // Base 0 accepts both decimal and 0x-prefixed numbers. A token that does not start as a number
    // makes stoul throw, so these two commands must carry numbers alone.
    for (std::string token; words >> token;) values.push_back(std::stoul(token, nullptr, 0));
    if (command == "memory") {
      // The first value is the address and the rest are 32-bit words, stored with the most
      // significant byte first as in the big-endian guest: 0x11223344 becomes 11 22 33 44. The
      // at() call throws if a word falls outside the memory.
      for (size_t i = 1; i < values.size(); ++i)
        for (int b = 0; b < 4; ++b)
          stream.memory.at(values[0] + 4 * (i - 1) + b) = uint8_t(values[i] >> (24 - 8 * b));
    } else if (command == "reg" && values.size() > 1 && values[0] == 0x4800) {
      // Values after the register number are taken six at a time, one fetch constant per group,
      // and an incomplete last group is dropped. Four constants make 25 values, with groups
      // starting at 1, 7, 13 and 19.
      for (size_t first = 1; first + 6 <= values.size(); first += 6) {
        TextureFetch f{};
        for (int w = 0; w < 6; ++w) f.words[w] = values[first + w];
        f.packedX = -1;
        stream.fetches.push_back(f);
      }
    }
  }
  std::fclose(in);
  return stream;
}

// Within the rounding of the block formats.
void ExpectNear(const Texel& got, const Texel& want, const char* where) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(got[c], want[c], 12) << where << " channel " << c << ": " << Show(got);
}

TEST(TextureImages, TheViewerSampleStreamDecodes) {
  const SampleStream stream = ReadSampleStream();
  // Checked first, so a stream that cannot be opened is reported with its path and not as a wrong
  // number of textures.
  ASSERT_EQ(stream.error, "");
  ASSERT_EQ(stream.fetches.size(), 4u);
  std::vector<Bytes> decoded;
  for (const TextureFetch& f : stream.fetches) {
    Bytes out;
    // The source runs from the texture's address to the end of the memory, so its length exceeds
    // the level's and the decoder must take its extent from the fetch.
    ASSERT_TRUE(DecodeTextureAt(f, stream.memory.data() + f.physicalAddress(),
                                stream.memory.size() - f.physicalAddress(), out, {}));
    ASSERT_EQ(out.size(), 64u * 64 * 4);
    decoded.push_back(out);
  }
  // Tiled 8888: gradients under a white ring and diagonal.
  ExpectNear(At(decoded[0], 64, 5, 40), {20, 160, 160, 255}, "gradient");
  ExpectNear(At(decoded[0], 64, 31, 8), {255, 255, 255, 255}, "ring");
  ExpectNear(At(decoded[0], 64, 50, 50), {255, 255, 255, 255}, "diagonal");
  // Tiled DXT1: a checkerboard with a transparent hole.
  ExpectNear(At(decoded[1], 64, 2, 2), {250, 122, 40, 255}, "light square");
  ExpectNear(At(decoded[1], 64, 12, 3), {64, 60, 140, 255}, "dark square");
  // Alpha 0 is possible in DXT1 only through the three-colour mode, so this texel checks that mode
  // on real tiled data.
  ExpectNear(At(decoded[1], 64, 32, 32), {0, 0, 0, 0}, "hole");
  // Linear DXT5: a rainbow fading out downwards.
  ExpectNear(At(decoded[2], 64, 0, 0), {255, 0, 0, 255}, "red, opaque");
  ExpectNear(At(decoded[2], 64, 21, 63), {0, 255, 0, 3}, "green, nearly transparent");
  // Tiled 565: diagonal stripes.
  ExpectNear(At(decoded[3], 64, 0, 0), {230, 40, 40, 255}, "red stripe");
  ExpectNear(At(decoded[3], 64, 6, 0), {250, 220, 60, 255}, "yellow stripe");
  ExpectNear(At(decoded[3], 64, 20, 40), {40, 170, 80, 255}, "green stripe");
}

}  // namespace
}  // namespace quab2gpu

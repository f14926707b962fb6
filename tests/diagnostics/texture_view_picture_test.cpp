// The texture viewer's picture: which records get a cell, where each lands, its scale, the
// nearest sampling and the blend over the checkerboard.
#include "diagnostics/texture_view_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quab2gpu;

// A 2D record of the given size; the base address tells records apart in the fake decoders.
BoundTexture Record(uint32_t base, uint32_t width, uint32_t height) {
  // Zeroing first keeps the words not set here at 0. The base shares word 1 with the value 6, so
  // it needs its low bits clear; the tests use multiples of 0x1000.
  BoundTexture t{};
  t.words[0] = kFetchConstantTexture;
  t.words[1] = base | 6;
  // Sizes are stored minus one in 13-bit fields, so 1 to 8192 fits: 64 × 16 becomes 63 | (15 <<
  // 13). A width of 0 would wrap and spill into the height's bits.
  t.words[2] = (width - 1) | ((height - 1) << 13);
  t.words[5] = kTexture2D << 9;
  t.packedX = -1;
  return t;
}

uint32_t Width(const BoundTexture& t) { return t.widthMinusOne() + 1; }
uint32_t Height(const BoundTexture& t) { return t.heightMinusOne() + 1; }

// Texels that name their position: red = column, green = row (both mod 256), blue = the
// record's base address >> 12, opaque.
bool PositionTexels(const BoundTexture& t, std::vector<uint8_t>& out) {
  // The first factor is widened to size_t, so the whole product is computed in that type and not
  // in 32 bits.
  out.resize(size_t{Width(t)} * Height(t) * 4);
  for (uint32_t y = 0; y < Height(t); ++y)
    for (uint32_t x = 0; x < Width(t); ++x) {
      uint8_t* p = &out[(size_t{y} * Width(t) + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(t.baseAddress() >> 12);
      p[3] = 255;
    }
  return true;
}

// Builds a decoder that gives the same texel everywhere, so a pixel's colour depends on the blend
// alone and not on which texel was sampled. The channels are captured by value because the
// returned function outlives the parameters.
TextureDecoder Uniform(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return [=](const BoundTexture& t, std::vector<uint8_t>& out) {
    out.resize(size_t{Width(t)} * Height(t) * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      out[i] = r;
      out[i + 1] = g;
      out[i + 2] = b;
      out[i + 3] = a;
    }
    return true;
  };
}

// Gives the four channels as text, such as "0 0 12 255", so a failed comparison prints readable
// values. There is no range check: x and y must lie inside the picture.
std::string Pixel(const std::vector<uint8_t>& picture, uint32_t x, uint32_t y) {
  const uint8_t* p = &picture[(size_t{y} * kViewPictureWidth + x) * 4];
  return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
         std::to_string(p[3]);
}

// Alpha is 20 here too, while drawn pixels carry alpha 255. A drawn pixel can therefore never be
// mistaken for background, whatever its colour.
const std::string kBackground = "20 20 20 20";

// The drawn area of cell `cell`: columns and rows from its corner + 2 that are not background.
struct Extent {
  uint32_t columns = 0, rows = 0;
};
// Measures along the first row and the first column only, which is enough for a filled rectangle.
// If the corner pixel itself is background, both counts are 0.
Extent DrawnExtent(const std::vector<uint8_t>& picture, uint32_t cell) {
  // Cells are 320 × 240, four to a row. Cell 11 starts at 960, 480, so its area begins at 962,
  // 482.
  const uint32_t x = 320 * (cell % 4) + 2, y = 240 * (cell / 4) + 2;
  Extent e;
  // The limit is tested before the pixel is read: at column 1280 the index would already mean the
  // first pixel of the next row, and below the last row it would leave the vector.
  while (x + e.columns < kViewPictureWidth && Pixel(picture, x + e.columns, y) != kBackground)
    ++e.columns;
  while (y + e.rows < kViewPictureHeight && Pixel(picture, x, y + e.rows) != kBackground) ++e.rows;
  return e;
}

TEST(TextureViewPicture, WithoutDrawableTexturesEveryByteIsTwenty) {
  const std::vector<uint8_t> uniform(size_t{1280} * 720 * 4, 20);
  const TextureDecoder refuses = [](const BoundTexture&, std::vector<uint8_t>&) { return false; };
  const TextureDecoder leavesShort = [](const BoundTexture&, std::vector<uint8_t>& out) {
    // These 16 bytes are four texels, where a 64 × 64 record needs 16384 bytes. The returned true
    // cannot be relied on alone; the size has to be checked before sampling.
    out.assign(16, 255);  // claims success with fewer texels than the size word promises
    return true;
  };
  struct Case {
    const char* name;
    std::vector<BoundTexture> textures;
    TextureDecoder decode;
  };
  const Case cases[] = {
      {"no textures", {}, PositionTexels},
      {"the decoder refuses them", {Record(0x1000, 64, 64), Record(0x2000, 16, 16)}, refuses},
      {"the decoder leaves them short", {Record(0x1000, 64, 64)}, leavesShort},
      {"no decoder", {Record(0x1000, 64, 64)}, nullptr},
  };
  // The vectors are compared inside EXPECT_TRUE, so a failure names the case through the trace but
  // prints none of the 3,686,400 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(LayOutTexturePicture(c.textures, c.decode) == uniform);
  }
}

TEST(TextureViewPicture, TwelveLargestTexturesFillTheGridLargestFirst) {
  // Thirteen records in no particular order; record k (base k << 12) is 16 × (16 + k).
  const uint32_t order[] = {7, 0, 12, 3, 9, 1, 11, 5, 2, 10, 4, 8, 6};
  std::vector<BoundTexture> textures;
  // The areas 16 × (16 + k) all differ, so sorting by area has a single right answer and no tie
  // can change the expected order.
  for (uint32_t k : order) textures.push_back(Record(k << 12, 16, 16 + k));
  std::vector<uint32_t> decoded;
  const TextureDecoder decode = [&](const BoundTexture& t, std::vector<uint8_t>& out) {
    // Noting the number before decoding records the calls themselves. The shift undoes the k << 12
    // that went into the record's base.
    decoded.push_back(t.baseAddress() >> 12);
    return PositionTexels(t, out);
  };
  const std::vector<uint8_t> picture = LayOutTexturePicture(textures, decode);
  // Comparing the whole list checks the order, that no record is decoded twice, and that the
  // thirteenth is not decoded at all.
  EXPECT_EQ(decoded, (std::vector<uint32_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}))
      << "the smallest (record 0) is left out";
  for (uint32_t cell = 0; cell < 12; ++cell) {
    SCOPED_TRACE("cell " + std::to_string(cell));
    const uint32_t x = 320 * (cell % 4), y = 240 * (cell / 4);
    // The area's first pixel shows texel 0, 0, whose blue names the record: 12 in cell 0 down to 1
    // in cell 11.
    EXPECT_EQ(Pixel(picture, x + 2, y + 2), "0 0 " + std::to_string(12 - cell) + " 255");
    EXPECT_EQ(Pixel(picture, x + 1, y + 1), kBackground) << "two pixels inside the corner";
  }
}

TEST(TextureViewPicture, AFailedDecodeKeepsItsCellEmpty) {
  const std::vector<BoundTexture> textures = {Record(0x1000, 64, 64), Record(0x2000, 32, 32),
                                              Record(0x3000, 16, 16)};
  const TextureDecoder decode = [](const BoundTexture& t, std::vector<uint8_t>& out) {
    // Only the middle-sized record is refused. The cell has to follow from the rank by size, not
    // from a count of successful decodes, or the third record would move up into cell 1.
    return t.baseAddress() != 0x2000 && PositionTexels(t, out);
  };
  const std::vector<uint8_t> picture = LayOutTexturePicture(textures, decode);
  EXPECT_EQ(Pixel(picture, 2, 2), "0 0 1 255");
  EXPECT_EQ(Pixel(picture, 322, 2), kBackground);
  EXPECT_EQ(Pixel(picture, 642, 2), "0 0 3 255") << "the third record still takes the third cell";
}

struct ScaleCase {
  const char* name;
  uint32_t width, height;
  uint32_t columns, rows;  // of the drawn area
};

TEST(TextureViewPicture, ScalesEachTextureIntoItsCell) {
  // The scale is the smaller of 236 / height and 316 / width, and the drawn size is truncated. For
  // 16 × 1024 it is 236 / 1024, so 16 columns become 3.6875 and then 3. For 8192 × 16 the rows
  // come to about 0.6, which is raised to 1 so that the texture stays visible.
  const ScaleCase cases[] = {
      {"256 × 256 shrinks by 0.921875", 256, 256, 236, 236},
      {"16 × 16 grows by 14.75", 16, 16, 236, 236},
      {"wide: the width decides", 64, 16, 316, 79},
      {"tall: the height decides", 16, 1024, 3, 236},
      {"exactly the area", 316, 236, 316, 236},
      {"very wide: at least one row", 8192, 16, 316, 1},
      {"large: shrinks by 236 / 2048", 2048, 2048, 236, 236},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed in the last cell, behind larger records the decoder refuses, so cut-offs at the
    // picture's bottom and right edges would show.
    std::vector<BoundTexture> textures(11, Record(0xF000, 4096, 4096));
    // Every size in the table has a smaller area than 4096 × 4096, so this record ranks twelfth
    // and lands in cell 11. A larger case would need larger fillers.
    textures.push_back(Record(0x1000, c.width, c.height));
    const TextureDecoder colour = Uniform(200, 100, 50, 255);
    const TextureDecoder decode = [&](const BoundTexture& t, std::vector<uint8_t>& out) {
      return t.baseAddress() == 0x1000 && colour(t, out);
    };
    const std::vector<uint8_t> picture = LayOutTexturePicture(textures, decode);
    const Extent e = DrawnExtent(picture, 11);
    EXPECT_EQ(e.columns, c.columns);
    EXPECT_EQ(e.rows, c.rows);
  }
}

TEST(TextureViewPicture, SamplesTheNearestTexel) {
  // 256 × 256 at s = 0.921875: pixel c shows texel trunc(c / s).
  std::vector<uint8_t> picture = LayOutTexturePicture({Record(0x1000, 256, 256)}, PositionTexels);
  struct Sample {
    uint32_t c, r;
    const char* texel;
  };
  // 118 / 0.921875 is exactly 128. 235 gives 254.9 and 11 gives 11.9, which must become 254 and
  // 11; rounding to nearest would give 255 and 12.
  for (const Sample& s : {Sample{0, 0, "0 0 1 255"}, Sample{118, 59, "128 64 1 255"},
                          Sample{235, 235, "254 254 1 255"}, Sample{11, 12, "11 13 1 255"}}) {
    SCOPED_TRACE(std::to_string(s.c) + "," + std::to_string(s.r));
    EXPECT_EQ(Pixel(picture, 2 + s.c, 2 + s.r), s.texel);
  }

  // 16 × 16 magnified: each texel is a run of 14 or 15 pixels, all sixteen in order.
  picture = LayOutTexturePicture({Record(0x1000, 16, 16)}, PositionTexels);
  // The scale is 236 / 16 = 14.75. Texel 0 covers pixels 0 to 14, fifteen of them, while texel 3
  // covers 45 to 58, fourteen, because 59 / 14.75 is exactly 4.
  for (bool alongRows : {true, false}) {
    SCOPED_TRACE(alongRows ? "columns" : "rows");
    std::vector<uint32_t> runs;
    // Starting at -1 makes pixel 0 open the first run, so runs is never empty when its last entry
    // is incremented, and it requires that run to show texel 0.
    int last = -1;
    for (uint32_t i = 0; i < 236; ++i) {
      // One coordinate stays on the area's first line while the other advances by i. Red is read
      // when moving across the columns, green when moving down the rows.
      const uint8_t* p = &picture[(size_t{alongRows ? 2 : 2 + i} * 1280 + (alongRows ? 2 + i : 2)) * 4];
      const int texel = alongRows ? p[0] : p[1];
      if (texel != last) {
        EXPECT_EQ(texel, last + 1) << "at " << i;
        runs.push_back(0);
        last = texel;
      }
      ++runs.back();
    }
    ASSERT_EQ(runs.size(), 16u);
    for (uint32_t run : runs) EXPECT_TRUE(run == 14 || run == 15) << run;
  }
}

TEST(TextureViewPicture, BlendsOverAnEightPixelCheckerboard) {
  struct Case {
    const char* name;
    uint8_t r, g, b, a;
    uint32_t c, rowInArea;
    const char* expected;
  };
  // The offsets count picture pixels from the area's corner, not texels, so the squares do not
  // grow with the texture. The division truncates: blue in the half case is (50 × 128 + 127 × 60)
  // / 255 = 54.98, giving 54.
  const Case cases[] = {
      {"transparent, even square", 200, 100, 50, 0, 0, 0, "60 60 60 255"},
      {"transparent, last pixel of the first square", 200, 100, 50, 0, 7, 7, "60 60 60 255"},
      {"transparent, odd square to the right", 200, 100, 50, 0, 8, 0, "90 90 90 255"},
      {"transparent, odd square below", 200, 100, 50, 0, 3, 8, "90 90 90 255"},
      {"transparent, even square diagonally", 200, 100, 50, 0, 8, 8, "60 60 60 255"},
      {"opaque hides the board", 200, 100, 50, 255, 8, 0, "200 100 50 255"},
      {"half: (200 × 128 + 127 × 60) / 255", 200, 100, 50, 128, 0, 0, "130 80 54 255"},
      {"half over the light squares", 200, 100, 50, 128, 8, 0, "145 95 69 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> picture =
        LayOutTexturePicture({Record(0x1000, 64, 64)}, Uniform(c.r, c.g, c.b, c.a));
    EXPECT_EQ(Pixel(picture, 2 + c.c, 2 + c.rowInArea), c.expected);
  }
}

}  // namespace

namespace {

// Texels with every channel varying, alpha too: red = column, green = row, blue = the record's
// number, alpha = (column × 37 + row × 11) mod 256.
bool VaryingTexels(const BoundTexture& t, std::vector<uint8_t>& out) {
  out.resize(size_t{Width(t)} * Height(t) * 4);
  for (uint32_t y = 0; y < Height(t); ++y)
    for (uint32_t x = 0; x < Width(t); ++x) {
      uint8_t* p = &out[(size_t{y} * Width(t) + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(t.baseAddress() >> 12);
      // The alpha wraps at 256, so neighbouring texels blend very differently: column 6 of row 0
      // has 222 and column 7 has 3. Sampling one texel off would show.
      p[3] = static_cast<uint8_t>((x * 37 + y * 11) & 0xFF);
    }
  return true;
}

// The picture worked out pixel by pixel from the destination side: which cell, which drawn
// area, which texel, which checkerboard grey.
std::vector<uint8_t> ExpectedGrid(std::vector<BoundTexture> sortedLargestFirst) {
  // All bytes start as background, and the pixels skipped below keep it. The list must already be
  // in cell order, since nothing is sorted here.
  std::vector<uint8_t> picture(size_t{1280} * 720 * 4, 20);
  std::vector<std::vector<uint8_t>> decoded(sortedLargestFirst.size());
  for (size_t i = 0; i < decoded.size(); ++i) VaryingTexels(sortedLargestFirst[i], decoded[i]);
  for (uint32_t y = 0; y < 720; ++y)
    for (uint32_t x = 0; x < 1280; ++x) {
      // Pixel 700, 250 is in row 1, column 2 of the grid, which is cell 6.
      const uint32_t cell = (y / 240) * 4 + x / 320;
      if (cell >= sortedLargestFirst.size()) continue;
      const BoundTexture& t = sortedLargestFirst[cell];
      const uint32_t w = Width(t), h = Height(t);
      const float s = std::min(236.0f / float(h), 316.0f / float(w));
      const uint32_t rows = std::max(1u, uint32_t(float(h) * s));
      const uint32_t columns = std::max(1u, uint32_t(float(w) * s));
      // Signed arithmetic is needed: the first two pixels of a cell give -2 and -1, which the next
      // test rejects. Unsigned values would wrap.
      const int c = int(x) - int(320 * (cell % 4) + 2), r = int(y) - int(240 * (cell / 4) + 2);
      if (c < 0 || r < 0 || uint32_t(c) >= columns || uint32_t(r) >= rows) continue;
      // The limit to w - 1 keeps the index inside the texture should the float division round up
      // to w at the last column.
      const uint32_t tx = std::min(w - 1, uint32_t(float(c) / s));
      const uint32_t ty = std::min(h - 1, uint32_t(float(r) / s));
      const uint8_t* texel = &decoded[cell][(size_t{ty} * w + tx) * 4];
      const uint32_t g = ((c / 8 + r / 8) % 2 == 1) ? 90 : 60;
      uint8_t* p = &picture[(size_t{y} * 1280 + x) * 4];
      for (int i = 0; i < 3; ++i) p[i] = uint8_t((texel[i] * texel[3] + (255 - texel[3]) * g) / 255);
      p[3] = 255;
    }
  return picture;
}

TEST(TextureViewPicture, ACensusOfThirteenGivesTheExactGrid) {
  // Thirteen sizes, wide, tall and square, magnified and shrunk, given smallest first.
  const uint32_t sizes[13][2] = {{16, 16},  {17, 16},  {16, 40},   {48, 16},  {33, 33},
                                 {64, 20},  {20, 100}, {64, 64},   {100, 50}, {300, 40},
                                 {128, 96}, {256, 256}, {512, 300}};
  std::vector<BoundTexture> census;
  for (uint32_t k = 0; k < 13; ++k) census.push_back(Record((k + 1) << 12, sizes[k][0], sizes[k][1]));
  // Reversing and taking twelve leaves out the first entry, 16 × 16. A size added to the table
  // must keep the areas strictly growing, as the next loop checks.
  std::vector<BoundTexture> expectedOrder(census.rbegin(), census.rbegin() + 12);
  // The areas grow with k, so largest first is the reverse; the smallest is left out.
  for (size_t i = 1; i < expectedOrder.size(); ++i)
    ASSERT_GT(uint64_t{Width(expectedOrder[i - 1])} * Height(expectedOrder[i - 1]),
              uint64_t{Width(expectedOrder[i])} * Height(expectedOrder[i]));
  const std::vector<uint8_t> picture = LayOutTexturePicture(census, VaryingTexels);
  const std::vector<uint8_t> expected = ExpectedGrid(expectedOrder);
  // The loop below indexes both vectors by the first one's size, so unequal sizes have to end the
  // test here.
  ASSERT_EQ(picture.size(), expected.size());
  size_t differing = 0;
  // The counter rises for each differing pixel, but only the first five are printed, which keeps a
  // wholly wrong picture from flooding the output.
  for (size_t i = 0; i < picture.size(); i += 4)
    if (std::memcmp(&picture[i], &expected[i], 4) != 0 && differing++ < 5)
      ADD_FAILURE() << "pixel " << (i / 4) % 1280 << "," << (i / 4) / 1280 << ": "
                    << Pixel(picture, (i / 4) % 1280, (i / 4) / 1280);
  EXPECT_EQ(differing, 0u);
}

}  // namespace

// Texture formats and tiled addressing: the fold, the block table and its names and upload
// kinds, the tiled offsets as vectors and as a layout (every element of a padded surface in a
// place of its own), the packed-tail offset, and the byte sizes of a level and a cube face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// Checks the format tables, the tiled address functions and the size functions built on them,
// first against fixed numbers and then by sweeping whole surfaces. A raw format number goes
// through FoldTextureFormat before the block table is asked, and the table's block edge and byte
// size are what the addressing and size checks count in. The sweeps collect offsets in a set, so
// two elements sharing a place show up as a failed insert. Fetch() builds the inputs for the tail,
// level and cube checks directly, without TextureFetchFromWords.
TEST(TextureFormat, AliasFormatsFoldOntoTheirLayouts) {
  // Numbers without an alias return unchanged, even 63, the last one a six-bit field can hold. A
  // fold does not have to land in the block table: 54 becomes 7, which has no row there.
  const uint32_t folds[][2] = {{50, 6}, {51, 18}, {52, 19}, {53, 20}, {54, 7}, {55, 16},
                               {56, 17}, {49, 49}, {57, 57}, {6, 6}, {0, 0}, {63, 63}};
  for (const auto& [format, folded] : folds) EXPECT_EQ(FoldTextureFormat(format), folded) << format;
}

struct TableRow {
  uint32_t format;
  const char* name;
  uint32_t edge, log2Bytes;
  UploadKind upload;
  uint32_t dxgi, hostEdge, hostBytes;
};

TEST(TextureFormat, BlockTableNamesAndUploads) {
  const TableRow rows[] = {
      {2, "8", 1, 0, kUploadDecoded, 28, 1, 4},
      {3, "1555", 1, 1, kUploadDecoded, 28, 1, 4},
      {4, "565", 1, 1, kUploadDecoded, 28, 1, 4},
      {6, "8888", 1, 2, kUploadDecoded, 28, 1, 4},
      {10, "88", 1, 1, kUploadDecoded, 28, 1, 4},
      {15, "4444", 1, 1, kUploadDecoded, 28, 1, 4},
      {18, "DXT1", 4, 3, kUploadBc1, 71, 4, 8},
      {19, "DXT3", 4, 4, kUploadBc2, 74, 4, 16},
      {20, "DXT5", 4, 4, kUploadBc3, 77, 4, 16},
      {24, "16", 1, 1, kUploadUnorm16, 56, 1, 2},
      {32, "16161616F", 1, 3, kUploadHalf4, 10, 1, 8},
      {38, "32323232F", 1, 4, kUploadFloat4, 2, 1, 16},
      {49, "DXN", 4, 4, kUploadBc5, 83, 4, 16},
      {59, "DXT5A", 4, 3, kUploadBc4, 80, 4, 8},
  };
  // Collects the formats of the table so that the loop further down can demand a refusal for all
  // the others.
  std::set<uint32_t> known;
  for (const TableRow& row : rows) {
    SCOPED_TRACE(row.name);
    known.insert(row.format);
    uint32_t edge = 0, log2Bytes = 0;
    ASSERT_TRUE(FormatBlockInfo(row.format, edge, log2Bytes));
    EXPECT_EQ(edge, row.edge);
    EXPECT_EQ(log2Bytes, row.log2Bytes);
    EXPECT_TRUE(IsDecodableFormat(row.format));
    EXPECT_STREQ(TextureFormatName(row.format), row.name);
    EXPECT_EQ(UploadConversionKind(row.format), row.upload);
    // Guest and host block sizes are separate numbers. Format 2 has one byte per texel in guest
    // memory but is uploaded with four, while DXT1 keeps its 8 bytes per 4 × 4 block on both
    // sides.
    const UploadFormat host = UploadFormatOf(row.upload);
    EXPECT_EQ(host.dxgiFormat, row.dxgi);
    EXPECT_EQ(host.blockEdge, row.hostEdge);
    EXPECT_EQ(host.bytesPerBlock, row.hostBytes);
  }
  // Runs past 63, so numbers too large for the format field are covered as well.
  for (uint32_t format = 0; format < 70; ++format) {
    if (known.count(format)) continue;
    uint32_t edge, log2Bytes;
    EXPECT_FALSE(FormatBlockInfo(format, edge, log2Bytes)) << format;
    EXPECT_FALSE(IsDecodableFormat(format)) << format;
    // Unknown formats also answer kUploadDecoded, so the upload kind alone does not tell whether a
    // format can be decoded; IsDecodableFormat does.
    EXPECT_EQ(UploadConversionKind(format), kUploadDecoded) << format;
    EXPECT_EQ(TextureFormatName(format), "?" + std::to_string(format)) << format;
  }
  EXPECT_FALSE(IsDecodableFormat(53)) << "the table holds folded numbers";
  EXPECT_STREQ(TextureFormatName(FoldTextureFormat(53)), "DXT5");
}

struct Offset2D {
  uint32_t x, y, pitch, k, offset;
};

TEST(TiledAddress, TwoDimensionalOffsets) {
  // With k 2 a macro tile of 32 × 32 elements takes 4096 bytes, so x 32 starts at 4096 and, with
  // two tiles to a row, y 32 starts at 8192. In the last row, (33, 35) at pitch 96 lies in tile 1
  // + 1 × 3 = 4; at k 1 that tile starts at 4 × 2048 = 0x2000, and the remaining 0x32 is the place
  // of (1, 3) inside it.
  const Offset2D vectors[] = {
      {0, 0, 32, 0, 0},       {0, 0, 1024, 4, 0},     {1, 0, 32, 2, 4},
      {8, 0, 32, 2, 64},      {0, 1, 32, 2, 16},      {3, 0, 32, 0, 3},
      {3, 0, 32, 2, 12},      {4, 0, 32, 2, 32},      {0, 2, 32, 2, 256},
      {0, 8, 32, 2, 1152},    {0, 16, 32, 2, 2048},   {32, 0, 64, 2, 4096},
      {0, 32, 64, 2, 8192},   {16, 0, 32, 2, 128},    {0, 1, 32, 0, 16},
      {1, 0, 32, 4, 32},      {2, 0, 32, 4, 256},     {7, 7, 32, 3, 0x738},
      {33, 35, 96, 1, 0x2032},
  };
  for (const Offset2D& v : vectors)
    EXPECT_EQ(TiledOffset2D(v.x, v.y, v.pitch, v.k), v.offset)
        << "(" << v.x << ", " << v.y << ") pitch " << v.pitch << " k " << v.k;
}

// Every element of a padded surface has a place of its own, on an element boundary; the
// untiling also relies on the eight elements of a group keeping fixed distances from the first.
TEST(TiledAddress, TwoDimensionalLayoutIsAPermutationWithFixedGroups) {
  // k runs over every log2Bytes value in the block table, 0 to 4. The pitches are multiples of 32
  // and include 96 and 160, which are not powers of two.
  for (uint32_t k = 0; k <= 4; ++k)
    for (uint32_t pitch : {32u, 64u, 96u, 160u}) {
      SCOPED_TRACE("k " + std::to_string(k) + " pitch " + std::to_string(pitch));
      const uint32_t rows = 64;
      std::set<uint32_t> seen;
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < pitch; ++x) {
          const uint32_t offset = TiledOffset2D(x, y, pitch, k);
          ASSERT_EQ(offset % (1u << k), 0u);
          ASSERT_TRUE(seen.insert(offset).second) << x << ", " << y;
          // The distance from the start of a group depends on x & 7 and k, not on the row or the
          // pitch, so row 0 at pitch 32 can supply it. With k 2, x 11 in row 0 is 64 for the group
          // at x 8 plus 12 for element 3, or 76.
          ASSERT_EQ(offset, TiledOffset2D(x & ~7u, y, pitch, k) + TiledOffset2D(x & 7, 0, 32, k))
              << x << ", " << y;
        }
    }
}

// The largest offset of a macro tile lies at one of its 16 elements with x & 7 = y & 7 = 7: the
// offset grows with the low three bits of x and y, the other bits of the tile only choose the
// bank, the pipe and the half. The 2D upload's change check finds a surface's reach there.
TEST(TiledAddress, LargestOffsetOfATileHasItsLowBitsSet) {
  // The tile step keeps the sweep short on wide surfaces: at pitch 1280 it is 1 + 8 = 9, which
  // visits tiles 0, 9, 18, 27 and 36 of 40. Up to pitch 96 it is 1 and visits every tile.
  for (uint32_t k = 0; k <= 4; ++k)
    for (uint32_t pitch : {32u, 64u, 96u, 160u, 1280u})
      for (uint32_t tileY : {0u, 1u, 2u, 7u, 22u})
        for (uint32_t tileX = 0; tileX < pitch / 32; tileX += 1 + pitch / 160) {
          uint32_t all = 0, corners = 0;
          for (uint32_t y = 32 * tileY; y < 32 * tileY + 32; ++y)
            for (uint32_t x = 32 * tileX; x < 32 * tileX + 32; ++x) {
              const uint32_t offset = TiledOffset2D(x, y, pitch, k);
              all = std::max(all, offset);
              if ((x & 7) == 7 && (y & 7) == 7) corners = std::max(corners, offset);
            }
          // Equality is what allows a search for the reach of a tile to look at 16 elements
          // instead of 1024.
          ASSERT_EQ(corners, all) << "k " << k << " pitch " << pitch << " tile " << tileX << ", "
                                  << tileY;
        }
}

// The offset has 64 bits because TiledOffset3D can return values that do not fit in 32, as the
// last vector shows.
struct Offset3D {
  uint32_t x, y, z, pitch, height, k;
  uint64_t offset;
};

TEST(TiledAddress, ThreeDimensionalOffsets) {
  // With k 2 a 32 × 32 slice holds 4096 bytes. Slice 4 lies at 4 × 4096 + 2176 = 18560, so it is
  // shifted by the same 2176 bytes as y 8. Read as signed, the last offset is -2^35.
  const Offset3D vectors[] = {
      {0, 0, 0, 32, 32, 2, 0},
      {1, 0, 0, 32, 32, 2, 4},
      {2, 0, 0, 32, 32, 2, 8},
      {4, 0, 0, 32, 32, 2, 32},
      {0, 1, 0, 32, 32, 2, 16},
      {0, 0, 1, 32, 32, 2, 1024},
      {8, 0, 0, 32, 32, 2, 64},
      {0, 8, 0, 32, 32, 2, 2176},
      {0, 0, 4, 32, 32, 2, 18560},
      // A packed offset past 2^31 widens as a signed number.
      {0, 0, 1u << 26, 32, 16, 0, 0xFFFFFFF800000000ull},
  };
  for (const Offset3D& v : vectors)
    EXPECT_EQ(TiledOffset3D(v.x, v.y, v.z, v.pitch, v.height, v.k), v.offset)
        << "(" << v.x << ", " << v.y << ", " << v.z << ") k " << v.k;
}

TEST(TiledAddress, ThreeDimensionalLayoutIsAPermutation) {
  for (uint32_t k : {0u, 2u, 4u}) {
    SCOPED_TRACE(k);
    // Eight slices take the sweep past z 4, where the vectors above show an extra shift.
    const uint32_t pitch = 64, height = 32, depth = 8;
    std::set<uint64_t> seen;
    for (uint32_t z = 0; z < depth; ++z)
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < pitch; ++x) {
          const uint64_t offset = TiledOffset3D(x, y, z, pitch, height, k);
          ASSERT_EQ(offset % (1u << k), 0u);
          ASSERT_TRUE(seen.insert(offset).second) << x << ", " << y << ", " << z;
        }
  }
}

// A 2D fetch: format, size, pitch in 32-texel units, tiled, packed mips.
TextureFetch Fetch(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, bool tiled,
                   bool packedMips = false, uint32_t dimension = kTexture2D) {
  TextureFetch f{};
  f.words[0] = kFetchConstantTexture | (pitch << 22) | (tiled ? 1u << 31 : 0);
  f.words[1] = 0x00100000 | format;
  // Always the 2D layout, whatever the dimension, so a volume has to overwrite this word
  // afterwards.
  f.words[2] = (width - 1) | ((height - 1) << 13);
  f.words[5] = (dimension << 9) | (packedMips ? 1u << 11 : 0);
  // Must be set by hand: the zero from the initializer would name column 0 of a tail as a stored
  // place.
  f.packedX = -1;
  return f;
}

TEST(TiledAddress, PackedMipOffsetOfASmallLevel) {
  uint32_t x, y;
  // A 16 × 64 level is tall, so it sits 16 texels across. The second argument converts texels to
  // blocks: 16 / 4 = 4 here, and 16 with an edge of 1. The wide level below moves 16 rows down
  // instead.
  const TextureFetch tall = Fetch(18, 16, 64, 0, true, true);
  PackedMipOffset(tall, 4, x, y, {});
  EXPECT_EQ(x, 4u);
  EXPECT_EQ(y, 0u);
  PackedMipOffset(tall, 1, x, y, {});
  EXPECT_EQ(x, 16u);
  const TextureFetch wide = Fetch(6, 64, 16, 0, true, true);
  PackedMipOffset(wide, 1, x, y, {});
  EXPECT_EQ(x, 0u);
  EXPECT_EQ(y, 16u);
  // The shorter side decides: at 32 it is already past the 16 of the levels above, so no offset
  // applies.
  PackedMipOffset(Fetch(6, 64, 32, 0, true, true), 1, x, y, {});
  EXPECT_EQ(x + y, 0u) << "larger than a tail";
  PackedMipOffset(Fetch(6, 16, 16, 0, true, false), 1, x, y, {});
  EXPECT_EQ(x + y, 0u) << "no packed mips";
  PackedMipOffset(Fetch(6, 16, 16, 0, false, true), 1, x, y, {});
  EXPECT_EQ(x, 16u) << "linear";
  PackedMipOffset(Fetch(6, 16, 16, 0, false, true), 1, x, y, {.packedTiledOnly = true});
  EXPECT_EQ(x + y, 0u) << "linear under MOVRA_PACKED_TILED_ONLY";
  // A place stored by a rebase takes precedence. It comes back unchanged although this level is
  // 256 × 256 and has no packed-mips flag.
  TextureFetch stored = Fetch(6, 256, 256, 0, true, false);
  stored.packedX = 3;
  stored.packedY = 9;
  PackedMipOffset(stored, 1, x, y, {});
  EXPECT_EQ(x, 3u);
  EXPECT_EQ(y, 9u);
}

TEST(TextureSize, BytesOfALevel) {
  // Pitch 4 makes rows of 128 texels. The linear level counts its 100 rows, 128 × 100 × 4 = 51200,
  // while tiling pads them to 128, giving 65536. The 4 × 4 DXT1 level is one block, yet tiled it
  // fills 32 × 32 blocks of 8 bytes.
  EXPECT_EQ(TextureByteSize(Fetch(6, 100, 100, 4, false), {}), 51200u);
  EXPECT_EQ(TextureByteSize(Fetch(6, 100, 100, 4, true), {}), 65536u);
  EXPECT_EQ(TextureByteSize(Fetch(18, 4, 4, 0, true), {}), 8192u);
  EXPECT_EQ(TextureByteSize(Fetch(18, 256, 256, 0, false), {}), 64u * 64 * 8);
  // A linear tail level counts the rows above it.
  EXPECT_EQ(TextureByteSize(Fetch(6, 64, 16, 0, false, true), {}), (16u + 16) * 64 * 4);
  // The depth of 5 is padded to 8 slices, each 32 × 32 texels of 4 bytes.
  TextureFetch volume = Fetch(6, 16, 16, 0, true, false, kTexture3D);
  volume.words[2] = 15 | (15u << 11) | (4u << 22);  // depth 5
  EXPECT_EQ(TextureByteSize(volume, {}), 8u * 32 * 32 * 4);
  // Zero stands for a size that cannot be given, so callers have to tell it from a real byte
  // count. A side of 4096 is still measured; 4097 is not.
  EXPECT_EQ(TextureByteSize(Fetch(7, 64, 64, 0, true), {}), 0u) << "no block geometry";
  EXPECT_EQ(TextureByteSize(Fetch(6, 4097, 16, 0, true), {}), 0u) << "past 4096";
  EXPECT_EQ(TextureByteSize(Fetch(6, 4096, 4096, 0, true), {}), 4096ull * 4096 * 4);
}

TEST(TextureSize, CubeFaceStride) {
  // The 10 × 10 face needs only 1024 bytes even when padded to 32 × 32 at one byte each, yet its
  // stride is 4096.
  EXPECT_EQ(FaceStride(Fetch(6, 64, 64, 0, true, false, kTextureCube), {}), 16384u);
  EXPECT_EQ(FaceStride(Fetch(2, 10, 10, 0, false, false, kTextureCube), {}), 4096u);
  EXPECT_EQ(FaceStride(Fetch(18, 128, 128, 0, true, false, kTextureCube), {}), 8192u);
  // Formats without block geometry fall back on their element size.
  EXPECT_EQ(FaceStride(Fetch(26, 64, 64, 0, true, false, kTextureCube), {}), 32768u);
  EXPECT_EQ(FaceStride(Fetch(27, 64, 64, 0, true, false, kTextureCube), {}), 8192u);
  EXPECT_EQ(FaceStride(Fetch(7, 64, 64, 0, true, false, kTextureCube), {}), 16384u);
  // The switch turns off the element size lookup, and format 26 is then counted with 4 bytes
  // instead of 8: 64 × 64 × 4 = 16384.
  EXPECT_EQ(FaceStride(Fetch(26, 64, 64, 0, true, false, kTextureCube), {.noFaceStrideBpp = true}),
            16384u);
  // 511 is the largest pitch the 9-bit field holds, 511 × 32 = 16352 texels, and it sets the row
  // length although the face is only 8192 wide. The limit of 4096 seen in TextureByteSize does not
  // apply here.
  EXPECT_EQ(FaceStride(Fetch(6, 8192, 8192, 511, true, false, kTextureCube), {}),
            16352u * 8192 * 4);
}

}  // namespace
}  // namespace quab2gpu

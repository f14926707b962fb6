// Guest texture formats and memory layouts: the fold of alias formats, the block geometry of
// the formats the system reads, their names (and which of them name block formats), how each is
// uploaded, the tiled address of an
// element in 2D and 3D surfaces, a level's place in a packed mip tail, and the byte sizes of a
// level and of a cube face. Pure functions without state. Free of Windows headers.
#pragma once

#include <cstdint>
#include <cstring>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

// Folded format numbers the system reads (word 1 bits 0-5 after FoldTextureFormat).
enum TextureFormat : uint32_t {
  kFormat8 = 2,
  kFormat1555 = 3,
  kFormat565 = 4,
  kFormat8888 = 6,
  kFormat88 = 10,
  kFormat4444 = 15,
  kFormatDxt1 = 18,
  kFormatDxt3 = 19,
  kFormatDxt5 = 20,
  kFormat16 = 24,
  kFormat16161616F = 32,
  kFormat32323232F = 38,
  kFormatDxn = 49,
  kFormatDxt5A = 59,
};

// The "as 16_16_16_16" formats 50 to 56 are read as 6, 18, 19, 20, 7, 16 and 17 (only the
// sampler's expansion differs); every other number is its own. Every format decision folds first.
uint32_t FoldTextureFormat(uint32_t format);

// Block edge in texels (1, or 4 for the 4 × 4 block formats) and log2 of the bytes of one block
// of a folded format; false for a format not in the table above.
bool FormatBlockInfo(uint32_t format, uint32_t& edge, uint32_t& log2Bytes);
// The CPU decoder reads exactly the formats of the table.
bool IsDecodableFormat(uint32_t format);

// Any thread. Short name of a folded format for logs and dump files; other formats give "?%u"
// in a buffer of the calling thread, valid until its next call.
const char* TextureFormatName(uint32_t format);

// A format name of TextureFormatName that begins "DXT", "DXN" or "CTX": a block-compressed
// format, which no resolve writes and whose uploads and cubes are never made of resolved images.
inline bool StartsWithBlockName(const char* name) {
  return std::strncmp(name, "DXT", 3) == 0 || std::strncmp(name, "DXN", 3) == 0 ||
         std::strncmp(name, "CTX", 3) == 0;
}

// `value` rounded up to a multiple of `multiple` (above 0): row pitches and ring placements.
inline uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// How a format is uploaded when the GPU-native path is allowed: 0 decoded on the CPU to RGBA8,
// the others copied as their blocks into the GPU format of UploadFormatOf.
enum UploadKind : uint32_t {
  kUploadDecoded = 0,
  kUploadBc1 = 1,
  kUploadBc2 = 2,
  kUploadBc3 = 3,
  kUploadBc4 = 4,
  kUploadBc5 = 5,
  kUploadHalf4 = 6,
  kUploadUnorm16 = 7,
  kUploadFloat4 = 8,
};
UploadKind UploadConversionKind(uint32_t format);

// The host texture of an upload kind: its DXGI_FORMAT number, its block edge and bytes per block.
struct UploadFormat {
  uint32_t dxgiFormat;
  uint32_t blockEdge;
  uint32_t bytesPerBlock;
};
UploadFormat UploadFormatOf(UploadKind kind);

// Byte offset of element (x, y) of a tiled 2D surface whose rows hold `pitch` elements (a
// multiple of 32) of 2^log2Bpp bytes; an element is a texel or a 4 × 4 block. The offset of
// element (x | t, y) for t < 8 and x a multiple of 8 is that of (x, y) plus TiledOffset2D(t, 0,
// 32, log2Bpp), which the untiling uses to place eight elements per call.
// Its parts combine without carries: bits 6 and 7 hold (((y & 8) >> 2) + (x >> 3)) & 3 and
// nothing else, which the untiling uses to place a 32-element tile row from one call.
inline uint32_t TiledOffset2D(uint32_t x, uint32_t y, uint32_t pitch, uint32_t log2Bpp) {
  const uint32_t k = log2Bpp;
  // Rows of 32-element macro tiles, then the element's place in its tile: the low bits of y and
  // x interleave inside a 16-byte run, and bits 3 of y and x pick the bank and the pipe.
  const uint32_t macroY = ((y >> 5) * (pitch >> 5)) << (k + 7);
  const uint32_t microY = ((y & 6) << 2) << k;
  const uint32_t outer = macroY + ((microY & ~15u) << 1) + (microY & 15) + ((y & 8) << (k + 3)) +
                         ((y & 1) << 4);
  const uint32_t macroX = (x >> 5) << (k + 7);
  const uint32_t microX = (x & 7) << k;
  const uint32_t offset = outer + macroX + ((microX & ~15u) << 1) + (microX & 15);
  const uint32_t result = ((offset & ~511u) << 3) + ((offset & 0x1C0) << 2) + (offset & 63) +
                          ((y & 16) << 7) + (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
  return result >> k << k;
}

// Byte offset of element (x, y, z) of a tiled 3D surface of padded `pitch` elements a row and
// `height` rows a slice (both multiples of 32).
uint64_t TiledOffset3D(uint32_t x, uint32_t y, uint32_t z, uint32_t pitch, uint32_t height,
                       uint32_t log2Bpp);

// The block geometry of a fetch's level 0, every size in elements of 2^log2Bytes bytes.
struct SurfaceGeometry {
  uint32_t edge;       // texels per block side
  uint32_t log2Bytes;  // log2 of bytes per element
  uint32_t blocksWide;
  uint32_t blocksHigh;
  uint32_t rowBlocks;  // elements per row in memory: the larger of the width and the pitch
};
// False when the folded format is not in the block table.
bool FetchGeometry(const TextureFetch& fetch, SurfaceGeometry& out);

// Offset in blocks of the fetch's level 0 inside a packed mip tail ((0, 0) when it is in none):
// the offsets RebaseToMip stored, else those of a small level that itself starts a tail.
void PackedMipOffset(const TextureFetch& fetch, uint32_t edge, uint32_t& x, uint32_t& y,
                     const TextureSwitches& switches);

// Bytes of the fetch's level 0 in guest memory, with the padding of its layout; 0 for a format
// not in the block table or a side past 4096.
uint64_t TextureByteSize(const TextureFetch& fetch, const TextureSwitches& switches);

// Bytes from one cube face to the next in guest memory: a face's padded size rounded up to 4 KiB.
uint32_t FaceStride(const TextureFetch& fetch, const TextureSwitches& switches);

}  // namespace quab2gpu

/*
 * Answers, from a fetch constant or a bare format number, how a guest texture is laid out in
 * memory: block size, row length, byte counts, and the byte offset of an element in a tiled
 * volume. One format table feeds the lookups. The size functions fold the format number first,
 * then turn texels into blocks, then round to tiles where the layout calls for it. Apart from one
 * per-thread name buffer there is no mutable state, so calls need no order.
 */
#include "xenos/texture_format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace quab2gpu {
namespace {

struct FormatEntry {
  uint32_t format;
  const char* name;
  uint32_t edge;
  // Bytes of a whole block, not of a texel: edge 4 with 3 here means 8 bytes for 16 texels.
  uint32_t log2Bytes;
  UploadKind upload;
};

constexpr FormatEntry kFormats[] = {
    {kFormat8, "8", 1, 0, kUploadDecoded},
    {kFormat1555, "1555", 1, 1, kUploadDecoded},
    {kFormat565, "565", 1, 1, kUploadDecoded},
    {kFormat8888, "8888", 1, 2, kUploadDecoded},
    {kFormat88, "88", 1, 1, kUploadDecoded},
    {kFormat4444, "4444", 1, 1, kUploadDecoded},
    {kFormatDxt1, "DXT1", 4, 3, kUploadBc1},
    {kFormatDxt3, "DXT3", 4, 4, kUploadBc2},
    {kFormatDxt5, "DXT5", 4, 4, kUploadBc3},
    {kFormat16, "16", 1, 1, kUploadUnorm16},
    {kFormat16161616F, "16161616F", 1, 3, kUploadHalf4},
    {kFormat32323232F, "32323232F", 1, 4, kUploadFloat4},
    {kFormatDxn, "DXN", 4, 4, kUploadBc5},
    {kFormatDxt5A, "DXT5A", 4, 3, kUploadBc4},
};

const FormatEntry* Find(uint32_t format) {
  for (const FormatEntry& entry : kFormats)
    if (entry.format == format) return &entry;
  return nullptr;
}

// Host formats by upload kind, DXGI_FORMAT numbers: R8G8B8A8_UNORM, BC1 to BC5 UNORM,
// R16G16B16A16_FLOAT, R16_UNORM, R32G32B32A32_FLOAT.
constexpr UploadFormat kUploadFormats[] = {
    {28, 1, 4}, {71, 4, 8}, {74, 4, 16}, {77, 4, 16}, {80, 4, 8},
    {83, 4, 16}, {10, 1, 8}, {56, 1, 2}, {2, 1, 16},
};

// Formats 50 to 56 in order.
constexpr uint32_t kFoldedAs16[] = {6, 18, 19, 20, 7, 16, 17};

constexpr uint32_t Align(uint32_t value, uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Number of significant bits: 0 for 0.
uint32_t BitLength(uint32_t value) {
  // Sizes minus one have at most 13 bits, so the shift count stays far below 32, where it would be
  // undefined.
  uint32_t bits = 0;
  while (value >> bits) ++bits;
  return bits;
}

}  // namespace

uint32_t FoldTextureFormat(uint32_t format) {
  return format >= 50 && format <= 56 ? kFoldedAs16[format - 50] : format;
}

// On false, edge and log2Bytes keep the caller's values. The number is looked up as given, so fold
// it first.
bool FormatBlockInfo(uint32_t format, uint32_t& edge, uint32_t& log2Bytes) {
  const FormatEntry* entry = Find(format);
  if (!entry) return false;
  edge = entry->edge;
  log2Bytes = entry->log2Bytes;
  return true;
}

bool IsDecodableFormat(uint32_t format) { return Find(format) != nullptr; }

const char* TextureFormatName(uint32_t format) {
  if (const FormatEntry* entry = Find(format)) return entry->name;
  // The result for an unknown format lasts until the same thread asks for another unknown one; a
  // long number is cut to fit.
  thread_local char unknown[8];
  std::snprintf(unknown, sizeof(unknown), "?%u", format);
  return unknown;
}

UploadKind UploadConversionKind(uint32_t format) {
  const FormatEntry* entry = Find(format);
  // An unknown format gives the same kind as a known one that is decoded; IsDecodableFormat tells
  // them apart.
  return entry ? entry->upload : kUploadDecoded;
}

UploadFormat UploadFormatOf(UploadKind kind) {
  // The table is indexed by kind, so its order must follow UploadKind.
  return kind < std::size(kUploadFormats) ? kUploadFormats[kind] : kUploadFormats[0];
}

uint64_t TiledOffset3D(uint32_t x, uint32_t y, uint32_t z, uint32_t pitch, uint32_t height,
                       uint32_t log2Bpp) {
  // Counts units of 32 × 16 × 4 elements, so pitch and height must already be whole multiples of
  // 32 elements. For x 33, y 1, z 0, pitch 64 and 4-byte elements, macro is 0, packed 129, p 516
  // and the result 0x2000 + 0x10 + 4 = 8212.
  const uint32_t macro = ((y >> 4) + (z >> 2) * (height >> 4)) * (pitch >> 5);
  const uint32_t packed =
      (x & 7) | ((y & 6) << 2) | ((z & 3) << 5) | (((x >> 5) + macro) << 7);
  // The hardware widens the packed offset as a signed 32-bit value.
  const uint64_t p =
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(packed))) << log2Bpp;
  // Flips every 8 rows and every 4 slices; it sets bit 11 and inverts bit 7, hence the XOR below,
  // while the other terms occupy separate bits.
  const uint64_t t = ((y >> 3) ^ (z >> 2)) & 1;
  return ((p << 4) & ~uint64_t{0xFFF}) | ((p << 3) & 0x700) | ((p << 1) & 0x20) | (p & 0xF) |
         ((uint64_t{(x & 0x18) << 3}) ^ (t << 7)) | (t << 11) | (uint64_t{y & 1} << 4);
}

bool FetchGeometry(const TextureFetch& fetch, SurfaceGeometry& out) {
  if (!FormatBlockInfo(FoldTextureFormat(fetch.format()), out.edge, out.log2Bytes)) return false;
  const uint32_t e = out.edge;
  // Rounds up from the size minus one: 5 texels with edge 4 give (4 + 4) / 4 = 2 blocks.
  out.blocksWide = (fetch.widthMinusOne() + e) / e;
  out.blocksHigh = (fetch.heightMinusOne() + e) / e;
  out.rowBlocks = std::max(out.blocksWide, fetch.pitch() * 32 / e);
  return true;
}

void PackedMipOffset(const TextureFetch& fetch, uint32_t edge, uint32_t& x, uint32_t& y,
                     const TextureSwitches& switches) {
  // RebaseToMip has already placed this level, in blocks.
  if (fetch.packedX != -1) {
    x = static_cast<uint32_t>(fetch.packedX);
    y = static_cast<uint32_t>(fetch.packedY);
    return;
  }
  x = y = 0;
  if ((switches.packedTiledOnly && !fetch.tiled()) || !fetch.packedMips()) return;
  const uint32_t lw = BitLength(fetch.widthMinusOne());
  const uint32_t lh = BitLength(fetch.heightMinusOne());
  // A side of 16 gives 4 bits and one of 17 gives 5, so a single side of 16 or less is enough to
  // go on.
  if (std::min(lw, lh) > 4) return;  // larger than a tail
  // A tail's small levels sit beside the 16-texel corner of its first level: below it in a wide
  // tail, to its right in a tall or square one.
  const uint32_t offset = 16 / std::max(edge, 1u);
  if (lh < lw)
    y = offset;
  else
    x = offset;
}

uint64_t TextureByteSize(const TextureFetch& fetch, const TextureSwitches& switches) {
  SurfaceGeometry g;
  if (!FetchGeometry(fetch, g)) return 0;
  // The OR exceeds 4095 as soon as either side is over 4096 texels.
  if ((fetch.widthMinusOne() | fetch.heightMinusOne()) > 4095) return 0;
  const uint32_t k = g.log2Bytes;
  if (fetch.dimension() == kTexture3D) {
    const uint64_t depth = Align(fetch.depthMinusOne() + 1, 4);
    return (depth * Align(g.blocksHigh, 32) * Align(g.rowBlocks, 32)) << k;
  }
  if (fetch.tiled()) return (uint64_t{Align(g.blocksHigh, 32)} * Align(g.rowBlocks, 32)) << k;
  uint32_t packedX, packedY;
  PackedMipOffset(fetch, g.edge, packedX, packedY, switches);
  // The size counts from the base address, so rows above the level in its tail are included.
  return ((uint64_t{g.blocksHigh} + packedY) * g.rowBlocks) << k;
}

uint32_t FaceStride(const TextureFetch& fetch, const TextureSwitches& switches) {
  const uint32_t format = FoldTextureFormat(fetch.format());
  uint32_t edge = 1, k = 2;
  if (!FormatBlockInfo(format, edge, k)) {
    edge = 1;
    k = 2;
    if (!switches.noFaceStrideBpp) {
      if (format == 21 || format == 26 || format == 29 || format == 37) k = 3;
      if (format == 24 || format == 27 || format == 30) k = 1;
    }
  }
  uint64_t rows = (fetch.heightMinusOne() + edge) / edge;
  uint64_t rowBlocks = std::max((fetch.widthMinusOne() + edge) / edge, fetch.pitch() * 32 / edge);
  if (fetch.tiled()) {
    rows = Align(static_cast<uint32_t>(rows), 32);
    rowBlocks = Align(static_cast<uint32_t>(rowBlocks), 32);
  }
  const uint64_t bytes = (rows * rowBlocks) << k;
  // The largest case, 16352 × 8192 blocks of 16 bytes, is below 2^32, so the cast loses nothing. A
  // tiled 64 × 64 level of 8-byte blocks with pitch 2 grows from 16 × 16 to 32 × 32 blocks: 8192
  // bytes.
  return static_cast<uint32_t>((bytes + 4095) / 4096 * 4096);
}

}  // namespace quab2gpu

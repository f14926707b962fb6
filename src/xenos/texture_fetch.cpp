#include "xenos/texture_fetch.h"

#include <algorithm>

#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kPitchMask = 0x1FFu << 22;
constexpr uint32_t kDimensionMask = 0x3u << 9;
constexpr uint32_t kSizeKeptBits = 0xFC000000;  // word 2 above the 2D width and height

void SetPitch(TextureFetch& fetch, uint32_t pitch) {
  fetch.words[0] = (fetch.words[0] & ~kPitchMask) | ((pitch & 0x1FF) << 22);
}

void SetBaseAddress(TextureFetch& fetch, uint32_t address) {
  fetch.words[1] = (fetch.words[1] & 0xFFF) | (address & 0xFFFFF000);
}

// Word 2 of a level of width × height, always in the 2D layout.
void SetLevelSize(TextureFetch& fetch, uint32_t width, uint32_t height) {
  fetch.words[2] = (fetch.words[2] & kSizeKeptBits) | (std::max(width, 1u) - 1) |
                   ((std::max(height, 1u) - 1) << 13);
}

uint32_t BitLength(uint32_t value) {
  uint32_t bits = 0;
  while (value >> bits) ++bits;
  return bits;
}

// The smallest power of two above value.
uint32_t PowerAbove(uint32_t value) { return 1u << BitLength(value); }

bool PowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

constexpr uint32_t Align(uint32_t value, uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

TextureFetch TextureFetchFromWords(const uint32_t words[kTextureFetchWords],
                                   const TextureSwitches& switches) {
  TextureFetch fetch{};
  std::copy(words, words + kTextureFetchWords, fetch.words);
  fetch.packedX = -1;
  fetch.packedY = 0;
  // A 1D constant carries a 24-bit width; up to 8192 texels it is sampled as one row of a 2D
  // texture, whose width field it already fills.
  if (!switches.noOneDimensional && fetch.fetchType() == kFetchConstantTexture &&
      fetch.dimension() == kTexture1D && (fetch.words[2] & 0x00FFE000) == 0) {
    fetch.words[2] &= 0xFC001FFF;
    fetch.words[5] = (fetch.words[5] & ~kDimensionMask) | (kTexture2D << 9);
    if (fetch.pitch() == 0) SetPitch(fetch, (fetch.widthMinusOne() >> 5) + 1);
  }
  return fetch;
}

bool WantsMinLevelRebase(const TextureFetch& fetch, const TextureSwitches& switches) {
  return !switches.noMipMin && fetch.minLevel() != 0 &&
         fetch.fetchType() == kFetchConstantTexture && fetch.dimension() == kTexture2D;
}

bool RebaseToMinLevel(const TextureFetch& fetch, TextureFetch& out,
                      const TextureSwitches& switches) {
  TextureFetch start = fetch;
  start.packedX = -1;
  start.packedY = 0;
  if (!RebaseToMip(start, fetch.minLevel(), out, switches)) return false;
  out.words[4] &= 0xFFFFFC03;  // minimum and maximum level 0
  out.words[5] &= 0x00000FFF;  // no mip chain
  return true;
}

bool RebaseToMip(const TextureFetch& fetch, uint32_t level, TextureFetch& out,
                 const TextureSwitches& switches) {
  uint32_t edge, log2Bytes;
  if (!FormatBlockInfo(FoldTextureFormat(fetch.format()), edge, log2Bytes)) return false;
  if (level == 0) {
    out = fetch;
    return true;
  }
  const uint32_t w1 = fetch.widthMinusOne(), h1 = fetch.heightMinusOne();
  const uint32_t width = w1 + 1, height = h1 + 1;
  if (fetch.mipAddress() == 0 || level > fetch.maxLevel() || !fetch.tiled()) return false;
  if (switches.noNpotMips && !(PowerOfTwo(width) && PowerOfTwo(height))) return false;

  // Levels are laid out from the mip address on at their padded power-of-two sizes, each tiled
  // and 4 KiB aligned, until the first level whose smaller side is 16 or less: that one and all
  // smaller share one packed tail.
  const uint32_t paddedWidth = PowerAbove(w1), paddedHeight = PowerAbove(h1);
  uint32_t address = fetch.mipAddress();
  for (uint32_t k = 1;; ++k) {
    const uint32_t levelWidth = std::max(paddedWidth >> k, 1u);
    const uint32_t levelHeight = std::max(paddedHeight >> k, 1u);
    if (std::min(levelWidth, levelHeight) < 17) break;
    if (k == level) {
      out = fetch;
      SetBaseAddress(out, address);
      SetPitch(out, PowerOfTwo(width) && PowerOfTwo(height) ? 0 : (levelWidth + 31) >> 5);
      SetLevelSize(out, width >> level, height >> level);
      return true;
    }
    const uint64_t bytes = uint64_t{Align((levelHeight + edge - 1) / edge, 32)} *
                           Align((levelWidth + edge - 1) / edge, 32) << log2Bytes;
    address += static_cast<uint32_t>((bytes + 4095) / 4096 * 4096);
  }
  if (!switches.mipTail) return false;

  // Inside the tail the first two levels after its largest stand beside it on the short axis,
  // the smaller ones in a row on the long axis.
  const uint32_t lw = BitLength(w1), lh = BitLength(h1);
  const uint32_t base = std::min(lw, lh) > 4 ? std::min(lw, lh) - 4 : 0;
  const uint32_t r = level - base;
  const uint32_t offset = r <= 2 ? 16u >> r : (1u << (std::max(lw, lh) - base)) >> (r - 2);
  const bool wide = lh < lw;
  const bool onX = wide ? r > 2 : r <= 2;
  out = fetch;
  SetBaseAddress(out, address);
  SetPitch(out, 1);
  SetLevelSize(out, width >> level, height >> level);
  out.packedX = static_cast<int32_t>(onX ? offset / edge : 0);
  out.packedY = static_cast<int32_t>(onX ? 0 : offset / edge);
  return true;
}

}  // namespace quab2gpu

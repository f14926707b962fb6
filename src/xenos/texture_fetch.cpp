#include "xenos/texture_fetch.h"

#include <algorithm>
#include <iterator>

namespace quab2gpu {
namespace {

// Texture formats of word 1 bits 0 to 5 that this file names.
enum TextureFormat : uint32_t {
  kFormat8 = 2,
  kFormat1555 = 3,
  kFormat565 = 4,
  kFormat655 = 5,
  kFormat8888 = 6,
  kFormat2101010 = 7,
  kFormat88 = 10,
  kFormat4444 = 15,
  kFormat101111 = 16,
  kFormat111110 = 17,
  kFormatDxt1 = 18,
  kFormatDxt23 = 19,
  kFormatDxt45 = 20,
  kFormatDxn = 49,
  kFormat8888As16 = 50,  // first of the seven "as 16_16_16_16" formats
  kFormat111110As16 = 56,
  kFormatDxt3a = 58,
  kFormatDxt5a = 59,
};

// The families of kFormat8888As16 .. kFormat111110As16, in that order.
constexpr uint32_t kAs16Families[] = {kFormat8888,    kFormatDxt1,   kFormatDxt23, kFormatDxt45,
                                      kFormat2101010, kFormat101111, kFormat111110};

// Layouts a viewer turns into RGBA without guessing: packed colour texels of 8, 16 or 32 bits and
// the 4 × 4 colour and alpha blocks. Left out on purpose: depth, the YUV pairs, the EDRAM and
// MPEG/interlaced variants, and the 16- and 32-bit integer and float formats, whose values have
// no display range of their own.
constexpr uint32_t kDecodableFormats[] = {
    kFormat8,      kFormat1555,   kFormat565,    kFormat655,   kFormat8888,
    kFormat2101010, kFormat88,    kFormat4444,   kFormat101111, kFormat111110,
    kFormatDxt1,   kFormatDxt23,  kFormatDxt45,  kFormatDxn,   kFormatDxt3a,
    kFormatDxt5a,
};

constexpr uint32_t kDimensionShift = 9;
constexpr uint32_t kDimensionMask = 0x3u << kDimensionShift;
constexpr uint32_t kOneDimensionalWidthMask = 0xFFFFFF;  // width - 1 of a 1D constant
constexpr uint32_t kTwoDimensionalWidthMax = 0x1FFF;     // width - 1 field of a 2D constant

}  // namespace

TextureFetch DecodeTextureFetch(const uint32_t words[kTextureFetchWords],
                                bool keepOneDimensional) {
  TextureFetch fetch;
  std::copy(words, words + kTextureFetchWords, fetch.words);
  // The mip range is the texture subsystem's to compute (and to rebase under MOVRA_NO_MIP_MIN);
  // until it does, readers treat -1 as "all levels the constant names".
  fetch.mipMin = -1;
  fetch.mipMax = -1;
  if (!keepOneDimensional && fetch.Dimension() == kTexture1D) {
    // One row of one layer: the translator samples a 1D texture at (x, 0.5), the middle of that
    // row. The 2D width field has 13 bits; longer rows keep their first 8192 texels.
    const uint32_t widthMinusOne =
        std::min(fetch.words[2] & kOneDimensionalWidthMask, kTwoDimensionalWidthMax);
    fetch.words[2] = widthMinusOne;
    fetch.words[5] = (fetch.words[5] & ~kDimensionMask) | (kTexture2D << kDimensionShift);
  }
  return fetch;
}

uint32_t BaseTextureFormat(uint32_t format) {
  if (format >= kFormat8888As16 && format <= kFormat111110As16)
    return kAs16Families[format - kFormat8888As16];
  return format;
}

bool IsDecodableFormat(uint32_t format) {
  const uint32_t base = BaseTextureFormat(format);
  return std::find(std::begin(kDecodableFormats), std::end(kDecodableFormats), base) !=
         std::end(kDecodableFormats);
}

}  // namespace quab2gpu

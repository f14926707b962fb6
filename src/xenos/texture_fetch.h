// Texture fetch constants as the drawing code reads them: the six words of a slot from the
// calling thread's registers, the one-dimensional → two-dimensional rule, the format family
// and whether the CPU decoders know a format's block layout. Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

constexpr uint32_t kTextureFetchSlots = 32;
constexpr uint32_t kTextureFetchWords = 6;

// One texture fetch constant, 32 bytes: the slot's six words in host byte order, then the
// decoded mip range (-1 while not computed).
struct TextureFetch {
  uint32_t words[kTextureFetchWords];
  int32_t mipMin;
  int32_t mipMax;

  uint32_t ConstantType() const { return words[0] & 0x3; }    // 2: a texture
  uint32_t Format() const { return words[1] & 0x3F; }
  uint32_t BaseAddress() const { return words[1] & ~0xFFFu; }
  uint32_t WidthMinusOne() const { return words[2] & 0x1FFF; }
  uint32_t HeightMinusOne() const { return (words[2] >> 13) & 0x1FFF; }
  uint32_t Dimension() const { return (words[5] >> 9) & 0x3; }  // see TextureDimension
};
static_assert(sizeof(TextureFetch) == 32, "the texture viewer receives 32-byte records");

enum TextureDimension : uint32_t {
  kTexture1D = 0,
  kTexture2D = 1,
  kTexture3D = 2,
  kTextureCube = 3,
};

enum : uint32_t { kFetchConstantTexture = 2 };

// Any thread. The record of six words in host order; a one-dimensional constant becomes a
// two-dimensional one of height 1 unless keepOneDimensional. Cannot fail.
TextureFetch DecodeTextureFetch(const uint32_t words[kTextureFetchWords], bool keepOneDimensional);

// The "as 16_16_16_16" formats 50 to 56 share the block layout of 8_8_8_8, DXT1, DXT2_3, DXT4_5,
// 2_10_10_10, 10_11_11 and 11_11_10 (only the sampler's expansion differs); other formats are
// their own family.
uint32_t BaseTextureFormat(uint32_t format);

// Whether the CPU decoders know the block layout of the format (taken through
// BaseTextureFormat), so the texture viewer can show it.
bool IsDecodableFormat(uint32_t format);

}  // namespace quab2gpu

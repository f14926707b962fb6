// Texture fetch constants: the record every texture path starts from, its fields, the two
// corrections applied when a slot is read (1D as one row of 2D, a first sampled level other than
// 0 bound as level 0) and the rebasing of a fetch onto one of its mip levels. Pure functions of
// the six words; the register file, the live switches and the log are the caller's. Free of
// Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

constexpr uint32_t kTextureFetchSlots = 32;
constexpr uint32_t kTextureFetchWords = 6;

enum TextureDimension : uint32_t {
  kTexture1D = 0,
  kTexture2D = 1,
  kTexture3D = 2,
  kTextureCube = 3,
};

enum : uint32_t { kFetchConstantTexture = 2 };

// One slot's texture fetch constant, a plain value copied freely (32 bytes: the texture viewer's
// census keeps copies). The accessors decode the fields of `words`.
struct TextureFetch {
  uint32_t words[kTextureFetchWords];  // host byte order
  int32_t packedX;  // x offset in blocks of this level inside a packed mip tail; -1: not computed
  int32_t packedY;  // y offset in blocks, meaningful when packedX is not -1

  uint32_t fetchType() const { return words[0] & 0x3; }  // kFetchConstantTexture: a texture
  uint32_t pitch() const { return (words[0] >> 22) & 0x1FF; }  // in 32 texels; 0: the width
  bool tiled() const { return (words[0] >> 31) != 0; }
  uint32_t format() const { return words[1] & 0x3F; }  // as the guest wrote it, not folded
  uint32_t endian() const { return (words[1] >> 6) & 0x3; }
  uint32_t baseAddress() const { return words[1] & 0xFFFFF000; }
  uint32_t physicalAddress() const { return words[1] & 0x1FFFF000; }
  uint32_t swizzle() const { return (words[3] >> 1) & 0xFFF; }  // X, Y, Z, W: 3 bits each
  uint32_t minLevel() const { return (words[4] >> 2) & 0xF; }
  uint32_t maxLevel() const { return (words[4] >> 6) & 0xF; }
  uint32_t dimension() const { return (words[5] >> 9) & 0x3; }  // TextureDimension
  bool packedMips() const { return ((words[5] >> 11) & 1) != 0; }
  uint32_t mipAddress() const { return words[5] & 0xFFFFF000; }  // level 1; 0: no mip chain

  // Sizes minus one: a 3D constant packs 11, 11 and 10 bits, every other one 13 and 13 (no
  // depth).
  uint32_t widthMinusOne() const {
    return dimension() == kTexture3D ? words[2] & 0x7FF : words[2] & 0x1FFF;
  }
  uint32_t heightMinusOne() const {
    return dimension() == kTexture3D ? (words[2] >> 11) & 0x7FF : (words[2] >> 13) & 0x1FFF;
  }
  uint32_t depthMinusOne() const { return dimension() == kTexture3D ? words[2] >> 22 : 0; }
};
static_assert(sizeof(TextureFetch) == 32, "the texture viewer receives 32-byte records");

// What the texture code takes from the environment, read by the caller (live switches at each
// use, the others once) and passed down, so these functions keep no state.
struct TextureSwitches {
  bool noOneDimensional = false;  // MOVRA_NO_1D_TEXTURES: 1D constants stay 1D
  bool noMipMin = false;          // MOVRA_NO_MIP_MIN: no rebase onto the first sampled level
  bool noNpotMips = false;        // MOVRA_NO_NPOT_MIPS: no mip levels of non-power-of-two sizes
  bool mipTail = false;           // MOVRA_MIP_TAIL: levels inside the packed tail are addressed
  bool packedTiledOnly = false;   // MOVRA_PACKED_TILED_ONLY: linear levels never sit in a tail
  bool noFaceStrideBpp = false;   // MOVRA_NO_FACE_STRIDE_BPP: unknown formats count 4 bytes
  bool red4444High = false;       // MOVRA_4444_R_HIGH: "4444" red from bits 8-11, blue from 0-3
  bool narrowCopies = false;  // the untiling's 16-byte copies even where 32-byte ones run (tests)
};

// Any thread. The record of a slot's six words (host order) with the 1D correction: a texture
// constant of dimension 1D no wider than 8192 texels becomes 2D of height 1 (its pitch, when 0,
// the width in whole 32-texel units), unless switches.noOneDimensional. packedX is -1.
TextureFetch TextureFetchFromWords(const uint32_t words[kTextureFetchWords],
                                   const TextureSwitches& switches);

// Any thread. Whether the mip-min rebase applies to `fetch` as TextureFetchFromWords made it: a
// 2D texture constant whose first sampled level is not 0, and the rebase not switched off.
bool WantsMinLevelRebase(const TextureFetch& fetch, const TextureSwitches& switches);

// Any thread. `fetch` bound to its first sampled level alone: RebaseToMip onto minLevel, then
// minimum and maximum level 0 and no mip address. False when the level cannot be addressed; `out`
// is unspecified then.
bool RebaseToMinLevel(const TextureFetch& fetch, TextureFetch& out,
                      const TextureSwitches& switches);

// Any thread. A fetch that describes mip level `level` of `fetch` as its level 0 (level 0 is the
// fetch itself). False when the level cannot be addressed: an unknown format, no mip chain, a
// level past maxLevel, a linear texture, a non-power-of-two size under noNpotMips, or a level of
// the packed tail unless switches.mipTail. `out` is unspecified then.
bool RebaseToMip(const TextureFetch& fetch, uint32_t level, TextureFetch& out,
                 const TextureSwitches& switches);

}  // namespace quab2gpu

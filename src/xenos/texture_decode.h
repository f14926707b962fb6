// The CPU texture decoder: guest texture bytes (tiled or linear, in the guest's endian mode) to
// RGBA8 texels with the fetch constant's component swizzle, and the untiling of the formats the
// GPU reads natively. Pure functions of the bytes and the fetch; every read stays inside the
// source span it is given and every write inside the output. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

// No decode makes more texels than a 4096 × 4096 level (64 MiB of output).
constexpr uint64_t kMaxDecodedTexels = 4096ull * 4096;

// Any thread. Decodes the 2D level `fetch` describes from `source`, the host address of its
// level 0 with `sourceBytes` readable bytes, into width × height RGBA8 texels, rows top to
// bottom. Elements past the span stay (0, 0, 0, 0) before the swizzle. False (out unspecified)
// for a fetch that is no texture, a format the decoder does not know, or a side past 4096.
bool DecodeTextureAt(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                     std::vector<uint8_t>& out, const TextureSwitches& switches);

// Any thread. Every slice of a 3D fetch, slice after slice, like DecodeTextureAt; false unless
// the fetch is a 3D texture of a known format of at most kMaxDecodedTexels texels.
bool DecodeVolumeTextureAt(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                           std::vector<uint8_t>& out, const TextureSwitches& switches);

// Any thread. The raw elements (blocks) of a 2D level of a GPU-native format (UploadKind not 0),
// untiled and byte-swapped but not decoded, into rows of rowPitch bytes at `destination`; bytes
// past a row's blocks are not written. False for other formats, a rowPitch shorter than a row,
// or a destination of fewer bytes than the level needs.
bool UntileToLinear(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                    uint8_t* destination, size_t destinationBytes, uint32_t rowPitch,
                    const TextureSwitches& switches);

// The guest endian modes on one element of `size` bytes (1 to 16): 1 swaps the bytes of every
// 16-bit unit, 2 reverses every 32-bit unit, 3 swaps the 16-bit halves of every 32-bit unit; a
// mode whose unit is larger than the element leaves it as it is.
void SwapElement(uint8_t* element, uint32_t size, uint32_t endian);

// One 4 × 4 block of format 18, 19, 20, 49 or 59 (8 or 16 bytes, after the endian swap) into
// 16 RGBA8 texels, texel i at column i % 4 and row i / 4; other formats leave `out` as it is.
void DecodeBlock(uint32_t format, const uint8_t* block, uint8_t out[64]);

// One texel of format 2, 3, 4, 6, 10, 15, 24, 32 or 38 (its element bytes after the endian swap);
// any other format gives (255, 255, 255, 255).
void DecodeTexel(uint32_t format, const uint8_t* element, uint8_t out[4],
                 const TextureSwitches& switches);

// The colour half of a block: two 5:6:5 end points and 2-bit indices; in threeColourMode a block
// whose first end point is not above the second has a third colour halfway and transparent black.
void DecodeColorBlock(const uint8_t block[8], uint8_t out[64], bool threeColourMode);
// The alpha half: two 8-bit end points and 3-bit indices; writes only the A byte of each texel.
void DecodeAlphaBlock(const uint8_t block[8], uint8_t out[64]);

}  // namespace quab2gpu

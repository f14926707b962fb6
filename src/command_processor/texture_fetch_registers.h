// The command processor's side of the texture fetch constants: a slot's record from the
// registers a drawing thread draws from, with the corrections of the read; the fetch-slot filter
// of depth-only draws; the texture code's switches; and decoding a texture from guest memory.
// Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// Any thread. The texture code's switches as they stand: the live ones (MOVRA_NO_1D_TEXTURES,
// MOVRA_NO_MIP_MIN, MOVRA_PACKED_TILED_ONLY, MOVRA_NO_FACE_STRIDE_BPP) now, the others
// (MOVRA_NO_NPOT_MIPS, MOVRA_MIP_TAIL, MOVRA_4444_R_HIGH) as first read.
TextureSwitches CurrentTextureSwitches();

// Drawing thread. Slot 0 to 31 (taken modulo 32) of the register file `context` draws from:
// the 1D correction, then a first sampled level other than 0 bound as the only level (the first
// 40 such binds of the process log a "mipmin:" line). Cannot fail.
void ReadTextureFetch(const DrawContext& context, TextureFetch& out, uint32_t slot);

// Drawing thread. slotMask (bit n: fetch slot n) as it is, unless edramMode is 5 (depth only)
// and the live switch MOVRA_DEPTH_ALPHATEST_EMPTY is off: then only the slots holding a texture
// constant.
uint32_t TextureFetchMask(const DrawContext& context, uint32_t edramMode, uint32_t slotMask);

// Any thread, after the set-up gave the guest base. Level 0 of a 2D fetch, or every slice of a
// 3D one, decoded from guest physical memory (reads stay below its top) to RGBA8; false when it
// cannot be decoded.
bool DecodeTexture(const TextureFetch& fetch, std::vector<uint8_t>& out);
bool DecodeVolumeTexture(const TextureFetch& fetch, std::vector<uint8_t>& out);

}  // namespace quab2gpu

// Resolved images standing in for texture fetches: a 2D fetch whose base address is a resolve
// destination samples the GPU copy the resolve made (its colour texture, its packed depth, or a
// mip chain assembled from the resolved images of the fetch's levels) instead of guest memory.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "uploads/texture_entry.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, TextureLock held, for a fetch whose format is not block-compressed: the
// resolved-image step of the 2D upload. The texture to sample for `fetch`, with its DXGI
// format in `dxgiFormat`, or null (nothing changed) when no usable resolved image lies at the
// fetch's base address (none, or a stale one). Copies a mip chain on the thread's recorder when
// it has to be assembled again.
// It takes ResolvedImageLock (after TextureLock) only to read the images; the chain is made and
// recorded with it released. Sets context.sampledResolvedScene when the fetch samples an image at
// least 1280 texels wide resolved in the current frame. A depth image sampled as "8888" gives its
// packed depth (format 28). Live switches: MOVRA_NO_STALE_RESOLVES (through the lookup) and
// MOVRA_MIP_CHAIN_PER_FRAME (a chain is copied at most once a frame instead of whenever one of
// its images was resolved again).
ID3D12Resource* ResolvedImageTexture(DrawContext& context, const TextureFetch& fetch,
                                     uint32_t& dxgiFormat);

// One level of a mip chain: what the copies need of its resolved image, read under its lock.
struct MipChainLevel {
  ID3D12Resource* resource = nullptr;  // kept alive by the image or the deferred releases
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
  uint64_t serial = 0;
};

// TextureLock held. The mip chains made of resolved images, by chain key; entries live for the
// process: `resource` the chain texture, `contentKey` the chain signature, `checkedFrame` the
// frame of the last copy, `width`, `height`, `dxgiFormat` the chain's host size and format.
std::unordered_map<uint64_t, TextureEntry>& ResolveMipChains();

// The chain's key and signature on plain values.
uint64_t MipChainKey(uint32_t baseAddress, uint32_t format, uint32_t hostWidth,
                     uint32_t hostHeight, uint32_t levels);
uint64_t MipChainSignature(const std::vector<MipChainLevel>& levels);

// Drawing thread, TextureLock held, ResolvedImageLock not held. The chain texture of `levels`
// (at least two; level 0 the base image) at host size hostWidth x hostHeight in `format`: reused
// as it stands while its signature (or, with MOVRA_MIP_CHAIN_PER_FRAME, its frame) holds, else
// made again when its size, format or level count changed (the old one deferred; a failed
// creation ends the process) and copied level by level on the thread's recorder between one
// barrier batch into the copy states and one back.
ID3D12Resource* AssembleMipChain(DrawContext& context, uint64_t key,
                                 const std::vector<MipChainLevel>& levels, uint32_t hostWidth,
                                 uint32_t hostHeight, uint32_t format);

}  // namespace quab2gpu

// Resolved images standing in for texture fetches: a 2D fetch whose base address is a resolve
// destination samples the GPU copy the resolve made (its colour texture, its packed depth, or a
// mip chain assembled from the resolved images of the fetch's levels) instead of guest memory.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, TextureLock held, for a fetch whose format is not block-compressed: the
// resolved-image step of the 2D upload. The texture to sample for `fetch`, with its DXGI
// format in `dxgiFormat`, or null (nothing changed) when no usable resolved image lies at the
// fetch's base address (none, or a stale one). Copies a mip chain on the thread's recorder when
// it has to be assembled again.
ID3D12Resource* ResolvedImageTexture(DrawContext& context, const TextureFetch& fetch,
                                     uint32_t& dxgiFormat);

}  // namespace quab2gpu

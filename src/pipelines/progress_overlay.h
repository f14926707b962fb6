// The shader-progress overlay drawn over the frame.
#pragma once

#include <cstdint>

struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

// Hands out `bytes` of upload space aligned to `alignment`; false when there is none.
using OverlayUploadProvider = bool (*)(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                                       uint64_t* offset, void** mapped);

// Frame-ending thread. Records the overlay image's update on `list`; the image (copy source) or
// null when the overlay has nothing to show. `force` draws it also without progress.
ID3D12Resource* RenderProgressOverlay(ID3D12GraphicsCommandList* list,
                                      OverlayUploadProvider upload, uint32_t force);
// The frame end's provider: space from the current frame slot's upload ring.
bool RingOverlayUpload(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                       uint64_t* offset, void** mapped);

}  // namespace quab2gpu

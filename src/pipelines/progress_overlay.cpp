#include "pipelines/progress_overlay.h"

namespace quab2gpu {

// The overlay has no image yet.
ID3D12Resource* RenderProgressOverlay(ID3D12GraphicsCommandList*, OverlayUploadProvider,
                                      uint32_t) {
  return nullptr;
}

bool RingOverlayUpload(uint64_t, uint64_t, ID3D12Resource**, uint64_t*, void**) { return false; }

}  // namespace quab2gpu

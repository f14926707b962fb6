#include "renderer/front_image_passes.h"

namespace quab2gpu {

// Neither pass has its pipelines yet: the front image is shown as it is.
ID3D12Resource* RunGammaPass(DrawContext&, ID3D12Resource*, uint32_t) { return nullptr; }

ID3D12Resource* RunDebugViews(DrawContext&, ID3D12Resource* shown, uint32_t*) { return shown; }

}  // namespace quab2gpu

// Temporary: replaced when the real step lands.
#include "uploads/resolved_textures.h"

namespace quab2gpu {

ID3D12Resource* ResolvedImageTexture(DrawContext&, const TextureFetch&, uint32_t&) {
  return nullptr;
}

}  // namespace quab2gpu

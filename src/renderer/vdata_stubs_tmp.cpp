// Temporary: replaced when the real step lands.
#include "renderer/index_preparation.h"

namespace quab2gpu {

IndexListEntry* PrepareIndices(DrawContext&, uint32_t, uint32_t, uint32_t) { return nullptr; }

bool GetIndexBuffer(DrawContext&, uint32_t, uint32_t, bool, uint32_t, D3D12_INDEX_BUFFER_VIEW&) {
  return false;
}

}  // namespace quab2gpu

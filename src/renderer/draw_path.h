// The renderer's per-draw path.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread, once per guest draw packet, with the thread's context.
void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
void DrawImpl(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);

}  // namespace quab2gpu

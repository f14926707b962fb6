// The renderer's per-draw path.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread, once per guest draw packet, with the thread's context.
void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
void DrawImpl(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);

// Drawing thread: `count` more draws of the frame (one per draw, a piece's when it ends); the
// frame end's FrameDrawCount holds them.
void AddFrameDraws(uint32_t count);

}  // namespace quab2gpu

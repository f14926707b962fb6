// The fronts of the renderer's draw and frame-end paths: every draw route ends here.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread (command processor, draw worker or piece worker), with its context: one draw as
// the draw packet gave it. Draws through the renderer, or in texture-view mode records the
// textures bound in the registers the context draws from.
void DrawFront(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);

// Frame-ending thread, with its context: the end of frame `frame` showing the front buffer at
// `frontBuffer`.
void FrameEndFront(DrawContext& context, uint64_t frame, uint32_t frontBuffer);

}  // namespace quab2gpu

// The fronts of the renderer's draw and frame-end paths: every draw route ends here.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Drawing thread (command processor, draw worker or piece worker): one draw as the draw packet
// gave it. Draws through the renderer, or in texture-view mode records the bound textures.
void DrawFront(uint32_t initiator, uint32_t indexBase, uint32_t indexSize);

// Frame-ending thread: the end of frame `frame` showing the front buffer at `frontBuffer`.
void FrameEndFront(uint64_t frame, uint32_t frontBuffer);

}  // namespace quab2gpu

#include "renderer/draw_path.h"

#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {

void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  DrawImpl(context, initiator, indexBase, indexSize);
}

// So far a draw only starts the renderer: nothing is recorded for it yet.
void DrawImpl(DrawContext&, uint32_t, uint32_t, uint32_t) {
  if (LiveSwitches().noRender.on) return;
  if (!RendererReady()) InitRenderer();
}

}  // namespace quab2gpu

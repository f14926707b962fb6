#include "renderer/draw_path.h"

#include <atomic>

#include "renderer/frame_begin.h"
#include "renderer/frame_end.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {

void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  DrawImpl(context, initiator, indexBase, indexSize);
}

// So far a draw starts the renderer and opens the frame: nothing is recorded for it yet.
void DrawImpl(DrawContext& context, uint32_t, uint32_t, uint32_t) {
  if (LiveSwitches().noRender.on) return;
  if (!RendererReady()) InitRenderer();
  BeginFrame(context);
}

void AddFrameDraws(uint32_t count) { FrameDrawCount().fetch_add(count, std::memory_order_acq_rel); }

}  // namespace quab2gpu

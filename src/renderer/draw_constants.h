// The per-draw constant blocks: the vertex block (b0, and b2 as the previous frame's for a
// motion draw) and the pixel block (b1), laid out as the translated shaders' prelude declares
// them, and the steps of the draw path that allocate, fill, copy out and bind them.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Drawing thread. Both blocks from the frame's upload ring; false when the ring is full.
bool AllocateConstantBlocks(DrawContext& context, DrawSetup& setup);
// Drawing thread. Float, bool and loop constants of both stages, and whether the draw is hooked.
void FillGuestConstants(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the vertex fetch records. The vertex block's own fields (vwide x-z,
// vfl, vinfo, vdepth, vscale, voffset, vpoint), the host hooks (vuser, Host::onDraw,
// Host::clearBeforeDraw) and the pixel-position register and alpha reference of the pixel block.
void FillVertexInfo(DrawContext& context, DrawSetup& setup);
void RunDrawHooks(DrawContext& context, DrawSetup& setup);
// Drawing thread, last of the fills: vwide w.
void FinishConstantFill(DrawContext& context, DrawSetup& setup);
// Drawing thread, a motion draw: the previous frame's vertex block and the reactive values.
void FillPreviousFrameConstants(DrawContext& context, DrawSetup& setup);
// Drawing thread. Copies the staged fields into the ring blocks and records the root
// constant-buffer views.
void CopyOutConstants(DrawContext& context, DrawSetup& setup);
void RecordConstantViews(DrawContext& context, DrawSetup& setup);

}  // namespace quab2gpu

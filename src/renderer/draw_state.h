// The rasteriser and output-merger state of a draw: the flag fields of the constant blocks that
// the translated shaders emulate the guest's fixed function with, and the host state recorded
// for the draw (each value only when it differs from the thread's cached state).
#pragma once

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Drawing thread, after the viewport scales: vte x and the multisample factors (vscale w,
// voffset w), and the multisample location records.
void FillViewportFlags(DrawContext& context, DrawSetup& setup);
// Drawing thread, before the texture slots: pinfo x, w and pinfo2 (alpha test, scales, colour
// ceiling, exponent bias); after them, the pinfo z flag bits.
void FillPixelInfo(DrawContext& context, DrawSetup& setup);
void FillPixelFlags(DrawContext& context, DrawSetup& setup);
// Drawing thread. Pass placement, viewport, scissor, the pending and hooked clears, the aliased
// depth fill, blend factor, root signature, render targets and pipeline; false: the scissor is
// empty ("empty scissor").
bool RecordDrawState(DrawContext& context, DrawSetup& setup);

}  // namespace quab2gpu

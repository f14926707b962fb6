// The rasteriser and output-merger state of a draw: the flag fields of the constant blocks that
// the translated shaders emulate the guest's fixed function with, and the host state recorded
// for the draw (each value only when it differs from the thread's cached state).
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;
struct LaterClear;

// Drawing thread, after the viewport scales: vte x and the multisample factors (vscale w,
// voffset w), and the multisample location records. Also sets the draw's host scales.
void FillViewportFlags(DrawContext& context, DrawSetup& setup);
// Drawing thread, before the texture slots: pinfo x, w and pinfo2 (alpha test, scales, colour
// ceiling, exponent bias); after them, the pinfo z flag bits and the draw's blend-test flag.
void FillPixelInfo(DrawContext& context, DrawSetup& setup);
void FillPixelFlags(DrawContext& context, DrawSetup& setup);
// Drawing thread. Pass placement, viewport, scissor, the pending and hooked clears, the aliased
// depth fill, blend factor, root signature, render targets and pipeline; false: the scissor is
// empty ("empty scissor").
bool RecordDrawState(DrawContext& context, DrawSetup& setup);

// Drawing thread, a draw with a non-empty scissor: the clear a resolve left for the pass (its
// guest rectangle scaled to host pixels) recorded on the thread's recorder: the colour clear
// after moving the bound colour surface to RENDER_TARGET, the depth clear with depth and stencil.
// Nothing for an empty rectangle or a request whose surface is not bound.
void RecordPendingClear(DrawContext& context, const LaterClear& clear);

// Any thread. The depth of a guest depth clear word (RB_DEPTH_CLEAR: depth in bits 8-31): a
// 20e4 float when `floatDepth`, clamped to 0..1, else 24-bit unorm.
float DecodeDepthClear(uint32_t word, bool floatDepth);
// Any thread. The 24-bit depth word of depth `z` (taken as 0..1): 20e4 when `floatDepth`, else
// unorm rounded to the nearest value.
uint32_t EncodeDepthWord(float z, bool floatDepth);

// Drawing thread. The render-target views of a motion draw's motion-vector and reactive-mask
// targets; false (both 0) while the frame has none, and a motion draw then binds only its
// colour target.
bool MotionTargetViews(uint64_t views[2]);

}  // namespace quab2gpu

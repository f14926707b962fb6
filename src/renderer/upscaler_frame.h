// The upscaler's part of each frame: render scale, the scene-upscale and temporal flags, the
// temporal targets and the jitter.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Frame begin, on the thread's recorder.
void SetupUpscalerFrame(DrawContext& context);
// Frame begin, GPU idle, at an output-size change: releases the temporal depth, motion-vector
// and reactive targets and the scene step's output image; the render size becomes 0 x 0.
void ReleaseTemporalTargets();

}  // namespace quab2gpu

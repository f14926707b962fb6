#include "renderer/upscaler_frame.h"

namespace quab2gpu {

TemporalFrameState& TemporalFrame() {
  static TemporalFrameState state;
  return state;
}

// No upscaler runs yet: no targets, no jitter.
void SetupUpscalerFrame(DrawContext&) {}
void ReleaseTemporalTargets() {}

}  // namespace quab2gpu

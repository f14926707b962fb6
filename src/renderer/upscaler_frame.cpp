#include "renderer/upscaler_frame.h"

#include "edram/resolve_scene.h"

namespace quab2gpu {

TemporalFrameState& TemporalFrame() {
  static TemporalFrameState state;
  return state;
}

// No upscaler runs yet: no targets, no jitter. The frame's resolves look for its scene afresh.
void SetupUpscalerFrame(DrawContext&) {
  TemporalFrameState& temporal = TemporalFrame();
  temporal.sceneAddress = kNoSceneAddress;
  temporal.sceneFromMsaaTiles = 0;
  FirstFullResolve().store(kNoFirstFullResolve, std::memory_order_relaxed);
}
void ReleaseTemporalTargets() {}

ID3D12Resource* UpscalerDepth() { return nullptr; }

}  // namespace quab2gpu

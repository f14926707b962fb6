#include "upscaling/temporal_scene.h"

#include "renderer/upscaler_frame.h"

namespace quab2gpu {

void TemporalUpscaleScene(DrawContext&, uint32_t) { TemporalFrame().sceneStepRan = 1; }

}  // namespace quab2gpu

// The blit root signature and pipelines of the resolves.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Renderer start-up, once the render-target heaps exist.
void CreateBlitPipelines();

// Any thread, once the renderer has its device. The multisample count for a requested
// `samples`: 1 below 2, or while a temporal upscaler is configured (unless MOVRA_TEMPORAL_MSAA is
// set); else the first of min(samples, 8), halved while above 3, that the device supports for
// both the colour (R8G8B8A8_UNORM) and the depth (D24_UNORM_S8_UINT) surfaces, else 1.
uint32_t SupportedSampleCount(uint32_t samples);

}  // namespace quab2gpu

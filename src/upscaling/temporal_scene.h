// The temporal upscaler's scene step: run on the resolved scene image before the first draw
// that samples it. The upscaler evaluation is not made yet: the entry only marks that the step
// ran this frame.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Frame-recording thread (never inside draw pieces), with the guest address of the scene image.
void TemporalUpscaleScene(DrawContext& context, uint32_t address);

}  // namespace quab2gpu

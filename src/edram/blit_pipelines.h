// The blit root signature and pipelines of the resolves.
#pragma once

namespace quab2gpu {

// Renderer start-up, once the render-target heaps exist.
void CreateBlitPipelines();

}  // namespace quab2gpu

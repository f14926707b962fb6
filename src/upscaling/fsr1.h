// The built-in spatial FSR 1 pass.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Frame-ending thread. Upscales the resolved image at `address` to the output-derived size when
// it is smaller, replacing the image's resource; nothing when there is none.
void UpscaleImageFsr1(uint32_t address);

}  // namespace quab2gpu

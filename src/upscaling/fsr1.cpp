#include "upscaling/fsr1.h"

namespace quab2gpu {

// The FSR 1 pipelines are not made yet.
void UpscaleImageFsr1(uint32_t) {}

}  // namespace quab2gpu

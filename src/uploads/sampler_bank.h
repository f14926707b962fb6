// The sampler banks of lean fetch: four banks of eight samplers in the renderer's sampler heap.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Draw or start-up thread. Writes the eight samplers of `bank` (descriptors 8 × bank to
// 8 × bank + 7) from the renderer's sampler template; anisotropy -1 keeps its filters.
void CreateSamplerBank(uint32_t bank, int32_t anisotropy);

}  // namespace quab2gpu

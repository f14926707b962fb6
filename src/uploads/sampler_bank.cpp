#include "uploads/sampler_bank.h"

namespace quab2gpu {

// Banks are not written yet: draws bind no sampler table.
void CreateSamplerBank(uint32_t, int32_t) {}

}  // namespace quab2gpu

#include "renderer/occlusion_queries.h"

namespace quab2gpu {

// No host queries are made yet, so a slot has no answers to read.
void ReadSlotQueryResults(uint32_t) {}

}  // namespace quab2gpu

#include "renderer/occlusion_queries.h"

namespace quab2gpu {

// No host query is begun yet.
void EndOcclusionQuery(DrawContext&) {}
void ResolveFrameQueries(DrawContext&, uint64_t) {}
// Nor is any made, so a slot has no answers to read.
void ReadSlotQueryResults(uint32_t) {}

}  // namespace quab2gpu

#include "renderer/occlusion_queries.h"

namespace quab2gpu {

// No host query is begun yet.
void EndOcclusionQuery(DrawContext&) {}
void ResolveFrameQueries(DrawContext&, uint64_t) {}

}  // namespace quab2gpu

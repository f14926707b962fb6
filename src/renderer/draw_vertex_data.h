// The vertex and index data of a draw: the index route (in place, a host index buffer, or a
// converted list), the vertex fetch records of the vertex block and the bounds of copied
// vertex data.
#pragma once

#include <cstdint>
#include <vector>

#include "translator/shader_translator.h"

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Drawing thread. Decides the index route; false: nothing to draw ("primitive").
bool ChooseIndexRoute(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the pipeline: a converted list's copy into this frame's ring; false:
// the ring is full.
bool CopyConvertedIndices(DrawContext& context, DrawSetup& setup);
// Drawing thread. The vertex fetch records; false: the ring is full.
bool FillVertexFetches(DrawContext& context, DrawSetup& setup);
// Drawing thread. The host index buffer and the index fields of the vertex block; false: a strip
// with cut indices got no index buffer ("strip cut").
bool SetUpIndexBuffer(DrawContext& context, DrawSetup& setup);
// Drawing thread. Topology and index buffer, each recorded when it differs from the cache.
void RecordTopologyAndIndexBuffer(DrawContext& context, DrawSetup& setup);
// Drawing thread. The value of `node` of a vertex shader's reach expressions at index `x`.
float EvalFetchExpr(const DrawContext& context, const std::vector<ReachNode>& nodes,
                    uint32_t node, float x);

}  // namespace quab2gpu

// Evaluation of a vertex shader's reach nodes and fetch reaches: how many bytes of a vertex
// buffer a draw's vertex fetches can read. The renderer bounds its vertex uploads with it; the
// translator's tests check the nodes they produce with it. Free of Windows headers; any thread,
// no allocation, no recursion.
#pragma once

#include <cstdint>
#include <vector>

#include "translator/shader_translator.h"

namespace quab2gpu {

// Where kind-1 nodes read vertex float constants: component `component` (0 to 3) of constant
// `index` (0 to 255) as the shader sees it, already in host byte order. A null `read` reads 0.
struct ReachConstants {
  float (*read)(const void* context, uint32_t index, uint32_t component) = nullptr;
  const void* context = nullptr;
};

// Fetch index values at or past this make the draw read the whole buffer.
constexpr float kReachIndexLimit = 16777216.0f;

// The value of node `node` of `nodes` for one vertex index. False, with `value` 0, when the list
// cannot be evaluated: the node lies past the list or past kMaxReachNodes, an operand names a
// node that is not earlier, or a constant node names a constant past 255 or a component past 3.
// Unknown kinds give 0.
bool EvaluateReachNode(const ReachNode* nodes, size_t count, uint32_t node, uint32_t vertexIndex,
                       const ReachConstants& constants, float& value);

// The byte bound of one fetch from its largest index value: ((trunc(v) + 1) * stride + offset)
// * 4 + 16. False (the whole buffer) when v is negative, NaN or not below kReachIndexLimit.
bool FetchReachBytes(float largestIndex, uint32_t stride, uint32_t offset, uint64_t& bytes);

struct ReachBound {
  bool wholeBuffer = true;  // no bound could be given: upload the whole buffer
  uint64_t bytes = 0;       // with wholeBuffer false: the bytes from the buffer's start
};

// The bytes that the fetches of vertex fetch constant `fetchConstant` read over the vertex
// indices firstIndex to firstIndex + indexCount - 1: the largest bound of its fetch reaches,
// which bounds the upload when it is below the buffer's size. The whole buffer when the shader
// has no reach for that constant, when one has no index node, when a value is out of range or
// the nodes cannot be evaluated, and for an empty range. Costs one pass over the range per
// distinct index node; draw thread, no allocation.
ReachBound VertexBufferReach(const std::vector<ReachNode>& nodes,
                             const std::vector<FetchReach>& reaches, uint32_t fetchConstant,
                             uint32_t firstIndex, uint32_t indexCount,
                             const ReachConstants& constants);

}  // namespace quab2gpu

// The state of the vertex-reach analysis and the operand lookup it shares with the ALU side:
// which reach node each component of every temporary register holds while a vertex shader is
// walked. Free of Windows headers; one state per translation, any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "translator/shader_translator.h"

namespace quab2gpu {

constexpr int32_t kUntracked = -1;

struct VertexReachState {
  // The reach node each register component holds, or kUntracked.
  int32_t registers[64][4];
  // Nodes in the order they were made; operands always name earlier nodes.
  std::vector<ReachNode> nodes;

  // The start of a walk: node 0 is the vertex index and r0.x holds it; every other register
  // component is untracked.
  VertexReachState();
};

// Appends `node` while the list holds fewer than kMaxReachNodes nodes; returns its index, or
// kUntracked when the list is full.
int32_t AppendReachNode(VertexReachState& state, ReachNode node);

// The reach node of channel `channel` (0 to 3) of an ALU source operand, or kUntracked. A direct
// constant gets a new node on every call; absolute value and negation wrap the result in nodes
// of their own, in that order.
int32_t TrackRegisterValue(VertexReachState& state, const AluSource& source, uint32_t channel);

}  // namespace quab2gpu

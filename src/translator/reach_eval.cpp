// Reach-node evaluation. The nodes form an expression list whose operands name earlier nodes,
// so one forward pass over the nodes an index depends on replaces the recursive evaluation, and
// a list that breaks that rule is refused instead of followed.
#include "translator/reach_eval.h"

#include <cmath>

namespace quab2gpu {
namespace {

uint32_t Kind(ReachNode node) { return static_cast<uint32_t>(node & 0xFF); }
uint32_t Component(ReachNode node) { return static_cast<uint32_t>((node >> 8) & 0xFF); }
uint32_t OperandA(ReachNode node) { return static_cast<uint32_t>((node >> 16) & 0xFFFF); }
uint32_t OperandB(ReachNode node) { return static_cast<uint32_t>((node >> 32) & 0xFFFF); }
uint32_t ConstantIndex(ReachNode node) { return static_cast<uint32_t>(node >> 48); }

bool Binary(uint32_t kind) { return kind >= kReachAdd && kind <= kReachMin; }
bool Unary(uint32_t kind) { return kind >= kReachFloor && kind <= kReachRound; }

// The nodes one index depends on, checked once, with their constants read once: constants do
// not change over the vertex indices of a draw.
struct Plan {
  uint32_t last = 0;
  bool needed[kMaxReachNodes] = {};
  float constant[kMaxReachNodes] = {};
};

bool MakePlan(const ReachNode* nodes, size_t count, uint32_t node,
              const ReachConstants& constants, Plan& plan) {
  if (nodes == nullptr || node >= count || node >= kMaxReachNodes) return false;
  plan.last = node;
  plan.needed[node] = true;
  // Operands are earlier, so a backward pass sees every node's users before the node itself.
  for (uint32_t i = node + 1; i-- > 0;) {
    if (!plan.needed[i]) continue;
    ReachNode n = nodes[i];
    uint32_t kind = Kind(n);
    if (kind == kReachConstant) {
      uint32_t index = ConstantIndex(n), component = Component(n);
      if (index > 255 || component > 3) return false;
      plan.constant[i] = constants.read != nullptr ? constants.read(constants.context, index, component)
                                                   : 0.0f;
    } else if (Binary(kind) || Unary(kind)) {
      uint32_t a = OperandA(n), b = OperandB(n);
      if (a >= i || b >= i) return false;
      plan.needed[a] = true;
      plan.needed[b] = true;
    }
  }
  return true;
}

float RunPlan(const Plan& plan, const ReachNode* nodes, uint32_t vertexIndex) {
  float values[kMaxReachNodes];
  for (uint32_t i = 0; i <= plan.last; ++i) {
    if (!plan.needed[i]) continue;
    ReachNode n = nodes[i];
    // Operands of a node that does not take them are never read, only checked.
    float a = 0, b = 0;
    uint32_t kind = Kind(n);
    if (Binary(kind) || Unary(kind)) {
      a = values[OperandA(n)];
      b = values[OperandB(n)];
    }
    float v;
    switch (kind) {
      case kReachVertexIndex: v = static_cast<float>(vertexIndex); break;
      case kReachConstant: v = plan.constant[i]; break;
      case kReachAdd: v = a + b; break;
      case kReachMul: v = a == 0.0f || b == 0.0f ? 0.0f : a * b; break;
      case kReachMax: v = std::fmax(a, b); break;
      case kReachMin: v = std::fmin(a, b); break;
      case kReachFloor: v = std::floor(a); break;
      case kReachTrunc: v = std::trunc(a); break;
      case kReachNegate: v = -a; break;
      case kReachAbs: v = std::fabs(a); break;
      case kReachRound: v = std::floor(a + 0.5f); break;
      default: v = 0.0f; break;
    }
    values[i] = v;
  }
  return values[plan.last];
}

}  // namespace

bool EvaluateReachNode(const ReachNode* nodes, size_t count, uint32_t node, uint32_t vertexIndex,
                       const ReachConstants& constants, float& value) {
  value = 0.0f;
  Plan plan;
  if (!MakePlan(nodes, count, node, constants, plan)) return false;
  value = RunPlan(plan, nodes, vertexIndex);
  return true;
}

bool FetchReachBytes(float largestIndex, uint32_t stride, uint32_t offset, uint64_t& bytes) {
  bytes = 0;
  if (!(largestIndex >= 0.0f && largestIndex < kReachIndexLimit)) return false;
  uint64_t vertices = static_cast<uint64_t>(std::trunc(largestIndex)) + 1;
  bytes = (vertices * stride + offset) * 4 + 16;
  return true;
}

ReachBound VertexBufferReach(const std::vector<ReachNode>& nodes,
                             const std::vector<FetchReach>& reaches, uint32_t fetchConstant,
                             uint32_t firstIndex, uint32_t indexCount,
                             const ReachConstants& constants) {
  ReachBound whole;
  if (indexCount == 0) return whole;
  const uint64_t lastIndex = static_cast<uint64_t>(firstIndex) + indexCount - 1;
  const uint32_t endIndex = lastIndex > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(lastIndex);
  bool any = false;
  uint64_t largest = 0;
  // The mini fetches of a full fetch share its index node: each node is run over the range once.
  float topOf[kMaxReachNodes];
  bool known[kMaxReachNodes] = {};
  for (const FetchReach& reach : reaches) {
    if (reach.fetchConstant != fetchConstant) continue;
    if (reach.indexNode == kNoReachNode || reach.indexNode >= kMaxReachNodes) return whole;
    float& top = topOf[reach.indexNode];
    if (!known[reach.indexNode]) {
      Plan plan;
      if (!MakePlan(nodes.data(), nodes.size(), reach.indexNode, constants, plan)) return whole;
      for (uint32_t index = firstIndex;; ++index) {
        float v = RunPlan(plan, nodes.data(), index);
        // A NaN has no place in the maximum; it decides for the whole buffer.
        if (std::isnan(v)) return whole;
        if (index == firstIndex || v > top) top = v;
        if (index == endIndex) break;
      }
      known[reach.indexNode] = true;
    }
    uint64_t bytes;
    if (!FetchReachBytes(top, reach.stride, reach.offset, bytes)) return whole;
    largest = any && largest > bytes ? largest : bytes;
    any = true;
  }
  if (!any) return whole;
  return ReachBound{false, largest};
}

}  // namespace quab2gpu

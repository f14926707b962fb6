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

// The vertex-reach walk: the exec clauses of a vertex shader in program order up to the first
// exec end, which it gives up at a loop, call, return or jump, and at a clause past the
// program's dwords. Run walks a whole program; the straight-form emitter instead feeds it each
// instruction it decodes (Fetch, Alu), and a false return ends the walk without a result.
class VertexReachWalk {
 public:
  bool Run(const UcodeProgram& program);
  void Fetch(const uint32_t* words);
  void Fetch(const FetchInstruction& fetch);
  // `certain`: the instruction's clause runs unconditionally (plain exec).
  bool Alu(const uint32_t* words, bool certain);
  bool Alu(const AluInstruction& alu, const uint32_t* words, bool certain);
  // Moves the nodes and the fetch reaches into `output`.
  void Finish(TranslatedShader& output);

  VertexReachState state;
  std::vector<FetchReach> reaches;
  bool lost = false;  // a fed walk was given up; Run reports it by its return

 private:
  void Track(const AluInstruction& alu, bool certain);
  int32_t VectorNode(const AluInstruction& alu, uint32_t k);
  int32_t ScalarConstantNode(const AluInstruction& alu);
  int32_t ScalarNode(const AluInstruction& alu);

  uint32_t fetchConstant_ = 0;
  uint32_t stride_ = 0;
  int32_t indexNode_ = kUntracked;
  int32_t previousScalar_ = kUntracked;
};

// True for a vertex shader while MOVRA_NO_VERTEX_REACH is unset.
bool VertexReachWanted(const ShaderTranslator& translator);

}  // namespace quab2gpu

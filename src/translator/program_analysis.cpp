// Whole-program analyses of vertex shaders: the mini-index flag and the vertex-reach nodes. They
// decode the clauses themselves, never read past the program's dwords and emit nothing.
#include "translator/program_analysis.h"

#include <cstdlib>
#include <utility>

#include "common/environment.h"

namespace quab2gpu {
namespace {

bool VertexReachDisabled() {
  static const bool off = EnvironmentSet("MOVRA_NO_VERTEX_REACH");
  return off;
}

// MOVRA_SC_NEG moves the negation of the scalar-constant operations in the emitted text, so
// with it set their results are not followed.
bool ScalarConstantsUntracked() {
  static const bool off = EnvironmentSet("MOVRA_SC_NEG");
  return off;
}

ReachNode NodeBits(uint32_t kind, uint32_t a, uint32_t b) {
  return ReachNode{kind & 0xFF} | ReachNode{a & 0xFFFF} << 16 | ReachNode{b & 0xFFFF} << 32;
}

ReachNode ConstantNode(uint32_t constant, uint32_t component) {
  return ReachNode{kReachConstant} | ReachNode{component & 3} << 8 |
         ReachNode{constant & 0xFFFF} << 48;
}

int32_t AppendNode(VertexReachState& state, ReachNode node) {
  if (state.nodes.size() >= kMaxReachNodes) return kUntracked;
  state.nodes.push_back(node);
  return static_cast<int32_t>(state.nodes.size() - 1);
}

int32_t Unary(VertexReachState& state, uint32_t kind, int32_t a) {
  if (a < 0) return kUntracked;
  return AppendNode(state, NodeBits(kind, static_cast<uint32_t>(a), static_cast<uint32_t>(a)));
}

int32_t Binary(VertexReachState& state, uint32_t kind, int32_t a, int32_t b) {
  if (a < 0 || b < 0) return kUntracked;
  return AppendNode(state, NodeBits(kind, static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
}

int32_t TrackValue(VertexReachState& state, const AluSource& source, uint32_t channel) {
  const uint32_t component = source.swizzle[channel & 3] & 3;
  int32_t value;
  if (source.constant) {
    value = source.relative == 0 && source.index <= 255
                ? AppendNode(state, ConstantNode(source.index, component))
                : kUntracked;
  } else {
    value = state.registers[source.index & 63][component];
  }
  if (source.absolute) value = Unary(state, kReachAbs, value);
  if (source.negate) value = Unary(state, kReachNegate, value);
  return value;
}


// The instruction's three dwords, or null when they lie past the program.
const uint32_t* ClauseWords(const UcodeProgram& program, CfInstruction instruction, uint32_t i) {
  size_t first = 3 * (static_cast<size_t>(instruction.execAddress()) + i);
  if (program.words.size() < first + 3) return nullptr;
  return program.words.data() + first;
}

bool IsFlowKind(uint32_t kind) { return kind >= kCfLoopStart && kind <= kCfCondJump; }

// The destination registers carry a relative-addressing bit right above each 6-bit field; on an
// export the scalar one means zero-fill instead, and exports are not tracked.
bool VectorDestRelative(const uint32_t* words) { return ((words[0] >> 6) & 1) != 0; }
bool ScalarDestRelative(const uint32_t* words) { return ((words[0] >> 14) & 1) != 0; }

}  // namespace

bool VertexReachWalk::Run(const UcodeProgram& program) {
  for (CfInstruction instruction : program.cf) {
    if (IsFlowKind(instruction.kind())) return false;
    if (!CfIsExec(instruction)) continue;
    // Only plain exec clauses run unconditionally.
    const bool certain =
        instruction.kind() == kCfExec || instruction.kind() == kCfExecEnd;
    for (uint32_t i = 0; i < instruction.execCount(); ++i) {
      const uint32_t* words = ClauseWords(program, instruction, i);
      if (words == nullptr) return false;
      if (instruction.execIsFetch(i)) {
        Fetch(words);
      } else if (!Alu(words, certain)) {
        return false;
      }
    }
    if (CfIsExecEnd(instruction)) return true;
  }
  return true;
}

void VertexReachWalk::Fetch(const uint32_t* words) {
  FetchInstruction fetch;
  DecodeFetchInstruction(fetch, words);
  Fetch(fetch);
}

void VertexReachWalk::Fetch(const FetchInstruction& fetch) {
  if (fetch.opcode == 0) {
    if (!fetch.mini) {
      int32_t index = state.registers[fetch.sourceRegister & 63][fetch.sourceSwizzle & 3];
      indexNode_ = Unary(state, fetch.roundIndex ? kReachRound : kReachFloor, index);
      fetchConstant_ = fetch.fetchConstant;
      stride_ = fetch.stride;
    }
    reaches.push_back({fetchConstant_, stride_, fetch.offset,
                       indexNode_ < 0 ? kNoReachNode : static_cast<uint32_t>(indexNode_)});
  }
  for (uint32_t k = 0; k < 4; ++k)
    if (((fetch.destSwizzle >> (3 * k)) & 7) != 7)
      state.registers[fetch.destRegister & 63][k] = kUntracked;
}

int32_t VertexReachWalk::VectorNode(const AluInstruction& alu, uint32_t k) {
  const AluSource& a = alu.sources[kAluSourceA];
  const AluSource& b = alu.sources[kAluSourceB];
  const AluSource& c = alu.sources[kAluSourceC];
  // Operand lookups append nodes, so their order is part of the numbering.
  auto two = [&](uint32_t kind) {
    int32_t nb = TrackValue(state, b, k);
    int32_t na = TrackValue(state, a, k);
    return Binary(state, kind, na, nb);
  };
  switch (alu.vectorOpcode) {
    case 0: return two(kReachAdd);
    case 1: return two(kReachMul);
    case 2:
    case 29: return two(kReachMax);
    case 3: return two(kReachMin);
    case 9: return Unary(state, kReachTrunc, TrackValue(state, a, k));
    case 10: return Unary(state, kReachFloor, TrackValue(state, a, k));
    case 11: {
      int32_t nc = TrackValue(state, c, k);
      int32_t nb = TrackValue(state, b, k);
      int32_t na = TrackValue(state, a, k);
      return Binary(state, kReachAdd, Binary(state, kReachMul, na, nb), nc);
    }
    default: return kUntracked;
  }
}

// Scalar-constant operations: the constant and the register are packed into source C's raw
// register, select and swizzle fields.
int32_t VertexReachWalk::ScalarConstantNode(const AluInstruction& alu) {
  if (ScalarConstantsUntracked()) return kUntracked;
  const uint32_t s = alu.srcCSwizzleField & 0xFF;
  int32_t constant =
      AppendNode(state, ConstantNode(alu.srcCRegisterField & 0xFF, ((s >> 6) - 1) & 3));
  uint32_t reg = (alu.scalarOpcode & 1) | (uint32_t{alu.srcCSelect} & 1) << 1 | (s & 0x3C);
  int32_t value = state.registers[reg & 63][s & 3];
  if (alu.sources[kAluSourceC].negate) {
    constant = Unary(state, kReachNegate, constant);
    value = Unary(state, kReachNegate, value);
  }
  if (alu.scalarOpcode == 46 || alu.scalarOpcode == 47)
    value = Unary(state, kReachNegate, value);
  uint32_t kind = alu.scalarOpcode <= 43 ? kReachMul : kReachAdd;
  return Binary(state, kind, constant, value);
}

int32_t VertexReachWalk::ScalarNode(const AluInstruction& alu) {
  if (alu.scalarOpcode == 50) return previousScalar_;  // retain_prev
  if (alu.scalarSaturate) return kUntracked;
  const AluSource& c = alu.sources[kAluSourceC];
  int32_t a = TrackValue(state, c, 3);
  int32_t b = TrackValue(state, c, 0);
  int32_t previous = previousScalar_;
  switch (alu.scalarOpcode) {
    case 0: return Binary(state, kReachAdd, a, b);
    case 1: return Binary(state, kReachAdd, a, previous);
    case 2: return Binary(state, kReachMul, a, b);
    case 3:
    case 4: return Binary(state, kReachMul, a, previous);
    case 5: return Binary(state, kReachMax, a, b);
    case 6: return Binary(state, kReachMin, a, b);
    case 12: return Unary(state, kReachTrunc, a);
    case 13: return Unary(state, kReachFloor, a);
    case 25: {
      int32_t negated = Unary(state, kReachNegate, b);
      return Binary(state, kReachAdd, a, negated);
    }
    case 26: {
      int32_t negated = Unary(state, kReachNegate, previous);
      return Binary(state, kReachAdd, a, negated);
    }
    case 42: case 43: case 44: case 45: case 46: case 47:
      return ScalarConstantNode(alu);
    default: return kUntracked;
  }
}

bool VertexReachWalk::Alu(const uint32_t* words, bool certain) {
  // Export, write masks and the relative bits straight from the words, as the decoder reads
  // them: they decide whether the walk goes on.
  const bool exports = ((words[0] >> 15) & 1) != 0;
  const uint32_t vectorWriteMask = (words[0] >> 16) & 0xF;
  const uint32_t scalarWriteMask = (words[0] >> 20) & 0xF;
  if (!exports && ((VectorDestRelative(words) && vectorWriteMask != 0) ||
                   (ScalarDestRelative(words) && scalarWriteMask != 0)))
    return false;
  // With the node list full nothing the walk still does reaches the output: every fetch
  // index from here on is a new node, so untracked, and only the refusals above still count.
  if (state.nodes.size() >= kMaxReachNodes) return true;
  AluInstruction alu;
  DecodeAluInstruction(alu, words);
  Track(alu, certain);
  return true;
}

bool VertexReachWalk::Alu(const AluInstruction& alu, const uint32_t* words, bool certain) {
  const bool exports = alu.exportData != 0;
  if (!exports && ((VectorDestRelative(words) && alu.vectorWriteMask != 0) ||
                   (ScalarDestRelative(words) && alu.scalarWriteMask != 0)))
    return false;
  if (state.nodes.size() < kMaxReachNodes) Track(alu, certain);
  return true;
}

// The nodes an ALU instruction leaves in its destination registers, and in the previous scalar.
[[gnu::flatten]] void VertexReachWalk::Track(const AluInstruction& alu, bool certain) {
  const bool exports = alu.exportData != 0;

  int32_t vector[4] = {kUntracked, kUntracked, kUntracked, kUntracked};
  if (!exports && !alu.vectorSaturate)
    for (uint32_t k = 0; k < 4; ++k)
      if ((alu.vectorWriteMask >> k) & 1) vector[k] = VectorNode(alu, k);
  int32_t scalar = ScalarNode(alu);

  // A conditional clause or a predicated instruction may or may not run.
  if (!certain || alu.predicated) {
    for (int32_t& node : vector) node = kUntracked;
    scalar = kUntracked;
  }
  if (!exports) {
    for (uint32_t k = 0; k < 4; ++k)
      if ((alu.vectorWriteMask >> k) & 1) state.registers[alu.vectorDest & 63][k] = vector[k];
    for (uint32_t k = 0; k < 4; ++k)
      if ((alu.scalarWriteMask >> k) & 1) state.registers[alu.scalarDest & 63][k] = scalar;
  }
  previousScalar_ = scalar;
}

namespace {

}  // namespace

VertexReachState::VertexReachState() {
  for (auto& reg : registers)
    for (int32_t& component : reg) component = kUntracked;
  nodes.reserve(kMaxReachNodes);
  nodes.push_back(NodeBits(kReachVertexIndex, 0, 0));
  registers[0][0] = 0;
}

int32_t AppendReachNode(VertexReachState& state, ReachNode node) {
  return AppendNode(state, node);
}

int32_t TrackRegisterValue(VertexReachState& state, const AluSource& source, uint32_t channel) {
  return TrackValue(state, source, channel);
}


void RunMiniIndexAnalysis(ShaderTranslator& translator) {
  if (translator.pixel || EnvironmentSet("MOVRA_NO_MINI_INDEX")) return;
  const UcodeProgram& program = *translator.program;
  bool overwritten = false;  // the last full vertex fetch overwrote its own index
  for (CfInstruction instruction : program.cf) {
    if (!CfIsExec(instruction)) continue;
    for (uint32_t i = 0; i < instruction.execCount(); ++i) {
      const uint32_t* words = ClauseWords(program, instruction, i);
      if (words == nullptr || !instruction.execIsFetch(i)) continue;
      FetchInstruction fetch;
      DecodeFetchInstruction(fetch, words);
      if (fetch.opcode != 0) continue;
      if (!fetch.mini) {
        uint32_t selector = (fetch.destSwizzle >> (3 * (fetch.sourceSwizzle & 3))) & 7;
        overwritten = fetch.destRegister == fetch.sourceRegister && selector != 6 && selector != 7;
      } else if (overwritten) {
        translator.miniIndex = 1;
      }
    }
  }
}

bool VertexReachWanted(const ShaderTranslator& translator) {
  return !translator.pixel && !VertexReachDisabled();
}

void VertexReachWalk::Finish(TranslatedShader& output) {
  output.reachNodes = std::move(state.nodes);
  output.fetchReaches = std::move(reaches);
}

void RunVertexReachAnalysis(ShaderTranslator& translator) {
  if (!VertexReachWanted(translator)) return;
  VertexReachWalk walk;
  if (walk.Run(*translator.program)) walk.Finish(*translator.output);
}

}  // namespace quab2gpu

// Programs of ALU instructions: every defined vector and scalar opcode in both stages, every
// export destination of both stages, predicated instructions and relative constants. Each
// program reads only the float constants its comment names, so the constant-use record of its
// translation is known.
#include <algorithm>

#include "support/shader_corpus.h"
#include "support/ucode_assembler.h"

namespace movratest {
namespace {

using namespace ucode;
using namespace quab2gpu;

constexpr uint8_t kVertex = 0;
constexpr uint8_t kPixel = 1;

// The stage's main output (position or colour 0) from register `reg`.
ClauseInstruction ExportRegister(uint8_t type, uint32_t reg) { return MainExport(type, Temp(reg)); }

// Every defined vector opcode into r1 to r8, reading constants 0 to 3 only; a few saturate.
std::vector<ClauseInstruction> VectorOps() {
  static const char* const kNames[] = {
      "add", "mul", "max", "min", "seq", "sgt", "sge", "sne", "frc", "trunc",
      "floor", "mad", "cndeq", "cndge", "cndgt", "dp4", "dp3", "dp2add", "cube", "max4",
      "setp_eq_push", "setp_ne_push", "setp_gt_push", "setp_ge_push", "kill_eq", "kill_gt",
      "kill_ge", "kill_ne", "dst", "maxa"};
  std::vector<ClauseInstruction> ops;
  uint32_t n = 0;
  for (const char* name : kNames) {
    ops.push_back(AluOp({.vectorOpcode = VectorOpcode(name),
                         .scalarOpcode = ScalarOpcode("retain_prev"),
                         .vectorDest = 1 + n % 8,
                         .vectorWriteMask = n % 3 == 0 ? WriteMask("xyzw") : WriteMask("xz"),
                         .vectorSaturate = n % 5 == 4,
                         .a = Temp(n % 4).Swizzled(n % 2 == 0 ? "xyzw" : "wzyx"),
                         .b = Const(n % 4).Negated(),
                         .c = Temp(1 + n % 3, n % 7 == 0)}));
    ++n;
  }
  return ops;
}

// Every defined scalar opcode into r2 to r7; source C is a register, and the scalar-constant
// forms read it as constant 3 and a register.
std::vector<ClauseInstruction> ScalarOps() {
  std::vector<ClauseInstruction> ops;
  for (uint32_t op = 0; op < 64; ++op) {
    if (ScalarOpName(op)[0] == '?') continue;
    ops.push_back(AluOp({.vectorOpcode = VectorOpcode("add"),
                         .scalarOpcode = op,
                         .scalarDest = 2 + op % 6,
                         .scalarWriteMask = op % 4 == 0 ? WriteMask("xyzw") : WriteMask("y"),
                         .scalarSaturate = op % 9 == 0,
                         .a = Temp(1),
                         .b = Temp(2),
                         .c = Temp(3).Swizzled(op % 2 == 0 ? "xyzw" : "wzyx")}));
  }
  return ops;
}

// Exports of `v`, `s`, overlapping masks and zero fill to register `reg`, reading constant
// reg % 4 and temporaries.
ClauseInstruction ExportTo(uint32_t reg, uint32_t variant) {
  static const uint32_t kVectorMasks[4] = {15, 3, 1, 0};
  static const uint32_t kScalarMasks[4] = {0, 6, 0, 8};
  return AluOp({.vectorOpcode = VectorOpcode("mad"),
                .scalarOpcode = ScalarOpcode("rcp"),
                .vectorDest = reg,
                .vectorWriteMask = kVectorMasks[variant % 4],
                .scalarWriteMask = kScalarMasks[variant % 4],
                .exportData = true,
                .zeroFill = variant % 4 == 2,
                .a = Temp(1),
                .b = Const(reg % 4),
                .c = Temp(2).Swizzled("w")});
}

// Vertex: position 62, point size 63, interpolators 0 to 15, memory export 32 to 37.
std::vector<ClauseInstruction> VertexExports() {
  std::vector<ClauseInstruction> ops;
  uint32_t variant = 0;
  for (uint32_t reg = 0; reg <= 15; ++reg) ops.push_back(ExportTo(reg, variant++));
  for (uint32_t reg = 32; reg <= 37; ++reg) ops.push_back(ExportTo(reg, variant++));
  ops.push_back(ExportTo(63, 1));
  ops.push_back(ExportTo(62, 0));
  return ops;
}

// Pixel: colours 0 to 3 and depth 61.
std::vector<ClauseInstruction> PixelExports() {
  std::vector<ClauseInstruction> ops;
  for (uint32_t reg = 0; reg <= 3; ++reg) ops.push_back(ExportTo(reg, reg));
  ops.push_back(AluOp({.vectorOpcode = VectorOpcode("max"),
                       .scalarOpcode = ScalarOpcode("retain_prev"),
                       .vectorDest = 61,
                       .vectorWriteMask = WriteMask("x"),
                       .exportData = true,
                       .vectorSaturate = true,
                       .a = Temp(1),
                       .b = Temp(2),
                       .c = Temp(3)}));
  return ops;
}

// a0 loaded by maxa and by the scalar maxas, constants read relative to a0 and to aL, and
// instructions under both predicate conditions, some of which set the predicate again.
std::vector<ClauseInstruction> PredicatedRelative(uint8_t type) {
  return {
      AluOp({.vectorOpcode = VectorOpcode("maxa"),
             .scalarOpcode = ScalarOpcode("setp_gt"),
             .a = Temp(0).Swizzled("x"), .b = Temp(0).Swizzled("x"), .c = Temp(0)}),
      AluOp({.vectorOpcode = VectorOpcode("mul"),
             .scalarOpcode = ScalarOpcode("retain_prev"),
             .vectorDest = 2, .vectorWriteMask = WriteMask("xyzw"),
             .slot0Relative = true, .relativeToA0 = true,
             .a = Const(10), .b = Temp(0)}),
      AluOp({.vectorOpcode = VectorOpcode("add"),
             .scalarOpcode = ScalarOpcode("maxasf"),
             .vectorDest = 3, .scalarDest = 3, .vectorWriteMask = WriteMask("xyz"),
             .scalarWriteMask = WriteMask("w"),
             .slot0Relative = true, .slot1Relative = true,
             .a = Const(20), .b = Temp(2), .c = Const(30)}),
      AluOp({.vectorOpcode = VectorOpcode("mad"),
             .scalarOpcode = ScalarOpcode("retain_prev"),
             .vectorDest = 4, .vectorWriteMask = WriteMask("xyzw"),
             .predicated = true, .predicateCondition = true,
             .a = Temp(2), .b = Temp(3), .c = Temp(0)}),
      AluOp({.vectorOpcode = VectorOpcode("setp_ge_push"),
             .scalarOpcode = ScalarOpcode("maxas"),
             .scalarDest = 4, .scalarWriteMask = WriteMask("w"),
             .predicated = true, .predicateCondition = false,
             .a = Temp(4), .b = Temp(3), .c = Temp(2)}),
      AluOp({.vectorOpcode = VectorOpcode("add"),
             .scalarOpcode = ScalarOpcode("setp_inv"),
             .vectorDest = 4, .vectorWriteMask = WriteMask("xy"),
             .predicated = true, .predicateCondition = false,
             .slot0Relative = true, .relativeToA0 = true,
             .a = Temp(4), .b = Const(255), .c = Temp(1)}),
      AluOp({.vectorOpcode = VectorOpcode("max"),
             .scalarOpcode = ScalarOpcode("retain_prev"),
             .vectorDest = type == kVertex ? 62u : 0u, .vectorWriteMask = WriteMask("xyzw"),
             .exportData = true, .predicated = true, .predicateCondition = true,
             .a = Temp(4), .b = Temp(3)}),
      ExportRegister(type, 4),
  };
}

}  // namespace

std::vector<CorpusProgram> AluCorpus() {
  std::vector<CorpusProgram> corpus;
  for (uint8_t type : {kVertex, kPixel}) {
    const std::string stage = type == kVertex ? "vs" : "ps";
    std::vector<ClauseInstruction> vector = VectorOps();
    vector.push_back(ExportRegister(type, 1));
    corpus.push_back(MakeCorpusProgram("alu_vector_ops_" + stage, type, InClauses(vector)));

    std::vector<ClauseInstruction> scalar = ScalarOps();
    scalar.push_back(ExportRegister(type, 2));
    corpus.push_back(MakeCorpusProgram("alu_scalar_ops_" + stage, type, InClauses(scalar)));

    corpus.push_back(MakeCorpusProgram("alu_predicated_relative_" + stage, type,
                          InClauses(PredicatedRelative(type))));
  }
  corpus.push_back(MakeCorpusProgram("alu_exports_vs", kVertex, InClauses(VertexExports())));
  corpus.push_back(MakeCorpusProgram("alu_exports_ps", kPixel, InClauses(PixelExports())));
  return corpus;
}

}  // namespace movratest

/*
 * Exercises the two analyses that run over a decoded shader program, the evaluator that turns
 * their result into byte bounds, and the collection of vertex fetches. Small programs are
 * assembled through the builder helpers, passed to Analyze or TranslateShader, and the resulting
 * node and reach lists are compared whole, so the order in which the walk appends nodes is part of
 * what is pinned down. The node lists then serve as input for EvaluateReachNode and
 * VertexBufferReach, some written by hand and one taken from an analysed shader. The collection
 * tests depend on a setting that is read once per process, so they set their switch before
 * anything asks for it and skip when the other form is already fixed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/generated_program.h"
#include "support/hlsl_check.h"
#include "support/scoped_switch.h"
#include "support/ucode_assembler.h"
#include "translator/program_analysis.h"
#include "translator/reach_eval.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::ScopedSwitch;

// ---------------------------------------------------------------------------------------------
// Nodes and reaches written out as the analysis numbers them.

ReachNode Op(uint32_t kind, uint32_t a, uint32_t b) {
  // The kind sits in the low bits, operand a starts at bit 16 and operand b at bit 32. Widening to
  // ReachNode before the shift matters, because shifting a 32-bit value by 32 is undefined. A sum
  // of nodes 0 and 1 is therefore kind | 0 << 16 | 1 << 32.
  return ReachNode{kind} | ReachNode{a} << 16 | ReachNode{b} << 32;
}
// Nodes with one operand carry it in both operand fields, so an expected floor or negation must
// repeat the number to compare equal to the node the analysis builds.
ReachNode Op(uint32_t kind, uint32_t a) { return Op(kind, a, a); }
// A constant keeps its component at bit 8 and its number at bit 48, leaving both operand fields
// zero. K(5, 1) stands for c5.y and is kind | 1 << 8 | 5 << 48.
ReachNode K(uint32_t constant, uint32_t component) {
  return ReachNode{kReachConstant} | ReachNode{component} << 8 | ReachNode{constant} << 48;
}
// Node 0 of every list that was not abandoned. Expected operands written as 0 in the tables below
// refer to it, and the first node a shader adds gets number 1.
const ReachNode kIndex = Op(kReachVertexIndex, 0, 0);
// Marks a reach whose index could not be followed. It differs from node 0, which is a valid index.
constexpr uint32_t kNone = kNoReachNode;

using Reach = std::array<uint32_t, 4>;  // fetch constant, stride, offset, index node

// Flattens the reaches into arrays, which compare with == and which the test framework can print
// when a case fails. The order is kept, so a test also checks that reaches are listed in program
// order.
std::vector<Reach> Reaches(const TranslatedShader& shader) {
  std::vector<Reach> out;
  for (const FetchReach& r : shader.fetchReaches)
    out.push_back({r.fetchConstant, r.stride, r.offset, r.indexNode});
  return out;
}

// Both analyses over a program, as TranslateShader runs them, without any emitter.
struct Analysis {
  // Copied out of the translator after both analyses, because the translator itself does not
  // outlive Analyze.
  bool miniIndex = false;
  TranslatedShader output;
};

// The translator only borrows the program and the output, so both must stay alive until the two
// runs are over. The program type doubles as the pixel flag: 0 is a vertex shader and 1 a pixel
// shader. The result is read only after both runs.
Analysis Analyze(const UcodeProgram& program) {
  Analysis analysis;
  ShaderTranslator translator;
  translator.program = &program;
  translator.pixel = program.type;
  translator.output = &analysis.output;
  RunMiniIndexAnalysis(translator);
  RunVertexReachAnalysis(translator);
  analysis.miniIndex = translator.miniIndex != 0;
  return analysis;
}

// A vector operation alone: the scalar unit retains its previous result and reads nothing.
ClauseInstruction Vector(const char* op, uint32_t dest, const char* mask, AluOperand a,
                         AluOperand b = {}, AluOperand c = {}) {
  // The scalar half is retain_prev with an empty mask, so it neither adds nodes nor changes the
  // previous scalar result that a later muls_prev or subs_prev depends on.
  return AluOp({.vectorOpcode = VectorOpcode(op),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = dest,
                .vectorWriteMask = WriteMask(mask),
                .a = a,
                .b = b,
                .c = c});
}

// A scalar operation alone: the vector unit writes nothing and reads no constant.
ClauseInstruction Scalar(const char* op, uint32_t dest, const char* mask, AluOperand c) {
  // With an empty vector mask, dp4 appends no nodes, so whatever shows up in the list comes from
  // the scalar half. Operands a and b name a temporary so that the only constant in the
  // instruction is the one in source C.
  return AluOp({.vectorOpcode = VectorOpcode("dp4"),
                .scalarOpcode = ScalarOpcode(op),
                .scalarDest = dest,
                .scalarWriteMask = WriteMask(mask),
                .a = Temp(0),
                .b = Temp(0),
                .c = c});
}

// The defaults are what most expected reaches show: Fetch(2, 1) reads its index from r1.x with
// constant 3, stride 4 and offset 0, and is listed as {3, 4, 0, n}, where n is the number of the
// floor node added for that index.
ClauseInstruction Fetch(uint32_t dest, uint32_t source, uint32_t component = 0,
                        uint32_t constant = 3, uint32_t stride = 4, uint32_t offset = 0) {
  return VertexFetchOp({.destRegister = dest,
                        .sourceRegister = source,
                        .sourceComponent = component,
                        .fetchConstant = constant,
                        .stride = stride,
                        .offset = offset});
}

// Sets bits in the first dword after assembly and can only turn bits on. The tests use bit 6 for a
// relative vector destination and bit 14 for a relative scalar destination. The instruction is
// taken by value, so the caller's copy stays as it was.
ClauseInstruction WithBits(ClauseInstruction instruction, uint32_t dword0Bits) {
  instruction.words[0] |= dword0Bits;
  return instruction;
}

// Source C as the scalar-constant operations pack it: raw register and swizzle fields.
AluOperand PackedC(uint32_t registerField, uint32_t swizzleField, bool select = false) {
  // The swizzle goes in as a raw number instead of through Swizzled, because these operations read
  // a constant component and a register out of the same field.
  return AluOperand{registerField, select, swizzleField, false};
}

// One exec clause. Its kind decides whether the walk ends there (kCfExecEnd), goes on (kCfExec) or
// treats ALU results as uncertain (kCfCondExec and kCfCondExecPred).
struct Clause {
  uint32_t kind;
  std::vector<ClauseInstruction> body;
};

// Clauses are emitted in the order given, and nothing adds an end of program, so a caller that
// needs one has to make a clause kCfExecEnd. Type 0 parses as a vertex shader and 1 as a pixel
// shader.
UcodeProgram Program(const std::vector<Clause>& clauses, uint8_t type = 0) {
  ProgramBuilder builder;
  for (const Clause& clause : clauses) builder.Clause({.kind = clause.kind}, clause.body);
  return builder.Parse(type);
}

// The usual shape for a vertex shader test: a single clause that also ends the program, so the
// whole body is within the part the reach walk looks at.
UcodeProgram OneClause(std::vector<ClauseInstruction> body) {
  return Program({{kCfExecEnd, std::move(body)}});
}

// ---------------------------------------------------------------------------------------------
// Vertex-reach analysis: node lists of straight-line vertex shaders.

struct ReachCase {
  // Expected nodes are listed in the order they are appended and compared exactly. The last number
  // of each reach is a position in that list, so adding or moving one expected node also shifts
  // the reach and the operands behind it.
  const char* name;
  std::vector<Clause> clauses;
  std::vector<ReachNode> nodes;
  std::vector<Reach> reaches;
};

// A trace of the mad case, r1.x = r0.x * c2.x + c3.z: node 0 is the vertex index, 1 is c3.z, 2 is
// c2.x, 3 is the product of 0 and 2, 4 is the sum of 3 and 1, and the fetch from r1.x adds 5, the
// floor of 4. The reach therefore names node 5. Evaluating the operands in another order would
// give the same number at run time but a different list, and the case would fail.
TEST(VertexReach, StraightLineShadersGiveTheirNodeLists) {
  // Lookups and results are separate in these cases. A conditional or predicated add still appends
  // its constant and its sum, yet its destination becomes untracked, because the instruction may
  // not run. A saturated result is dropped before any lookup, so only node 0 remains. In the
  // mulsc0 case the first two copies of c9.x come from the ordinary lookups at positions 3 and 0,
  // and the third is the packed constant that the product uses, giving the product of nodes 3 and
  // 0.
  const std::vector<ReachCase> cases = {
      {"fetch from the untouched r0.x floors the vertex index",
       {{kCfExecEnd, {Fetch(1, 0, 0, 3, 4, 0)}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 4, 0, 1}}},
      {"the index-rounding flag rounds instead",
       {{kCfExecEnd, {VertexFetchOp({.destRegister = 1, .fetchConstant = 5, .stride = 2,
                                     .roundIndex = true})}}},
       {kIndex, Op(kReachRound, 0)},
       {{5, 2, 0, 1}}},
      {"slot 31's selector 3 is constant 96, for the full fetch and its mini fetch",
       {{kCfExecEnd,
         {Fetch(1, 0, 0, 96, 5, 0),
          VertexFetchOp({.destRegister = 2, .fetchConstant = 4, .offset = 3, .mini = true})}}},
       {kIndex, Op(kReachFloor, 0)},
       {{96, 5, 0, 1}, {96, 5, 3, 1}}},
      {"a mini fetch reuses the last full fetch's constant, stride and index with its offset",
       {{kCfExecEnd,
         {Fetch(1, 0, 0, 3, 6, 0),
          VertexFetchOp({.destRegister = 2, .fetchConstant = 7, .stride = 9, .offset = 2,
                         .mini = true})}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 6, 0, 1}, {3, 6, 2, 1}}},
      {"add looks up B before A",
       {{kCfExecEnd,
         {Vector("add", 1, "x", Temp(0), Const(5).Swizzled("y")), Fetch(2, 1, 0, 3, 4, 1)}}},
       {kIndex, K(5, 1), Op(kReachAdd, 0, 1), Op(kReachFloor, 2)},
       {{3, 4, 1, 3}}},
      {"mad looks up C, B, then A and appends the product first",
       {{kCfExecEnd,
         {Vector("mad", 1, "x", Temp(0), Const(2), Const(3).Swizzled("z")), Fetch(2, 1)}}},
       {kIndex, K(3, 2), K(2, 0), Op(kReachMul, 0, 2), Op(kReachAdd, 3, 1), Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"a negated absolute operand is the negation of the absolute value",
       {{kCfExecEnd, {Vector("add", 1, "x", Temp(0, true).Negated(), Const(1)), Fetch(2, 1)}}},
       {kIndex, K(1, 0), Op(kReachAbs, 0), Op(kReachNegate, 2), Op(kReachAdd, 3, 1),
        Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"max, min, trunc and floor",
       {{kCfExecEnd,
         {Vector("max", 1, "x", Temp(0), Const(0)), Vector("min", 1, "x", Temp(1), Const(1)),
          Vector("trunc", 1, "x", Temp(1)), Vector("floor", 1, "x", Temp(1)), Fetch(2, 1)}}},
       {kIndex, K(0, 0), Op(kReachMax, 0, 1), K(1, 0), Op(kReachMin, 2, 3), Op(kReachTrunc, 4),
        Op(kReachFloor, 5), Op(kReachFloor, 6)},
       {{3, 4, 0, 7}}},
      {"maxa is a max",
       {{kCfExecEnd, {Vector("maxa", 1, "x", Temp(0), Const(0)), Fetch(2, 1)}}},
       {kIndex, K(0, 0), Op(kReachMax, 0, 1), Op(kReachFloor, 2)},
       {{3, 4, 0, 3}}},
      {"each written component gets its own lookups, x before y",
       {{kCfExecEnd, {Vector("mul", 1, "xy", Temp(0).Swizzled("xx"), Const(0)),
                      Fetch(2, 1, 1)}}},
       {kIndex, K(0, 0), Op(kReachMul, 0, 1), K(0, 1), Op(kReachMul, 0, 3), Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"a scalar operation looks up position 3, then 0, of source C",
       {{kCfExecEnd, {Scalar("adds", 1, "x", Const(4)), Fetch(2, 1)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachAdd, 1, 2), Op(kReachFloor, 3)},
       {{3, 4, 0, 4}}},
      {"subs negates its second operand",
       {{kCfExecEnd, {Scalar("subs", 1, "x", Const(4)), Fetch(2, 1)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachNegate, 2), Op(kReachAdd, 1, 3), Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"the scalar result wins where both masks name a component",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("floors"),
                 .vectorDest = 1, .scalarDest = 1, .vectorWriteMask = WriteMask("x"),
                 .scalarWriteMask = WriteMask("x"), .a = Temp(0), .b = Const(1),
                 .c = Const(2)}),
          Fetch(2, 1)}}},
       {kIndex, K(1, 0), Op(kReachAdd, 0, 1), K(2, 3), K(2, 0), Op(kReachFloor, 3),
        Op(kReachFloor, 5)},
       {{3, 4, 0, 6}}},
      {"retain_prev passes the previous scalar result on",
       {{kCfExecEnd,
         {Scalar("adds", 0, "", Const(4)), Scalar("retain_prev", 2, "x", Const(9)),
          Fetch(3, 2)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachAdd, 1, 2), Op(kReachFloor, 3)},
       {{3, 4, 0, 4}}},
      {"muls_prev multiplies by the previous scalar result",
       {{kCfExecEnd,
         {Scalar("adds", 0, "", Const(4)), Scalar("muls_prev", 1, "x", Const(5)),
          Fetch(2, 1)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachAdd, 1, 2), K(5, 3), K(5, 0), Op(kReachMul, 4, 3),
        Op(kReachFloor, 6)},
       {{3, 4, 0, 7}}},
      {"subs_prev negates the previous scalar result",
       {{kCfExecEnd,
         {Scalar("adds", 0, "", Const(4)), Scalar("subs_prev", 1, "x", Const(5)),
          Fetch(2, 1)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachAdd, 1, 2), K(5, 3), K(5, 0), Op(kReachNegate, 3),
        Op(kReachAdd, 4, 6), Op(kReachFloor, 7)},
       {{3, 4, 0, 8}}},
      // Swizzle field 0x40: the constant's component is ((0x40 >> 6) - 1) & 3 = x, the
      // register is r0 and its component x; as an operand the field reads x, y, z, x.
      {"mulsc0 multiplies the packed constant by the packed register",
       {{kCfExecEnd, {Scalar("mulsc0", 1, "x", PackedC(9, 0x40)), Fetch(2, 1)}}},
       {kIndex, K(9, 0), K(9, 0), K(9, 0), Op(kReachMul, 3, 0), Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"subsc0 with negated source C negates both operands and the register once more",
       {{kCfExecEnd,
         {Scalar("subsc0", 1, "x", PackedC(9, 0x40).Negated()), Fetch(2, 1)}}},
       {kIndex, K(9, 0), Op(kReachNegate, 1), K(9, 0), Op(kReachNegate, 3), K(9, 0),
        Op(kReachNegate, 5), Op(kReachNegate, 0), Op(kReachNegate, 7), Op(kReachAdd, 6, 8),
        Op(kReachFloor, 9)},
       {{3, 4, 0, 10}}},
      // Opcode 45 is odd and the select bit is set, so the register is 1 | 2 = r3.
      {"addsc1 with the select bit reads register 3",
       {{kCfExecEnd,
         {Vector("add", 3, "x", Temp(0), Const(1)),
          Scalar("addsc1", 1, "x", PackedC(0, 0x40, true)), Fetch(2, 1)}}},
       {kIndex, K(1, 0), Op(kReachAdd, 0, 1), K(0, 0), Op(kReachAdd, 3, 2), Op(kReachFloor, 4)},
       {{3, 4, 0, 5}}},
      {"a saturated vector result is untracked and looks nothing up",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("retain_prev"),
                 .vectorWriteMask = WriteMask("x"), .vectorSaturate = true, .a = Temp(0),
                 .b = Const(1)}),
          Fetch(2, 0)}}},
       {kIndex},
       {{3, 4, 0, kNone}}},
      {"a saturated scalar result is untracked and looks nothing up",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("dp4"), .scalarOpcode = ScalarOpcode("adds"),
                 .scalarWriteMask = WriteMask("x"), .scalarSaturate = true, .c = Const(4)}),
          Fetch(2, 0)}}},
       {kIndex},
       {{3, 4, 0, kNone}}},
      {"an unlisted vector opcode is untracked",
       {{kCfExecEnd, {Vector("dp4", 0, "x", Temp(0), Const(1)), Fetch(2, 0)}}},
       {kIndex},
       {{3, 4, 0, kNone}}},
      {"an unlisted scalar opcode still looks its operands up",
       {{kCfExecEnd, {Scalar("exp", 0, "x", Const(4)), Fetch(2, 0)}}},
       {kIndex, K(4, 3), K(4, 0)},
       {{3, 4, 0, kNone}}},
      {"a relative constant operand is untracked",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("retain_prev"),
                 .vectorDest = 1, .vectorWriteMask = WriteMask("x"), .slot0Relative = true,
                 .a = Const(3), .b = Temp(0)}),
          Fetch(2, 1)}}},
       {kIndex},
       {{3, 4, 0, kNone}}},
      {"an ALU instruction in a cexec clause leaves its destination untracked",
       {{kCfCondExec, {Vector("add", 1, "x", Temp(0), Const(5))}}, {kCfExecEnd, {Fetch(2, 1)}}},
       {kIndex, K(5, 0), Op(kReachAdd, 0, 1)},
       {{3, 4, 0, kNone}}},
      {"an ALU instruction in a cexec_pred clause leaves its destination untracked",
       {{kCfCondExecPred, {Vector("add", 1, "x", Temp(0), Const(5))}},
        {kCfExecEnd, {Fetch(2, 1)}}},
       {kIndex, K(5, 0), Op(kReachAdd, 0, 1)},
       {{3, 4, 0, kNone}}},
      {"a predicated ALU instruction leaves its destination untracked",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("retain_prev"),
                 .vectorDest = 1, .vectorWriteMask = WriteMask("x"), .predicated = true,
                 .a = Temp(0), .b = Const(5)}),
          Fetch(2, 1)}}},
       {kIndex, K(5, 0), Op(kReachAdd, 0, 1)},
       {{3, 4, 0, kNone}}},
      {"a fetch in a cexec clause is followed like any other",
       {{kCfCondExec, {Fetch(1, 0)}}, {kCfExecEnd, {}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 4, 0, 1}}},
      {"a fetch overwrites its destination",
       {{kCfExecEnd, {Fetch(0, 0), Fetch(1, 0)}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 4, 0, 1}, {3, 4, 0, kNone}}},
      {"a fetch keeps the components its swizzle leaves alone",
       {{kCfExecEnd,
         {VertexFetchOp({.destRegister = 0, .destSwizzle = FetchSwizzle("_yzw"),
                         .fetchConstant = 3, .stride = 4}),
          Fetch(1, 0)}}},
       {kIndex, Op(kReachFloor, 0), Op(kReachFloor, 0)},
       {{3, 4, 0, 1}, {3, 4, 0, 2}}},
      {"a texture fetch clears its destination",
       {{kCfExecEnd, {TextureFetchOp({.destRegister = 0}), Fetch(1, 0)}}},
       {kIndex},
       {{3, 4, 0, kNone}}},
      {"an export writes no register, but its scalar result is the previous one",
       {{kCfExecEnd,
         {AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("adds"),
                 .vectorDest = 62, .vectorWriteMask = WriteMask("xyzw"),
                 .scalarWriteMask = WriteMask("x"), .exportData = true, .a = Temp(0),
                 .b = Const(1), .c = Const(4)}),
          Scalar("retain_prev", 2, "x", Const(9)), Fetch(3, 2), Fetch(4, 0)}}},
       {kIndex, K(4, 3), K(4, 0), Op(kReachAdd, 1, 2), Op(kReachFloor, 3), Op(kReachFloor, 0)},
       {{3, 4, 0, 4}, {3, 4, 0, 5}}},
      {"a relative destination with an empty write mask is harmless",
       {{kCfExecEnd, {WithBits(Vector("add", 1, "", Temp(0), Const(1)), 1u << 6), Fetch(2, 0)}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 4, 0, 1}}},
      {"the analysis ends at the first exec end",
       {{kCfExecEnd, {Fetch(1, 0)}}, {kCfExec, {Fetch(2, 0)}}},
       {kIndex, Op(kReachFloor, 0)},
       {{3, 4, 0, 1}}},
      {"a program without fetches keeps the vertex index node",
       {{kCfExecEnd, {}}},
       {kIndex},
       {}},
  };
  // Each case gets its own program and its own translator, so no register table or node list
  // carries over from one case to the next.
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis analysis = Analyze(Program(c.clauses));
    EXPECT_EQ(analysis.output.reachNodes, c.nodes);
    EXPECT_EQ(Reaches(analysis.output), c.reaches);
  }
}

// The walk follows straight-line code only, so a loop, call, return or jump ahead of the end makes
// its register table unreliable. Nop and alloc move no data between registers and leave the result
// as if they were absent.
TEST(VertexReach, FlowBeforeTheEndOrABadClauseAbandonsTheAnalysis) {
  struct Case {
    const char* name;
    // It becomes control-flow instruction 0, and the fetch clause becomes instruction 1.
    CfInstruction first;  // placed before an exece clause with one fetch
    bool abandons;
  };
  const std::vector<Case> cases = {
      {"nothing", Nop(), false},
      {"alloc", Alloc(kAllocPosition, 1), false},
      {"loop_start", LoopStart(0, 0), true},
      {"loop_end", LoopEnd(0, 0), true},
      {"ccall", Ccall(1), true},
      {"ret", Ret(), true},
      {"cjmp", Cjmp(1), true},
      {"a clause past the program's dwords", Exec({.kind = kCfExec, .address = 500, .count = 1}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder builder;
    builder.Cf(c.first).Clause({.kind = kCfExecEnd}, {Fetch(1, 0)});
    Analysis analysis = Analyze(builder.Parse(0));
    if (c.abandons) {
      // Giving up removes even node 0. That distinguishes an abandoned walk from a shader without
      // fetches, which keeps the vertex index node and has no reaches.
      EXPECT_TRUE(analysis.output.reachNodes.empty());
      EXPECT_TRUE(analysis.output.fetchReaches.empty());
    } else {
      // The same lists as for the fetch alone, so the leading instruction has left no trace.
      EXPECT_EQ(analysis.output.reachNodes, (std::vector<ReachNode>{kIndex, Op(kReachFloor, 0)}));
      EXPECT_EQ(Reaches(analysis.output), (std::vector<Reach>{{3, 4, 0, 1}}));
    }
  }
}

// TranslateShader feeds the walk from its own decoding when the body takes the straight form,
// and runs the walk on its own otherwise or after an emission that stopped at an error: the
// nodes and reaches must be the walk's own either way.
TEST(VertexReach, TranslationGivesTheWalksOwnResult) {
  // The name is an owned string because the generated cases build theirs at run time from the
  // seed.
  struct Case {
    std::string name;
    UcodeProgram program;
  };
  std::vector<Case> cases;
  // Twelve seeds at two sizes give 24 generated programs. The seed and the size go into the case
  // name, so a failure tells which program to build again.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    cases.push_back({"generated 100 dwords, seed " + std::to_string(seed),
                     movratest::GeneratedProgram(0, 100, seed)});
    cases.push_back({"generated 312 dwords, seed " + std::to_string(seed),
                     movratest::GeneratedProgram(0, 312, seed)});
  }
  // Scalar opcode 41 is passed as a raw number because no opcode name stands for it. The vector
  // half is an ordinary add into r1.x, and the scalar half has no write mask, so the walk can
  // still follow r1 past this instruction while the emitter refuses it.
  const ClauseInstruction undefinedScalar =
      AluOp({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = 41, .vectorDest = 1,
             .vectorWriteMask = WriteMask("x"), .a = Temp(0), .b = Const(2)});
  // Both fetches sit in the clause after the refused instruction. An emission that stops in the
  // first clause never decodes them, so they can only be listed if the walk is run on its own
  // afterwards.
  const UcodeProgram refusedEarly =
      Program({{kCfExec, {Vector("add", 1, "x", Temp(0), Const(3)), undefinedScalar}},
               {kCfExecEnd, {Fetch(2, 1), Fetch(3, 1, 0, 6, 2, 1)}}});
  cases.push_back({"a refused scalar opcode in the first clause stops the emission there",
                   refusedEarly});
  // Bit 6 together with a non-empty mask means that any register may have been written, so the
  // walk gives up and both sides of the comparison have to be empty.
  cases.push_back({"a relative destination gives the walk up",
                   Program({{kCfExec, {WithBits(Vector("add", 1, "x", Temp(0), Const(1)), 1u << 6)}},
                            {kCfExecEnd, {Fetch(2, 1)}}})});
  // The sum is appended to the list but r1.x is left untracked, so the fetch in the second clause
  // is expected without an index node in the walk and in the translation alike.
  cases.push_back({"conditional clauses are uncertain",
                   Program({{kCfCondExec, {Vector("add", 1, "x", Temp(0), Const(1))}},
                            {kCfExecEnd, {Fetch(2, 1)}}})});
  // The second clause has a fetch that a translation may decode but the walk never reaches. A
  // translation that went on feeding the walk after the first end would list one reach too many.
  cases.push_back({"the walk ends at the first exec end",
                   Program({{kCfExecEnd, {Vector("add", 1, "x", Temp(0), Const(1)), Fetch(2, 1)}},
                            {kCfExecEnd, {Fetch(3, 1)}}})});
  {
    // The loop start comes before the end, so the body does not take the straight form. The walk
    // abandons such a program, and the translation must report the same empty lists.
    ProgramBuilder builder;
    builder.Clause({.kind = kCfExec}, {Vector("add", 1, "x", Temp(0), Const(1))})
        .Cf(LoopStart(0, 0))
        .Clause({.kind = kCfExecEnd}, {Fetch(2, 1)});
    cases.push_back({"a loop: the walk on its own", builder.Parse(0)});
  }
  {
    // The jump rules out the straight form for the emitter, while the walk stops before it and
    // still lists the fetch. The two decisions are independent, which is why this case and the
    // loop case differ in their result.
    ProgramBuilder builder;
    builder.Clause({.kind = kCfExecEnd}, {Fetch(1, 0)}).Cf(Cjmp(0, true));
    cases.push_back({"a jump after the first exec end", builder.Parse(0)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk's result comes from a run that shares no state with the translation, so agreement
    // is not a matter of both reading the same lists.
    const Analysis walk = Analyze(c.program);
    const TranslatedShader shader = TranslateShader(c.program);
    EXPECT_EQ(shader.reachNodes, walk.output.reachNodes);
    EXPECT_EQ(Reaches(shader), Reaches(walk.output));
  }
  // The refusal really stopped the emission early, and the fetches after it still count.
  const TranslatedShader refused = TranslateShader(refusedEarly);
  EXPECT_FALSE(refused.ok);
  // Comparing with the walk alone would also pass if both lists were empty, so the count is fixed
  // here: one reach for each of the two fetches in the second clause.
  EXPECT_EQ(refused.fetchReaches.size(), 2u);
}

// The counterpart of the abandoned cases above: the same kind of jump, placed after the exec end,
// lies outside the part that is walked, so the reach of the first clause stands.
TEST(VertexReach, FlowAfterTheFirstExecEndDoesNotMatter) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd}, {Fetch(1, 0)}).Cf(Cjmp(0, true));
  Analysis analysis = Analyze(builder.Parse(0));
  EXPECT_EQ(Reaches(analysis.output), (std::vector<Reach>{{3, 4, 0, 1}}));
}

// A relative destination could change any register, which would make every tracked value doubtful.
// It counts only when a register is really written: an empty scalar mask writes none, and an
// export does not go to the register file.
TEST(VertexReach, RelativeDestinationsAbandonUnlessExported) {
  struct Case {
    const char* name;
    ClauseInstruction alu;
    bool abandons;
  };
  const std::vector<Case> cases = {
      {"vector destination", WithBits(Vector("add", 1, "x", Temp(0), Const(1)), 1u << 6), true},
      {"scalar destination", WithBits(Scalar("adds", 1, "x", Const(1)), 1u << 14), true},
      {"scalar destination with an empty scalar mask",
       WithBits(Scalar("adds", 1, "", Const(1)), 1u << 14), false},
      {"export (the bit means zero-fill there)",
       AluOp({.vectorOpcode = VectorOpcode("max"), .scalarOpcode = ScalarOpcode("retain_prev"),
              .vectorDest = 62, .vectorWriteMask = WriteMask("xyzw"), .exportData = true,
              .zeroFill = true, .a = Temp(0), .b = Temp(0)}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fetch reads r0.x, which none of these instructions writes by name, so an empty list can
    // only come from the walk giving up and not from an overwritten index.
    Analysis analysis = Analyze(OneClause({c.alu, Fetch(2, 0)}));
    EXPECT_EQ(analysis.output.fetchReaches.empty(), c.abandons);
    EXPECT_EQ(analysis.output.reachNodes.empty(), c.abandons);
  }
}

// The first fetch leaves 2 nodes: the index and its floor. Each filler then needs 4 components
// times 3 nodes, that is two constants and a sum, so ten fillers bring the list to 122 and the
// eleventh hits the limit of 128 halfway. The twelve fillers would need 146 in all.
TEST(VertexReach, NodeListStopsAt128AndLaterFetchesAreStillListed) {
  // Each four-component add of two constants makes 12 nodes.
  ClauseInstruction filler = Vector("add", 1, "xyzw", Const(0), Const(0));
  // The fillers write r1 only, so r0.x is still tracked when the last clause runs. What the later
  // fetches lack is room for their floor node, not a known index.
  std::vector<ClauseInstruction> six(6, filler);
  UcodeProgram program = Program({{kCfExec, {Fetch(1, 0)}},
                                  {kCfExec, six},
                                  {kCfExec, six},
                                  {kCfExecEnd, {Fetch(2, 0), Fetch(3, 0, 0, 3, 4, 5)}}});
  Analysis analysis = Analyze(program);
  ASSERT_EQ(analysis.output.reachNodes.size(), kMaxReachNodes);
  // The later reaches keep their constant, stride and offset and lose only the index node.
  // VertexBufferReach answers such a reach with the whole buffer, so it must stay in the list:
  // dropping it would make the bound too small.
  EXPECT_EQ(Reaches(analysis.output),
            (std::vector<Reach>{{3, 4, 0, 1}, {3, 4, 0, kNone}, {3, 4, 5, kNone}}));
}

// As a vertex shader this program gives the index node, a floor and one reach. With type 1 not
// even node 0 is created.
TEST(VertexReach, PixelShadersAndTheSwitchSkipTheAnalysis) {
  Analysis pixel = Analyze(Program({{kCfExecEnd, {Fetch(1, 0)}}}, 1));
  EXPECT_TRUE(pixel.output.reachNodes.empty());
  EXPECT_TRUE(pixel.output.fetchReaches.empty());
  EXPECT_FALSE(pixel.miniIndex);
}

// Checks the path through TranslateShader, from the fetch that destroys its own index to the text
// of the shader. Both fetches share node 1, since the mini fetch takes constant 3, stride 4 and
// the index from the full fetch and adds only its offset of 2.
TEST(VertexReach, TranslationCarriesTheAnalysesResults) {
  UcodeProgram program = OneClause({VertexFetchOp({.destRegister = 0, .fetchConstant = 3,
                                                   .stride = 4}),
                                    VertexFetchOp({.destRegister = 1, .offset = 2, .mini = true})});
  TranslatedShader shader = TranslateShader(program);
  ASSERT_TRUE(shader.ok) << shader.error;
  EXPECT_EQ(shader.reachNodes, (std::vector<ReachNode>{kIndex, Op(kReachFloor, 0)}));
  EXPECT_EQ(Reaches(shader), (std::vector<Reach>{{3, 4, 0, 1}, {3, 4, 2, 1}}));
  // The full fetch overwrote its own index, so the mini fetch indexes through vfi.
  // The analyses ran before the body was written: the fetches themselves go through vfi.
  EXPECT_NE(shader.hlsl.find("    float vfi = 0;"), std::string::npos);
  // The index is saved before r0 receives the fetched data. If the order were reversed, the mini
  // fetch would index with a value loaded from the buffer.
  EXPECT_NE(shader.hlsl.find("{ vfi = r0.x; float4 t = "), std::string::npos);
  EXPECT_TRUE(movratest::SaveForGlslang("analysis_mini_index_vs", shader.hlsl, false));
}

// ---------------------------------------------------------------------------------------------
// TrackRegisterValue

TEST(TrackRegisterValue, OperandsGiveTheirNodes) {
  // Builds an operand with the reversed swizzle w, z, y, x, so channel 0 reads component 3 and
  // channel 3 reads component 0. A lookup that ignored the swizzle would read the wrong component
  // and be noticed.
  auto source = [](uint32_t index, bool constant, uint8_t relative = 0, bool negate = false,
                   bool absolute = false) {
    AluSource s;
    s.index = index;
    s.constant = constant;
    s.relative = relative;
    s.negate = negate;
    s.absolute = absolute;
    s.swizzle[0] = 3;
    s.swizzle[1] = 2;
    s.swizzle[2] = 1;
    s.swizzle[3] = 0;
    return s;
  };
  struct Case {
    const char* name;
    AluSource operand;
    uint32_t channel;
    // A node number, or kUntracked. Node 0 is a valid answer, so a test for zero cannot stand in
    // for a test for kUntracked.
    int32_t expected;
    // The nodes this one lookup adds behind node 0. A wrapped register (69 & 63 = 5) or a plain
    // register adds none, while a negated absolute register adds the absolute value first and then
    // its negation, and returns the number of the latter.
    std::vector<ReachNode> appended;
  };
  // The table holds node 0 in r5.w and nothing else tracked.
  const std::vector<Case> cases = {
      {"register through its swizzle", source(5, false), 0, 0, {}},
      {"register component that is untracked", source(5, false), 1, kUntracked, {}},
      {"register index wraps at 64", source(69, false), 0, 0, {}},
      {"channel wraps at 4", source(5, false), 4, 0, {}},
      {"absolute register", source(5, false, 0, false, true), 0, 1, {Op(kReachAbs, 0)}},
      {"negated absolute register", source(5, false, 0, true, true), 0, 2,
       {Op(kReachAbs, 0), Op(kReachNegate, 1)}},
      {"negated untracked register appends nothing", source(5, false, 0, true, true), 1,
       kUntracked, {}},
      {"direct constant", source(200, true), 1, 1, {K(200, 2)}},
      {"negated constant", source(7, true, 0, true), 3, 2, {K(7, 0), Op(kReachNegate, 1)}},
      {"constant relative to a0", source(7, true, 1, true, true), 0, kUntracked, {}},
      {"constant relative to aL", source(7, true, 2), 0, kUntracked, {}},
      {"constant with another relative mode", source(7, true, 3), 0, kUntracked, {}},
      {"constant index past 255", source(256, true), 0, kUntracked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VertexReachState state;
    // r0.x is cleared because it would otherwise carry node 0 as well. A lookup that went to r0 by
    // mistake would then return the same 0 as the correct read of r5.w.
    state.registers[0][0] = kUntracked;
    state.registers[5][3] = 0;
    EXPECT_EQ(TrackRegisterValue(state, c.operand, c.channel), c.expected);
    // The whole list is compared, not just its length, so a failed lookup that left a stray node
    // behind is caught even though the returned value is right.
    std::vector<ReachNode> expected = {kIndex};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(state.nodes, expected);
  }
}

// Equal constants are not merged: the second lookup of c4.x returns 2, not 1. The limit on the
// list therefore counts lookups rather than distinct values, and node numbers follow from the
// instruction order alone.
TEST(TrackRegisterValue, EveryConstantLookupAppendsANewNode) {
  VertexReachState state;
  AluSource constant;
  constant.constant = 1;
  constant.index = 4;
  EXPECT_EQ(TrackRegisterValue(state, constant, 0), 1);
  EXPECT_EQ(TrackRegisterValue(state, constant, 0), 2);
}

// Reading a register returns a number that is already stored and needs no room, so 17 still comes
// back from a full list. An absolute value or a constant needs a new node and becomes untracked.
TEST(TrackRegisterValue, AFullListRefusesNewNodesButStillReadsRegisters) {
  VertexReachState state;
  while (state.nodes.size() < kMaxReachNodes) state.nodes.push_back(kIndex);
  state.registers[2][0] = 17;
  AluSource reg;
  reg.index = 2;
  EXPECT_EQ(TrackRegisterValue(state, reg, 0), 17);
  // The register underneath is still tracked as node 17. The result is untracked and not 17,
  // because handing back the unmodified node would lose the absolute value and give a wrong index.
  reg.absolute = 1;
  EXPECT_EQ(TrackRegisterValue(state, reg, 0), kUntracked);
  AluSource constant;
  constant.constant = 1;
  EXPECT_EQ(TrackRegisterValue(state, constant, 0), kUntracked);
  // Refused lookups must not push past the limit and pop again, nor replace the last node, so the
  // size is still exactly the maximum after two refusals.
  EXPECT_EQ(state.nodes.size(), kMaxReachNodes);
}

// ---------------------------------------------------------------------------------------------
// Mini-index analysis

TEST(MiniIndex, SetWhenAMiniFetchFollowsAFullFetchThatOverwroteItsIndex) {
  // The swizzle string has one character for each destination component: an underscore keeps the
  // component, a digit writes a constant, and the question mark gives selector 6, which also
  // leaves it alone.
  auto full = [](uint32_t dest, uint32_t source, uint32_t component, const char* swizzle) {
    return VertexFetchOp({.destRegister = dest, .destSwizzle = FetchSwizzle(swizzle),
                          .sourceRegister = source, .sourceComponent = component});
  };
  // The mini fetch writes r7, which no full fetch here uses as its source, so it never disturbs an
  // index itself.
  ClauseInstruction mini = VertexFetchOp({.destRegister = 7, .mini = true});
  struct Case {
    const char* name;
    std::vector<Clause> clauses;
    bool expected;
  };
  // Each full fetch decides anew whether it wrote over the component it was indexed by, and a mini
  // fetch turns that into the lasting flag. For the swizzle "_x__" with the index in r3.y,
  // position 1 is written and the flag is set; for "x_zw" position 1 is kept and it is not. Unlike
  // the reach walk, this analysis goes on past the first exec end.
  const std::vector<Case> cases = {
      {"full fetch writes its own index", {{kCfExecEnd, {full(0, 0, 0, "xyzw"), mini}}}, true},
      {"index component written as a constant", {{kCfExecEnd, {full(0, 0, 0, "1yzw"), mini}}},
       true},
      {"index component left alone", {{kCfExecEnd, {full(0, 0, 0, "_yzw"), mini}}}, false},
      {"index component selector 6", {{kCfExecEnd, {full(0, 0, 0, "?yzw"), mini}}}, false},
      {"index in y, written", {{kCfExecEnd, {full(3, 3, 1, "_x__"), mini}}}, true},
      {"index in y, y left alone", {{kCfExecEnd, {full(3, 3, 1, "x_zw"), mini}}}, false},
      {"another destination register", {{kCfExecEnd, {full(1, 0, 0, "xyzw"), mini}}}, false},
      {"no mini fetch", {{kCfExecEnd, {full(0, 0, 0, "xyzw")}}}, false},
      {"a later full fetch that keeps its index clears the flag",
       {{kCfExecEnd, {full(0, 0, 0, "xyzw"), full(2, 0, 0, "xyzw"), mini}}}, false},
      {"the flag stays once a mini fetch set it",
       {{kCfExecEnd, {full(0, 0, 0, "xyzw"), mini, full(2, 0, 0, "xyzw"), mini}}}, true},
      {"clauses after the first exec end count as well",
       {{kCfExecEnd, {full(0, 0, 0, "xyzw")}}, {kCfExec, {mini}}}, true},
      {"texture fetches do not count",
       {{kCfExecEnd, {full(0, 0, 0, "xyzw"), TextureFetchOp({.destRegister = 0}), mini}}}, true},
      {"in a pixel shader nothing is analysed", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty clause list stands for the pixel shader case. It runs the program that sets the
    // flag in the first case, so the type is the only difference.
    UcodeProgram program =
        c.clauses.empty() ? Program({{kCfExecEnd, {full(0, 0, 0, "xyzw"), mini}}}, 1)
                          : Program(c.clauses);
    EXPECT_EQ(Analyze(program).miniIndex, c.expected);
  }
}

// The program is of the shape that sets the flag in the table above, a full fetch followed by a
// mini fetch, so the switch has to account for the false result.
TEST(MiniIndex, SwitchSkipsTheAnalysis) {
  ScopedSwitch off("MOVRA_NO_MINI_INDEX", "1");
  UcodeProgram program =
      OneClause({VertexFetchOp({}), VertexFetchOp({.destRegister = 7, .mini = true})});
  EXPECT_FALSE(Analyze(program).miniIndex);
}

// The clause claims six fetches at address 4000, far beyond the few dwords the program holds. The
// analysis has to check the address before it decodes an instruction, and what it skips must not
// count as a mini fetch.
TEST(MiniIndex, InstructionsPastTheProgramAreSkipped) {
  ProgramBuilder builder;
  builder.Cf(Exec({.kind = kCfExec, .address = 4000, .count = 6,
                   .sequence = SequenceOf("FFFFFF")}))
      .Clause({.kind = kCfExecEnd}, {});
  EXPECT_FALSE(Analyze(builder.Parse(0)).miniIndex);
}

// ---------------------------------------------------------------------------------------------
// Reach evaluation and byte bounds

// Vertex float constants for the evaluator: c0 = (2, 5, 0, -3), c1 = (inf, NaN, 16777216, 0.5).
float TestConstant(const void*, uint32_t index, uint32_t component) {
  static const float kValues[2][4] = {
      {2.0f, 5.0f, 0.0f, -3.0f},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
       16777216.0f, 0.5f}};
  // Constants from c2 upward read as zero. The component is used as an array index without a
  // check, so the evaluator has to refuse a component above 3 before it calls this function.
  return index < 2 ? kValues[index][component] : 0.0f;
}
// The null is the context pointer handed to the callback, which TestConstant ignores.
const ReachConstants kConstants{&TestConstant, nullptr};

// Multiplication departs from IEEE rules here: zero times infinity or NaN gives zero instead of
// NaN. Floor and truncation are told apart with 0.5 + -3 = -2.5, which goes to -3 and -2. Rounding
// 2.5 gives floor(2.5 + 0.5) = 3.
TEST(ReachEval, NodeKindsEvaluateAsTheRendererDefinesThem) {
  struct Case {
    const char* name;
    std::vector<ReachNode> nodes;  // the last node is evaluated
    uint32_t vertexIndex;
    float expected;
  };
  // The two last cases concern odd nodes that are still accepted. An unknown kind evaluates to
  // zero instead of failing, and the constant with 0x7F in its first operand field is valid,
  // because operand fields count only for kinds that use them.
  const std::vector<Case> cases = {
      {"vertex index", {kIndex}, 7, 7.0f},
      {"constant", {kIndex, K(0, 1)}, 7, 5.0f},
      {"sum", {kIndex, K(0, 3), Op(kReachAdd, 0, 1)}, 7, 4.0f},
      {"product", {kIndex, K(0, 0), Op(kReachMul, 0, 1)}, 7, 14.0f},
      {"product of zero and infinity is zero", {kIndex, K(1, 0), Op(kReachMul, 0, 1)}, 0, 0.0f},
      {"product of NaN and zero is zero", {kIndex, K(1, 1), Op(kReachMul, 1, 0)}, 0, 0.0f},
      {"max", {kIndex, K(0, 1), Op(kReachMax, 0, 1)}, 3, 5.0f},
      {"min", {kIndex, K(0, 1), Op(kReachMin, 0, 1)}, 3, 3.0f},
      {"floor of a negative value", {kIndex, K(1, 3), K(0, 3), Op(kReachAdd, 1, 2),
                                     Op(kReachFloor, 3)}, 0, -3.0f},
      {"truncation goes toward zero", {kIndex, K(1, 3), K(0, 3), Op(kReachAdd, 1, 2),
                                       Op(kReachTrunc, 3)}, 0, -2.0f},
      {"negation", {kIndex, Op(kReachNegate, 0)}, 4, -4.0f},
      {"absolute value", {kIndex, K(0, 3), Op(kReachAbs, 1)}, 0, 3.0f},
      {"rounding adds a half before the floor", {kIndex, K(1, 3), Op(kReachAdd, 0, 1),
                                                 Op(kReachRound, 2)}, 2, 3.0f},
      {"an unknown kind is zero", {kIndex, Op(200, 0, 0)}, 9, 0.0f},
      {"operands of the nodes that take none are not followed", {kIndex, K(0, 1) | 0x7F0000},
       9, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that no case expects, so a call that returns true without storing a result
    // fails the comparison.
    float value = -1;
    ASSERT_TRUE(EvaluateReachNode(c.nodes.data(), c.nodes.size(),
                                  static_cast<uint32_t>(c.nodes.size() - 1), c.vertexIndex,
                                  kConstants, value));
    EXPECT_EQ(value, c.expected);
  }
}

// An operand must name a node earlier than its own. That rule excludes cycles, and it allows a
// list to be evaluated in one pass from the front.
TEST(ReachEval, BrokenNodeListsAreRefused) {
  std::vector<ReachNode> longChain = {kIndex};
  // Each node adds the one before it to itself, so node n is worth the vertex index times 2 to the
  // power n. With 200 nodes, number 150 exists in the list but lies past the limit of 128, which
  // is what the third case needs.
  for (uint32_t i = 1; i < 200; ++i) longChain.push_back(Op(kReachAdd, i - 1, i - 1));
  struct Case {
    const char* name;
    std::vector<ReachNode> nodes;
    uint32_t node;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 0},
      {"node past the list", {kIndex}, 1},
      {"node past the limit of 128", longChain, 150},
      {"operand names the node itself", {kIndex, Op(kReachAdd, 0, 1)}, 1},
      {"operand names a later node", {kIndex, Op(kReachNegate, 2), kIndex}, 1},
      {"operand far past the list", {kIndex, Op(kReachFloor, 0xFFFF)}, 1},
      {"broken node below the one asked for", {kIndex, Op(kReachAdd, 5, 0), Op(kReachFloor, 1)},
       2},
      {"constant index past 255", {kIndex, K(256, 0)}, 1},
      {"constant component past 3", {kIndex, K(0, 4)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float value = -1;
    EXPECT_FALSE(EvaluateReachNode(c.nodes.data(), c.nodes.size(), c.node, 0, kConstants, value));
    // A refusal also stores zero, so a caller that overlooks the return value does not go on with
    // an old number.
    EXPECT_EQ(value, 0.0f);
  }
  // A chain of 127 nested sums is followed without recursion.
  float value = 0;
  // Node 127 is the last one allowed, and the list may itself be longer than the limit. Starting
  // from vertex index 1, the 127 doublings give 2 to the power 127, which a float still holds
  // exactly; one more would overflow to infinity.
  ASSERT_TRUE(EvaluateReachNode(longChain.data(), longChain.size(), 127, 1, kConstants, value));
  EXPECT_EQ(value, std::ldexp(1.0f, 127));
}

// The bound is ((floor of the largest value + 1) * stride + offset) * 4 + 16 bytes. For vertex 5
// alone with stride 3 and offset 2 that is (6 * 3 + 2) * 4 + 16 = 96. The constant asked for is
// bounded by the largest of its own reaches, and a single reach that cannot be bounded makes the
// answer the whole buffer.
TEST(ReachEval, FetchBoundsFollowTheLargestIndexValue) {
  // One list shared by all cases, each of which picks its index by node number. Node 12 is broken
  // on purpose; lists are only checked along the operands of the node asked for, so it does not
  // affect the cases that use the others.
  const std::vector<ReachNode> nodes = {
      kIndex,                          // 0
      Op(kReachFloor, 0),              // 1: floor(i)
      Op(kReachNegate, 0),             // 2: -i
      K(1, 2),                         // 3: 16777216
      Op(kReachAdd, 0, 3),             // 4: i + 16777216
      K(1, 1),                         // 5: NaN
      Op(kReachAdd, 0, 5),             // 6: NaN
      K(0, 3),                         // 7: -3
      Op(kReachAdd, 0, 7),             // 8: i - 3
      K(1, 3),                         // 9: 0.5
      Op(kReachMul, 0, 9),             // 10: i / 2
      Op(kReachAdd, 10, 9),            // 11: i / 2 + 0.5
      Op(kReachAdd, 0, 0x7F),          // 12: broken
  };
  struct Case {
    const char* name;
    std::vector<FetchReach> reaches;
    uint32_t fetchConstant;
    uint32_t first, count;
    bool whole;
    uint64_t bytes;
  };
  // In the case with three reaches, constant 7 is ignored, stride 3 needs 4 * 3 = 12 dwords, and
  // stride 1 with offset 9 needs 4 + 9 = 13. The second wins, although its stride is smaller, so
  // neither the stride nor the index value alone can pick the maximum.
  const std::vector<Case> cases = {
      {"floor of the index over ten vertices", {{3, 4, 0, 1}}, 3, 0, 10, false, (10 * 4) * 4 + 16},
      {"stride and offset in dwords", {{3, 3, 2, 1}}, 3, 5, 1, false, (6 * 3 + 2) * 4 + 16},
      {"the largest of the fetch constant's reaches", {{3, 3, 0, 1}, {7, 50, 0, 1}, {3, 1, 9, 1}},
       3, 0, 4, false, (4 * 1 + 9) * 4 + 16},
      {"the fraction of the largest value is cut off", {{0, 2, 0, 11}}, 0, 0, 4, false,
       (3 * 2) * 4 + 16},
      {"negative values below a non-negative largest one", {{0, 1, 0, 8}}, 0, 0, 4, false,
       (1 * 1) * 4 + 16},
      {"a negative largest value", {{0, 1, 0, 2}}, 0, 1, 3, true, 0},
      {"minus zero counts as zero", {{0, 1, 0, 2}}, 0, 0, 1, false, 1 * 4 + 16},
      {"16777216 or more", {{0, 1, 0, 4}}, 0, 0, 1, true, 0},
      {"NaN at any vertex", {{0, 1, 0, 6}}, 0, 0, 2, true, 0},
      {"a lost index", {{3, 3, 0, 1}, {3, 3, 0, kNone}}, 3, 0, 1, true, 0},
      {"no reach for the fetch constant", {{3, 3, 0, 1}}, 4, 0, 1, true, 0},
      {"no vertices", {{3, 3, 0, 1}}, 3, 0, 0, true, 0},
      {"a broken node list", {{3, 3, 0, 12}}, 3, 0, 1, true, 0},
      {"an index node past the list", {{3, 3, 0, 13}}, 3, 0, 1, true, 0},
      {"indices at the top of the range stop at the last one", {{3, 3, 0, 1}}, 3, 0xFFFFFFF0u,
       100, true, 0},
      {"the largest index below the limit", {{0, 1, 0, 1}}, 0, 16777215, 1, false,
       (16777216ull * 1) * 4 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReachBound bound = VertexBufferReach(nodes, c.reaches, c.fetchConstant, c.first, c.count,
                                         kConstants);
    EXPECT_EQ(bound.wholeBuffer, c.whole);
    // The byte count has meaning only when a bound was found, so the zeros in the whole-buffer
    // rows are never compared.
    if (!c.whole) {
      EXPECT_EQ(bound.bytes, c.bytes);
    }
  }
}

// The arithmetic for one value without any node list. A value of 2.9 with stride 4 and offset 1 is
// cut to 2 and gives (3 * 4 + 1) * 4 + 16 = 68 bytes.
TEST(ReachEval, ByteBoundOfOneValue) {
  struct Case {
    float v;
    uint32_t stride, offset;
    bool bounded;
    uint64_t bytes;
  };
  // The largest accepted inputs come to a little over 2 to the power 58, so the product has to be
  // formed in 64 bits; 32-bit arithmetic would wrap to a small and wrong bound. The value -0.5 is
  // refused although cutting off its fraction would give zero: the sign is tested first.
  const std::vector<Case> cases = {
      {0.0f, 0, 0, true, 16},
      {2.9f, 4, 1, true, (3 * 4 + 1) * 4 + 16},
      {16777215.0f, 0xFFFFFFFFu, 0xFFFFFFFFu,
       true, (16777216ull * 0xFFFFFFFFull + 0xFFFFFFFFull) * 4 + 16},
      {-0.5f, 4, 0, false, 0},
      {16777216.0f, 4, 0, false, 0},
      {std::numeric_limits<float>::quiet_NaN(), 4, 0, false, 0},
      {std::numeric_limits<float>::infinity(), 4, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // Starts at 1 so that the refused rows show that zero is actually stored on failure.
    uint64_t bytes = 1;
    EXPECT_EQ(FetchReachBytes(c.v, c.stride, c.offset, bytes), c.bounded);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(ReachEval, AnalysedShaderBoundsItsVertexBuffer) {
  // r1.x = r0.x * c0.x + c0.y, then a fetch of stride 3 and offset 1 from floor(r1.x):
  // over vertices 0 to 9 the largest index is 9 * 2 + 5 = 23.
  Analysis analysis = Analyze(OneClause(
      {Vector("mad", 1, "x", Temp(0), Const(0), Const(0).Swizzled("y")), Fetch(2, 1, 0, 6, 3, 1)}));
  // The node list names constants by number only, and their values enter here. The same shader
  // therefore needs a new bound whenever c0 changes, but no new analysis.
  ReachBound bound = VertexBufferReach(analysis.output.reachNodes, analysis.output.fetchReaches,
                                       6, 0, 10, kConstants);
  ASSERT_FALSE(bound.wholeBuffer);
  // 24 * 3 + 1 is 73 dwords, or 292 bytes, and the 16 bytes added at the end make 308.
  EXPECT_EQ(bound.bytes, uint64_t{(24 * 3 + 1) * 4 + 16});
}

// ---------------------------------------------------------------------------------------------
// CollectVertexFetches

// Collection needs the dynamic form, read once per process: each case of this suite runs in a
// process of its own under CTest, so setting the switch first takes effect there; a run of
// the whole binary skips the cases whose form was fixed earlier.
#define REQUIRE_VERTEX_FETCH_FORM(isStatic)                                          \
  if (StaticVertexFetch() != (isStatic))                                             \
  GTEST_SKIP() << "vertex fetches took the " << ((isStatic) ? "dynamic" : "static") \
               << " form earlier in this process"

// Fills the text and both fetch lists with values no test program produces. A refused collection
// must leave them as they are, and a successful one must replace the lists while keeping the text.
TranslatedShader Marked() {
  TranslatedShader shader;
  shader.hlsl = "kept";
  shader.vertexFetchConstants = {77};
  shader.vertexFetchRecords.resize(1);
  shader.vertexFetchRecords[0].dwords[0] = 0xDEAD;
  return shader;
}

void ExpectUnchanged(const TranslatedShader& shader) {
  EXPECT_EQ(shader.hlsl, "kept");
  EXPECT_EQ(shader.vertexFetchConstants, std::vector<uint32_t>{77});
  // Stops this helper before the record is indexed when the list has another size. It does not
  // stop the calling test, which goes on with its next case.
  ASSERT_EQ(shader.vertexFetchRecords.size(), 1u);
  EXPECT_EQ(shader.vertexFetchRecords[0].dwords[0], 0xDEADu);
}

// Each program is refused for its shape or type. There is no check of the fetch form here, since
// these have to be refused in either form.
TEST(CollectVertexFetches, RefusesProgramsThatCannotBeCollected) {
  ScopedSwitch dynamic("MOVRA_DYNAMIC_VFETCH", "1");
  // Places the given instruction at position 0 and the exec end at position 1. A target of 2 in
  // the cases below is therefore the first position past the end.
  auto withFirst = [](CfInstruction first) {
    ProgramBuilder builder;
    builder.Cf(first).Clause({.kind = kCfExecEnd}, {Fetch(1, 0)});
    return builder.Parse(0);
  };
  // The fetch itself is valid; only the final clause is a plain exec, so no end of program is
  // found.
  UcodeProgram noEnd = Program({{kCfExec, {Fetch(1, 0)}}});
  ProgramBuilder callAfterEnd;
  // A call counts wherever it stands, unlike in the reach walk, which ignores flow behind the
  // first exec end.
  callAfterEnd.Clause({.kind = kCfExecEnd}, {Fetch(1, 0)}).Cf(Ccall(0));
  struct Case {
    const char* name;
    UcodeProgram program;
  };
  const std::vector<Case> cases = {
      {"pixel shader", Program({{kCfExecEnd, {}}}, 1)},
      {"no end of program", noEnd},
      {"a call before the end", withFirst(Ccall(1))},
      {"a call after the end", callAfterEnd.Parse(0)},
      {"a loop start whose target lies past the first exec end", withFirst(LoopStart(2, 0))},
      {"a loop end whose target lies past the first exec end", withFirst(LoopEnd(2, 0))},
      {"a jump whose target lies past the first exec end", withFirst(Cjmp(2))},
      {"a clause past the program's dwords",
       withFirst(Exec({.kind = kCfExec, .address = 900, .count = 2}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatedShader shader = Marked();
    EXPECT_FALSE(CollectVertexFetches(c.program, shader));
    // The marks show that a refusal writes nothing, not even a list that was partly filled before
    // the problem was met.
    ExpectUnchanged(shader);
  }
}

// No switch is set, because without a fetch the form makes no difference. Success here means that
// the old lists are emptied, which is not the same as a refusal, where they would still hold the
// marks.
TEST(CollectVertexFetches, ShaderWithoutFetchesCollectsEmptyLists) {
  TranslatedShader shader = Marked();
  ASSERT_TRUE(CollectVertexFetches(
      OneClause({Vector("add", 1, "x", Temp(0), Const(1))}), shader));
  EXPECT_EQ(shader.hlsl, "kept");
  EXPECT_TRUE(shader.vertexFetchConstants.empty());
  EXPECT_TRUE(shader.vertexFetchRecords.empty());
}

TEST(CollectVertexFetches, CollectsTheFetchListsOfTheDynamicForm) {
  // Has to come before the form check on the next line: that check may be the first to read the
  // setting in this process, and the value read then stays.
  ScopedSwitch dynamic("MOVRA_DYNAMIC_VFETCH", "1");
  REQUIRE_VERTEX_FETCH_FORM(false);
  UcodeProgram program =
      OneClause({Vector("add", 1, "x", Temp(0), Const(1)), Fetch(1, 0, 0, 5, 4, 0),
                 Fetch(2, 0, 0, 8, 2, 1), Fetch(3, 0, 0, 5, 4, 3)});
  TranslatedShader shader = Marked();
  ASSERT_TRUE(CollectVertexFetches(program, shader));
  EXPECT_EQ(shader.hlsl, "kept");
  // Constants are listed once each, in the order of first use: fetches from 5, 8 and 5 give {5,
  // 8}. Records are not merged, so there is one for each of the three fetches even where the
  // constant repeats.
  EXPECT_EQ(shader.vertexFetchConstants, (std::vector<uint32_t>{5, 8}));
  ASSERT_EQ(shader.vertexFetchRecords.size(), 3u);
  // The constant occupies the low 7 bits of the first dword, the second dword is the stride and
  // the third the offset. The mask keeps other bits of the first dword out of the comparison.
  EXPECT_EQ(shader.vertexFetchRecords[1].dwords[0] & 0x7F, 8u);
  EXPECT_EQ(shader.vertexFetchRecords[1].dwords[1], 2u);
  EXPECT_EQ(shader.vertexFetchRecords[2].dwords[2], 3u);
}

// Number 96 is slot 31 with selector 3, that is 31 * 3 + 3, one past the 95 that selector 2
// reaches. It still fits the 7-bit field. The expected list begins with 96, which also shows that
// constants are kept in order of use and not sorted.
TEST(CollectVertexFetches, Constant96IsCollectedLikeAnyOther) {
  ScopedSwitch dynamic("MOVRA_DYNAMIC_VFETCH", "1");
  REQUIRE_VERTEX_FETCH_FORM(false);
  TranslatedShader shader = Marked();
  ASSERT_TRUE(CollectVertexFetches(OneClause({Fetch(1, 0, 0, 96, 4, 0), Fetch(2, 0, 0, 95)}),
                                   shader));
  EXPECT_EQ(shader.vertexFetchConstants, (std::vector<uint32_t>{96, 95}));
  ASSERT_EQ(shader.vertexFetchRecords.size(), 2u);
  EXPECT_EQ(shader.vertexFetchRecords[0].dwords[0] & 0x7F, 96u);
  EXPECT_EQ(shader.vertexFetchRecords[1].dwords[0] & 0x7F, 95u);
}

TEST(CollectVertexFetches, ALoopBackToTheStartIsCollectedOnce) {
  ScopedSwitch dynamic("MOVRA_DYNAMIC_VFETCH", "1");
  REQUIRE_VERTEX_FETCH_FORM(false);
  ProgramBuilder builder;
  // The loop start at position 0 targets 2 and the loop end at position 2 targets 1, both before
  // the exec end at position 3, so the program is accepted. The body may run many times on the
  // hardware but its fetch is one instruction and gets one record.
  builder.Cf(LoopStart(2, 0))
      .Clause({.kind = kCfExec}, {Fetch(1, 0, 0, 5)})
      .Cf(LoopEnd(1, 0))
      .Clause({.kind = kCfExecEnd}, {Fetch(2, 0, 0, 6)});
  TranslatedShader shader;
  ASSERT_TRUE(CollectVertexFetches(builder.Parse(0), shader));
  EXPECT_EQ(shader.vertexFetchConstants, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(shader.vertexFetchRecords.size(), 2u);
}

TEST(CollectVertexFetches, MoreFetchesThanRecordsAreRefused) {
  ScopedSwitch dynamic("MOVRA_DYNAMIC_VFETCH", "1");
  REQUIRE_VERTEX_FETCH_FORM(false);
  ProgramBuilder builder;
  // Five clauses of six fetches make 30, and the closing clause adds 2 to reach the limit exactly.
  // The fetches are identical, which also shows that equal ones still take a record each.
  for (int clause = 0; clause < 5; ++clause)
    builder.Clause({.kind = kCfExec}, std::vector<ClauseInstruction>(6, Fetch(1, 0)));
  builder.Clause({.kind = kCfExecEnd}, {Fetch(1, 0), Fetch(1, 0)});  // 32 fetches so far
  TranslatedShader fits;
  ASSERT_TRUE(CollectVertexFetches(builder.Parse(0), fits));
  EXPECT_EQ(fits.vertexFetchRecords.size(), kMaxVertexFetchRecords);

  // The same program with one more fetch in the closing clause, 33 in all. Together the two cases
  // fix the limit from both sides.
  ProgramBuilder over;
  for (int clause = 0; clause < 5; ++clause)
    over.Clause({.kind = kCfExec}, std::vector<ClauseInstruction>(6, Fetch(1, 0)));
  over.Clause({.kind = kCfExecEnd}, {Fetch(1, 0), Fetch(1, 0), Fetch(1, 0)});
  TranslatedShader shader = Marked();
  EXPECT_FALSE(CollectVertexFetches(over.Parse(0), shader));
  // The first 32 fetches would have fitted, yet none of them may remain: a shortened list would
  // leave the last fetch without a record.
  ExpectUnchanged(shader);
}

TEST(CollectVertexFetches, TheStaticFormIsRefused) {
  // A null value removes the switch for the scope of the test, which leaves the static form in
  // force if nothing in this process has read the setting before.
  ScopedSwitch staticForm("MOVRA_DYNAMIC_VFETCH", nullptr);
  REQUIRE_VERTEX_FETCH_FORM(true);
  TranslatedShader shader = Marked();
  // A program that collects without trouble in the dynamic form, so the refusal comes from the
  // form alone.
  EXPECT_FALSE(CollectVertexFetches(OneClause({Fetch(1, 0)}), shader));
  ExpectUnchanged(shader);
}

}  // namespace
}  // namespace quab2gpu

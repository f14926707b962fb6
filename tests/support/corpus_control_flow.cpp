// Programs of control flow and exports: every control-flow kind, in every form the emitter
// chooses, with a colour or position export in the clauses so each path does something.
#include "support/shader_corpus.h"
#include "support/ucode_assembler.h"

namespace movratest {
namespace {

using namespace ucode;
using namespace quab2gpu;

constexpr uint8_t kVertex = 0;
constexpr uint8_t kPixel = 1;

// An export of float constant `constant` to the stage's main output.
ClauseInstruction ExportConstant(uint8_t type, uint32_t constant) {
  return MainExport(type, Const(constant));
}

// r<dest> = r<dest> + c<constant>, so a path that runs a clause twice differs from once.
ClauseInstruction Accumulate(uint32_t dest, uint32_t constant) {
  return AluOp({.vectorOpcode = VectorOpcode("add"),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = dest,
                .vectorWriteMask = WriteMask("xyzw"),
                .a = Temp(dest),
                .b = Const(constant)});
}

}  // namespace

std::vector<CorpusProgram> ControlFlowCorpus() {
  std::vector<CorpusProgram> corpus;
  for (uint8_t type : {kVertex, kPixel}) {
    const std::string stage = type == kVertex ? "vs" : "ps";
    {
      ProgramBuilder b;
      b.Cf(Alloc(type == kVertex ? kAllocPosition : kAllocInterpolators, 1));
      b.Clause({.kind = kCfExecEnd}, {ExportConstant(type, 0)});
      corpus.push_back(MakeCorpusProgram("cf_straight_" + stage, type, b));
    }
    {
      // Every conditional exec kind, then the end.
      ProgramBuilder b;
      b.Clause({.kind = kCfExec}, {AluOp({.vectorOpcode = VectorOpcode("setp_eq_push"),
                                          .scalarOpcode = ScalarOpcode("retain_prev"),
                                          .a = Temp(1), .b = Const(1)})});
      b.Clause({.kind = kCfCondExec, .boolConstant = 3, .condition = 1}, {Accumulate(1, 2)});
      b.Clause({.kind = kCfCondExecPred, .condition = 0}, {Accumulate(1, 3)});
      b.Clause({.kind = kCfCondExecPredClean, .boolConstant = 200, .condition = 0},
               {Accumulate(1, 4)});
      b.Clause({.kind = kCfCondExecPredEnd, .condition = 1}, {ExportConstant(type, 5)});
      corpus.push_back(MakeCorpusProgram("cf_conditional_execs_" + stage, type, b));
    }
    {
      // A forward jump over a clause.
      ProgramBuilder b;
      b.Cf(Cjmp(2));
      b.Clause({.kind = kCfExec}, {Accumulate(2, 1)});
      b.Clause({.kind = kCfExecEnd}, {ExportConstant(type, 2)});
      corpus.push_back(MakeCorpusProgram("cf_forward_jump_" + stage, type, b));
    }
    {
      // A loop around a clause, with a predicated break, and a nested loop keeping aL.
      ProgramBuilder b;
      b.Cf(LoopStart(5, 1));
      b.Cf(Flow({.kind = kCfLoopStart, .target = 4, .unconditional = true, .loopConstant = 2}));
      b.Clause({.kind = kCfExec}, {Accumulate(3, 1)});
      b.Cf(LoopEnd(2, 2));
      b.Cf(Flow({.kind = kCfLoopEnd, .target = 1, .condition = 1, .loopConstant = 1,
                 .predicatedBreak = true}));
      b.Clause({.kind = kCfExecEnd}, {ExportConstant(type, 3)});
      corpus.push_back(MakeCorpusProgram("cf_loops_" + stage, type, b));
    }
    {
      // A call of a subroutine after the end, and its return; a predicated and a bool call.
      ProgramBuilder b;
      b.Cf(Ccall(4, true));
      b.Cf(Flow({.kind = kCfCondCall, .target = 4, .predicated = true, .condition = 0}));
      b.Cf(Flow({.kind = kCfCondCall, .target = 4, .boolConstant = 9, .condition = 1}));
      b.Clause({.kind = kCfExecEnd}, {ExportConstant(type, 4)});
      b.Clause({.kind = kCfExec}, {Accumulate(4, 1)});
      b.Cf(Ret());
      corpus.push_back(MakeCorpusProgram("cf_calls_" + stage, type, b));
    }
    {
      // A backward jump (the general form without a loop: guard 1024).
      ProgramBuilder b;
      b.Clause({.kind = kCfExec}, {Accumulate(5, 1)});
      b.Cf(Flow({.kind = kCfCondJump, .target = 0, .boolConstant = 17, .condition = 0}));
      b.Cf(Cjmp(4, true));
      b.Clause({.kind = kCfExec}, {Accumulate(5, 2)});
      b.Clause({.kind = kCfExecEnd}, {ExportConstant(type, 6)});
      corpus.push_back(MakeCorpusProgram("cf_backward_jump_" + stage, type, b));
    }
  }
  return corpus;
}

}  // namespace movratest

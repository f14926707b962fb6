// Assembled microcode programs that together use every control-flow kind, every vector and
// scalar opcode, every fetch form and every export destination. The translator's tests check
// each translation with glslang; the fuzzing job and the benchmark start from them too.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/ucode_assembler.h"
#include "xenos/ucode_program.h"

namespace movratest {

struct CorpusProgram {
  std::string name;  // unique; also the file name of its translated text
  quab2gpu::UcodeProgram program;
};

std::vector<CorpusProgram> ControlFlowCorpus();  // tests/support/corpus_control_flow.cpp
std::vector<CorpusProgram> AluCorpus();          // tests/support/corpus_alu.cpp
std::vector<CorpusProgram> FetchCorpus();        // tests/support/corpus_fetch.cpp

inline CorpusProgram MakeCorpusProgram(std::string name, uint8_t type,
                                       const ucode::ProgramBuilder& builder) {
  return {std::move(name), builder.Parse(type)};
}

// The instructions as exec clauses of at most six (the sequence field marks six), the last one
// ending the program.
inline ucode::ProgramBuilder InClauses(const std::vector<ucode::ClauseInstruction>& instructions) {
  constexpr size_t kClauseSize = 6;
  ucode::ProgramBuilder builder;
  for (size_t first = 0; first < instructions.size(); first += kClauseSize) {
    size_t end = std::min(first + kClauseSize, instructions.size());
    builder.Clause({.kind = end == instructions.size() ? quab2gpu::kCfExecEnd : quab2gpu::kCfExec},
                   {instructions.begin() + first, instructions.begin() + end});
  }
  return builder;
}

// An export of `operand` to the stage's main output (position or colour 0) through the vector
// unit's max of the operand with itself; the scalar unit idles.
inline ucode::ClauseInstruction MainExport(uint8_t type, ucode::AluOperand operand) {
  return ucode::AluOp({.vectorOpcode = ucode::VectorOpcode("max"),
                       .scalarOpcode = ucode::ScalarOpcode("retain_prev"),
                       .vectorDest = type == 0 ? 62u : 0u,
                       .vectorWriteMask = ucode::WriteMask("xyzw"),
                       .exportData = true,
                       .a = operand,
                       .b = operand,
                       .c = operand});
}

// The first dwords of every fetch (or every ALU) instruction of a program's exec clauses that
// lies within its words, in control-flow order.
inline std::vector<const uint32_t*> ClauseInstructions(const quab2gpu::UcodeProgram& program,
                                                       bool fetches) {
  std::vector<const uint32_t*> list;
  for (quab2gpu::CfInstruction cf : program.cf) {
    if (!quab2gpu::CfIsExec(cf)) continue;
    for (uint32_t i = 0; i < cf.execCount(); ++i) {
      size_t first = 3 * (static_cast<size_t>(cf.execAddress()) + i);
      if (cf.execIsFetch(i) == fetches && program.words.size() >= first + 3)
        list.push_back(program.words.data() + first);
    }
  }
  return list;
}

inline std::vector<CorpusProgram> ShaderCorpus() {
  std::vector<CorpusProgram> all = ControlFlowCorpus();
  for (auto* part : {&AluCorpus, &FetchCorpus}) {
    std::vector<CorpusProgram> more = (*part)();
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

}  // namespace movratest

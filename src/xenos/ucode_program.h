// Parsed Xenos shader microcode: the control-flow section split into 48-bit instructions and
// the program's dwords in host order. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

// Control-flow kinds (high bits 12 to 15).
constexpr uint32_t kCfNop = 0;
constexpr uint32_t kCfExec = 1;
constexpr uint32_t kCfExecEnd = 2;
constexpr uint32_t kCfCondExec = 3;
constexpr uint32_t kCfCondExecEnd = 4;
constexpr uint32_t kCfCondExecPred = 5;
constexpr uint32_t kCfCondExecPredEnd = 6;
constexpr uint32_t kCfLoopStart = 7;
constexpr uint32_t kCfLoopEnd = 8;
constexpr uint32_t kCfCondCall = 9;
constexpr uint32_t kCfReturn = 10;
constexpr uint32_t kCfCondJump = 11;
constexpr uint32_t kCfAlloc = 12;
constexpr uint32_t kCfCondExecPredClean = 13;
constexpr uint32_t kCfCondExecPredCleanEnd = 14;
constexpr uint32_t kCfVertexFetchEnd = 15;

// One 48-bit control-flow instruction: bits 0 to 31 in the low u32, bits 32 to 47 in the low 16
// bits of the high u32 (its top 16 bits are zero). Each accessor names the kinds it means
// something for; on other kinds it just reads the same bits.
struct CfInstruction {
  uint64_t bits = 0;

  uint32_t low() const { return static_cast<uint32_t>(bits); }
  uint32_t high() const { return static_cast<uint32_t>(bits >> 32); }
  uint32_t kind() const { return (high() >> 12) & 0xF; }

  // Exec kinds: first instruction of the clause in units of three dwords from the program
  // start, number of instructions (0 to 7), two sequence bits per instruction.
  uint32_t execAddress() const { return low() & 0xFFF; }
  uint32_t execCount() const { return (low() >> 12) & 0x7; }
  uint32_t sequence() const { return (low() >> 16) & 0xFFF; }
  // Instruction k of the clause is a fetch (else ALU). The field holds six pairs, so a seventh
  // instruction always reads as ALU.
  bool execIsFetch(uint32_t k) const { return k < 6 && ((sequence() >> (2 * k)) & 1) != 0; }

  // cexec kinds, ccall, cjmp: the boolean constant tested; condition: the value it (or the
  // predicate, for the predicated kinds) must have.
  uint32_t boolConstant() const { return (high() >> 2) & 0xFF; }
  uint32_t condition() const { return (high() >> 10) & 1; }

  // loop_start, loop_end, ccall, cjmp: a control-flow index.
  uint32_t target() const { return low() & 0x1FFF; }
  // ccall, cjmp: taken always. loop_start: keep aL (the same bit).
  bool unconditional() const { return ((low() >> 13) & 1) != 0; }
  bool keepLoopIndex() const { return unconditional(); }
  // ccall, cjmp: tests the predicate instead of a boolean constant.
  bool predicated() const { return ((low() >> 14) & 1) != 0; }
  // loop_start, loop_end: loop constant number (0 to 31). loop_end: break on the predicate.
  uint32_t loopConstant() const { return (low() >> 16) & 0x1F; }
  bool predicatedBreak() const { return ((low() >> 21) & 1) != 0; }

  // alloc: the field holds size - 1; kind 0 none, 1 position, 2 interpolators, 3 memory.
  uint32_t allocSize() const { return (low() & 0x7) + 1; }
  uint32_t allocKind() const { return (high() >> 9) & 0x3; }
};

struct UcodeProgram {
  uint8_t type = 0;               // 0 vertex, 1 pixel (stored, not used by the parse)
  std::vector<CfInstruction> cf;  // program order; jump, call and loop targets index this
  std::vector<uint32_t> words;    // every loaded dword in host order
  bool endFound = false;          // an exec-end instruction was met
};

// Any thread. Parses `count` dwords in guest byte order; never fails (see endFound).
void ParseUcodeProgram(UcodeProgram& program, const uint32_t* words, uint32_t count, uint8_t type);

// The control-flow walk's working lists and the switch that picks its rule
// (MOVRA_NO_CF_PAST_END, read when the scratch is made), kept by a caller that parses many
// programs so that their storage is reused.
struct CfScratch {
  CfScratch();

  bool callTargetsOnly;
  std::vector<uint32_t> pending;
  std::vector<bool> visited;
};

// Any thread. The control flow alone of `count` dwords in guest byte order, as
// ParseUcodeProgram reads it into `cf` (emptied first); returns its endFound. Nothing else of
// the program is copied.
bool ParseUcodeControlFlow(std::vector<CfInstruction>& cf, CfScratch& scratch,
                           const uint32_t* words, uint32_t count);

// Exec kinds (1 to 6, 13, 14) and exec-end kinds (2, 4, 6, 14).
bool CfIsExec(CfInstruction instruction);
bool CfIsExecEnd(CfInstruction instruction);

}  // namespace quab2gpu

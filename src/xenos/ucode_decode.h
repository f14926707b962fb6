// Decoders of the ALU and fetch instructions that exec clauses address, the operation names,
// and a text listing of a whole program. Free of Windows headers; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "xenos/ucode_program.h"

namespace quab2gpu {

// One ALU source operand.
struct AluSource {
  uint32_t index = 0;        // temporary register (0 to 63) or float constant (0 to 255)
  uint8_t constant = 0;      // 1: float constant, 0: temporary register
  uint8_t negate = 0;
  uint8_t absolute = 0;      // taken before the negation
  uint8_t swizzle[4] = {};   // source component (0 = x to 3 = w) read for result x, y, z, w
  uint8_t relative = 0;      // constants: 0 direct, 1 relative to a0, 2 relative to aL
};

// Sources of an AluInstruction: A and B feed the vector operation, C both operations.
constexpr int kAluSourceA = 0;
constexpr int kAluSourceB = 1;
constexpr int kAluSourceC = 2;

struct AluInstruction {
  uint32_t vectorOpcode = 0;     // 0 to 31
  uint32_t scalarOpcode = 0;     // 0 to 63
  uint32_t vectorDest = 0;       // temporary register, or export register with exportData
  uint32_t scalarDest = 0;       // temporary register
  uint32_t vectorWriteMask = 0;  // bit 0 = x ... bit 3 = w
  uint32_t scalarWriteMask = 0;
  uint8_t exportData = 0;
  uint8_t zeroFill = 0;
  // Source C's fields as they stand, for the scalar operations that split them into a
  // constant and a register.
  uint32_t srcCRegisterField = 0;
  uint8_t srcCSelect = 0;
  uint32_t srcCSwizzleField = 0;
  uint8_t vectorSaturate = 0;
  uint8_t scalarSaturate = 0;
  uint8_t predicated = 0;
  uint8_t predicateCondition = 0;
  AluSource sources[3];  // kAluSourceA, kAluSourceB, kAluSourceC
};

// A vertex fetch (opcode 0) or a texture operation; fields of the other kind stay 0, except
// useComputedLod (1) and filter (3) of a vertex fetch.
struct FetchInstruction {
  uint32_t opcode = 0;
  uint32_t destRegister = 0;
  uint32_t sourceRegister = 0;
  uint32_t destSwizzle = 0;    // four 3-bit selectors, x in bits 0-2; values index "xyzw01?_"
  uint32_t fetchConstant = 0;  // vertex: slot * 3 + selector; texture: slot 0 to 31
  // Vertex fetch.
  uint32_t format = 0;
  uint32_t stride = 0;  // dwords
  uint32_t offset = 0;  // dwords
  uint8_t isSigned = 0;
  uint8_t normalized = 0;
  uint8_t mini = 0;
  int32_t expAdjust = 0;  // -32 to 31
  uint8_t roundIndex = 0;
  // Vertex: the source component holding the index. Texture: three 2-bit selectors.
  uint32_t sourceSwizzle = 0;
  // Texture operation.
  uint8_t unnormalized = 0;
  uint32_t dimension = 0;  // 0 1D, 1 2D, 2 3D, 3 cube
  float lodBias = 0;       // -4.0 to 3.9375
  uint8_t useComputedLod = 0;
  uint8_t useRegisterLod = 0;
  uint32_t filter = 0;     // 0 point, 1 linear, 2 and 3 the fetch constant's
  float texelOffsetX = 0;  // -8.0 to 7.5
  float texelOffsetY = 0;
  // Both kinds.
  uint8_t predicated = 0;
  uint8_t predicateCondition = 0;
};

// `words` points to the instruction's three dwords in host order. Every field of the record is
// written (the fetch record is reset first); opcodes are not checked. The ALU decoder is inline:
// the translator decodes every ALU instruction of every translation.
inline void DecodeAluInstruction(AluInstruction& out, const uint32_t* words);
void DecodeFetchInstruction(FetchInstruction& out, const uint32_t* words);

// Static names; those of opcodes without a definition begin with "?".
const char* VectorOpName(uint32_t opcode);  // opcode & 31
const char* ScalarOpName(uint32_t opcode);  // opcode & 63
const char* CfKindName(uint32_t kind);      // kind & 15

// False when the end was not found, when an exec clause addresses dwords past the program, or
// when an ALU instruction of an exec clause has an undefined vector or scalar opcode.
bool AluOpcodesKnown(const UcodeProgram& program);

// The whole program as text, one line per control-flow instruction and per instruction of
// each exec clause. Diagnostic only.
std::string ShaderListing(const UcodeProgram& program);

namespace ucode_decode_detail {

// The vector operations that read only source A; their B operand takes no constant slot.
inline bool VectorOpReadsOneSource(uint32_t opcode) {
  return opcode == 8 || opcode == 9 || opcode == 10 || opcode == 19;
}

// The four source components each ALU swizzle field reads: component i is field bits 2i..2i+1
// added to i. A table, because the decoder runs for every instruction of every translation.
struct SwizzleTable {
  uint8_t components[256][4];
};
constexpr SwizzleTable MakeSwizzleTable() {
  SwizzleTable table{};
  for (uint32_t field = 0; field < 256; ++field)
    for (uint32_t i = 0; i < 4; ++i)
      table.components[field][i] = static_cast<uint8_t>((i + ((field >> (2 * i)) & 3)) & 3);
  return table;
}
inline constexpr SwizzleTable kSwizzles = MakeSwizzleTable();

// Source s (kAluSourceA to kAluSourceC) of an ALU instruction, every field written. The
// instruction has two constant-address slots, taken by its constant operands in order;
// `nextSlot` counts those taken.
[[gnu::always_inline]] inline void DecodeAluSource(AluSource& source, int s, uint32_t d0,
                                                   uint32_t d1, uint32_t d2, bool takesNoSlot,
                                                   int& nextSlot) {
  const unsigned fieldShift = 16 - 8 * static_cast<unsigned>(s);
  const uint32_t registerField = (d2 >> fieldShift) & 0xFF;
  const uint32_t swizzleField = (d1 >> fieldShift) & 0xFF;
  source.negate = static_cast<uint8_t>((d1 >> (26 - s)) & 1);
  std::memcpy(source.swizzle, kSwizzles.components[swizzleField], 4);
  if (((d2 >> (31 - s)) & 1) != 0) {  // a temporary register
    source.index = registerField & 0x3F;
    source.constant = 0;
    source.absolute = static_cast<uint8_t>((registerField >> 7) & 1);
    source.relative = 0;
    return;
  }
  source.index = registerField;
  source.constant = 1;
  source.absolute = static_cast<uint8_t>((d0 >> 7) & 1);
  source.relative = 0;
  if (nextSlot < 2 && !takesNoSlot) {
    // Slot 0 is relative with bit 31 of dword 1, slot 1 with bit 30; bit 29 chooses a0 or aL.
    if (((d1 >> (31 - nextSlot)) & 1) != 0) source.relative = ((d1 >> 29) & 1) != 0 ? 1 : 2;
    ++nextSlot;
  }
}

}  // namespace ucode_decode_detail

inline void DecodeAluInstruction(AluInstruction& out, const uint32_t* words) {
  // Every field is written, so the record needs no reset first.
  const uint32_t d0 = words[0], d1 = words[1], d2 = words[2];
  out.vectorOpcode = (d2 >> 24) & 0x1F;
  out.scalarOpcode = d0 >> 26;
  out.vectorDest = d0 & 0x3F;
  out.scalarDest = (d0 >> 8) & 0x3F;
  out.vectorWriteMask = (d0 >> 16) & 0xF;
  out.scalarWriteMask = (d0 >> 20) & 0xF;
  out.exportData = (d0 >> 15) & 1;
  out.zeroFill = (d0 >> 14) & 1;
  out.srcCRegisterField = d2 & 0xFF;
  out.srcCSelect = (d2 >> 29) & 1;
  out.srcCSwizzleField = d1 & 0xFF;
  out.vectorSaturate = (d0 >> 24) & 1;
  out.scalarSaturate = (d0 >> 25) & 1;
  out.predicated = (d1 >> 28) & 1;
  out.predicateCondition = (d1 >> 27) & 1;

  // A one-source vector operation's B operand is not read and takes no slot.
  int nextSlot = 0;
  ucode_decode_detail::DecodeAluSource(out.sources[kAluSourceA], kAluSourceA, d0, d1, d2, false, nextSlot);
  ucode_decode_detail::DecodeAluSource(out.sources[kAluSourceB], kAluSourceB, d0, d1, d2,
                  ucode_decode_detail::VectorOpReadsOneSource(out.vectorOpcode), nextSlot);
  ucode_decode_detail::DecodeAluSource(out.sources[kAluSourceC], kAluSourceC, d0, d1, d2, false, nextSlot);
}


}  // namespace quab2gpu

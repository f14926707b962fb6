// Assembles Xenos shader microcode for tests: control-flow instructions, ALU and fetch
// instructions from named fields, and whole programs in guest byte order. Fields are masked to
// their widths; nothing is checked, so tests can also build malformed programs.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "xenos/ucode_decode.h"
#include "xenos/ucode_program.h"

namespace movratest::ucode {

using quab2gpu::CfInstruction;

// ---------------------------------------------------------------------------------------------
// Control flow

// An instruction of `kind` from its low u32 and bits 32 to 43 (the high bits below the kind).
inline CfInstruction MakeCf(uint32_t kind, uint32_t low, uint32_t highFields = 0) {
  uint32_t high = ((kind & 0xF) << 12) | (highFields & 0xFFF);
  return CfInstruction{static_cast<uint64_t>(high) << 32 | low};
}

// The sequence field of a clause: one letter per instruction, 'F' for a fetch, any other
// letter for an ALU instruction ("AAF": two ALU instructions, then a fetch).
inline uint32_t SequenceOf(const char* letters) {
  uint32_t sequence = 0;
  for (uint32_t k = 0; letters[k] != 0 && k < 6; ++k)
    if (letters[k] == 'F') sequence |= 1u << (2 * k);
  return sequence;
}

// Any exec kind: exec, exece, cexec, cexece, the predicated and the pred_clean kinds.
struct ExecFields {
  uint32_t kind = quab2gpu::kCfExec;
  uint32_t address = 0;       // units of three dwords from the program start
  uint32_t count = 0;         // 0 to 7
  uint32_t sequence = 0;      // SequenceOf(...)
  uint32_t boolConstant = 0;  // cexec kinds
  uint32_t condition = 0;     // cexec kinds: the boolean's value; pred kinds: the predicate's
};

inline CfInstruction Exec(const ExecFields& f) {
  uint32_t low = (f.address & 0xFFF) | (f.count & 0x7) << 12 | (f.sequence & 0xFFF) << 16;
  return MakeCf(f.kind, low, (f.boolConstant & 0xFF) << 2 | (f.condition & 1) << 10);
}

// loop_start, loop_end, ccall, ret, cjmp.
struct FlowFields {
  uint32_t kind = quab2gpu::kCfCondJump;
  uint32_t target = 0;          // control-flow index
  bool unconditional = false;   // ccall, cjmp; for loop_start: keep aL
  bool predicated = false;      // ccall, cjmp: test the predicate, not a boolean constant
  uint32_t boolConstant = 0;
  uint32_t condition = 0;
  uint32_t loopConstant = 0;    // loop_start, loop_end
  bool predicatedBreak = false; // loop_end
};

inline CfInstruction Flow(const FlowFields& f) {
  uint32_t low = (f.target & 0x1FFF) | (f.unconditional ? 1u << 13 : 0u) |
                 (f.predicated ? 1u << 14 : 0u) | (f.loopConstant & 0x1F) << 16 |
                 (f.predicatedBreak ? 1u << 21 : 0u);
  return MakeCf(f.kind, low, (f.boolConstant & 0xFF) << 2 | (f.condition & 1) << 10);
}

inline CfInstruction Nop() { return MakeCf(quab2gpu::kCfNop, 0); }
inline CfInstruction Ret() { return Flow({.kind = quab2gpu::kCfReturn}); }
inline CfInstruction Cjmp(uint32_t target, bool unconditional = false) {
  return Flow({.kind = quab2gpu::kCfCondJump, .target = target, .unconditional = unconditional});
}
inline CfInstruction Ccall(uint32_t target, bool unconditional = false) {
  return Flow({.kind = quab2gpu::kCfCondCall, .target = target, .unconditional = unconditional});
}
inline CfInstruction LoopStart(uint32_t target, uint32_t loopConstant) {
  return Flow({.kind = quab2gpu::kCfLoopStart, .target = target, .loopConstant = loopConstant});
}
inline CfInstruction LoopEnd(uint32_t target, uint32_t loopConstant) {
  return Flow({.kind = quab2gpu::kCfLoopEnd, .target = target, .loopConstant = loopConstant});
}

constexpr uint32_t kAllocNone = 0;
constexpr uint32_t kAllocPosition = 1;
constexpr uint32_t kAllocInterpolators = 2;
constexpr uint32_t kAllocMemory = 3;

// size 1 to 8.
inline CfInstruction Alloc(uint32_t allocKind, uint32_t size) {
  return MakeCf(quab2gpu::kCfAlloc, (size - 1) & 0x7, (allocKind & 3) << 9);
}

// Two instructions to every three dwords, host order; an odd count is padded with a nop.
inline std::vector<uint32_t> PackCf(const std::vector<CfInstruction>& cf) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < cf.size(); i += 2) {
    CfInstruction first = cf[i];
    CfInstruction second = i + 1 < cf.size() ? cf[i + 1] : Nop();
    words.push_back(first.low());
    words.push_back((first.high() & 0xFFFF) | second.low() << 16);
    words.push_back(second.low() >> 16 | (second.high() & 0xFFFF) << 16);
  }
  return words;
}

// ---------------------------------------------------------------------------------------------
// ALU instructions

// ALU swizzle field from one to four letters of "xyzw" (the last repeats): component i reads
// source component (i + field bits 2i..2i+1) & 3, so "xyzw" is 0.
inline uint32_t AluSwizzle(const char* letters) {
  uint32_t field = 0;
  size_t length = std::strlen(letters);
  for (uint32_t i = 0; i < 4; ++i) {
    char letter = letters[length == 0 ? 0 : (i < length ? i : length - 1)];
    uint32_t component = letter == 'y' ? 1 : letter == 'z' ? 2 : letter == 'w' ? 3 : 0;
    field |= ((component - i) & 3) << (2 * i);
  }
  return field;
}

// A write mask from the letters it names: "xz" is 5.
inline uint32_t WriteMask(const char* letters) {
  uint32_t mask = 0;
  static const char kLetters[] = "xyzw";
  for (; *letters != 0; ++letters) {
    const char* at = std::strchr(kLetters, *letters);
    if (at != nullptr) mask |= 1u << (at - kLetters);
  }
  return mask;
}

// One ALU operand as the instruction holds it.
struct AluOperand {
  uint32_t registerField = 0;  // temporary: index | absolute << 7; constant: index 0 to 255
  bool temporary = false;      // the select bit
  uint32_t swizzleField = 0;   // AluSwizzle(...)
  bool negate = false;

  AluOperand Swizzled(const char* letters) const {
    AluOperand operand = *this;
    operand.swizzleField = AluSwizzle(letters);
    return operand;
  }
  AluOperand Negated() const {
    AluOperand operand = *this;
    operand.negate = true;
    return operand;
  }
};

// Temporary register r<index>; its absolute flag is its own.
inline AluOperand Temp(uint32_t index, bool absolute = false) {
  return AluOperand{(index & 0x3F) | (absolute ? 0x80u : 0u), true};
}
// Float constant c<index>; absolute value and relative addressing are instruction-wide
// (AluFields::constantAbsolute, slot0Relative, slot1Relative).
inline AluOperand Const(uint32_t index) { return AluOperand{index & 0xFF, false}; }

struct AluFields {
  uint32_t vectorOpcode = 0;  // VectorOpcode("mad")
  uint32_t scalarOpcode = 0;  // ScalarOpcode("rcp")
  uint32_t vectorDest = 0;
  uint32_t scalarDest = 0;
  uint32_t vectorWriteMask = 0;  // WriteMask("xyzw")
  uint32_t scalarWriteMask = 0;
  bool exportData = false;
  bool zeroFill = false;
  bool vectorSaturate = false;
  bool scalarSaturate = false;
  bool predicated = false;
  bool predicateCondition = false;
  bool constantAbsolute = false;  // every constant operand
  // The two constant slots, taken by the constant operands in the order A, B, C.
  bool slot0Relative = false;
  bool slot1Relative = false;
  bool relativeToA0 = false;  // else relative to aL
  AluOperand a = {}, b = {}, c = {};
};

inline std::array<uint32_t, 3> Alu(const AluFields& f) {
  uint32_t d0 = (f.vectorDest & 0x3F) | (f.constantAbsolute ? 1u << 7 : 0u) |
                (f.scalarDest & 0x3F) << 8 | (f.zeroFill ? 1u << 14 : 0u) |
                (f.exportData ? 1u << 15 : 0u) | (f.vectorWriteMask & 0xF) << 16 |
                (f.scalarWriteMask & 0xF) << 20 | (f.vectorSaturate ? 1u << 24 : 0u) |
                (f.scalarSaturate ? 1u << 25 : 0u) | (f.scalarOpcode & 0x3F) << 26;
  uint32_t d1 = (f.c.swizzleField & 0xFF) | (f.b.swizzleField & 0xFF) << 8 |
                (f.a.swizzleField & 0xFF) << 16 | (f.c.negate ? 1u << 24 : 0u) |
                (f.b.negate ? 1u << 25 : 0u) | (f.a.negate ? 1u << 26 : 0u) |
                (f.predicateCondition ? 1u << 27 : 0u) | (f.predicated ? 1u << 28 : 0u) |
                (f.relativeToA0 ? 1u << 29 : 0u) | (f.slot1Relative ? 1u << 30 : 0u) |
                (f.slot0Relative ? 1u << 31 : 0u);
  uint32_t d2 = (f.c.registerField & 0xFF) | (f.b.registerField & 0xFF) << 8 |
                (f.a.registerField & 0xFF) << 16 | (f.vectorOpcode & 0x1F) << 24 |
                (f.c.temporary ? 1u << 29 : 0u) | (f.b.temporary ? 1u << 30 : 0u) |
                (f.a.temporary ? 1u << 31 : 0u);
  return {d0, d1, d2};
}

// Opcode of an operation by its name in the decoder's tables; 0xFFFFFFFF for an unknown name.
inline uint32_t VectorOpcode(const char* name) {
  for (uint32_t op = 0; op < 32; ++op)
    if (std::strcmp(quab2gpu::VectorOpName(op), name) == 0) return op;
  return 0xFFFFFFFF;
}
inline uint32_t ScalarOpcode(const char* name) {
  for (uint32_t op = 0; op < 64; ++op)
    if (std::strcmp(quab2gpu::ScalarOpName(op), name) == 0) return op;
  return 0xFFFFFFFF;
}

// ---------------------------------------------------------------------------------------------
// Fetch instructions

// Fetch destination swizzle from four letters of "xyzw01?_" ('_' leaves the component alone).
inline uint32_t FetchSwizzle(const char* letters) {
  static const char kLetters[] = "xyzw01?_";
  uint32_t field = 0;
  for (uint32_t i = 0; i < 4 && letters[i] != 0; ++i) {
    const char* at = std::strchr(kLetters, letters[i]);
    field |= static_cast<uint32_t>(at != nullptr ? at - kLetters : 0) << (3 * i);
  }
  return field;
}
constexpr uint32_t kFetchSwizzleXyzw = 0 | 1 << 3 | 2 << 6 | 3 << 9;

// Texture coordinate selectors from up to three letters of "xyzw".
inline uint32_t CoordSwizzle(const char* letters) {
  uint32_t field = 0;
  for (uint32_t i = 0; i < 3 && letters[i] != 0; ++i) {
    char letter = letters[i];
    uint32_t component = letter == 'y' ? 1 : letter == 'z' ? 2 : letter == 'w' ? 3 : 0;
    field |= component << (2 * i);
  }
  return field;
}
constexpr uint32_t kCoordSwizzleXyz = 0 | 1 << 2 | 2 << 4;

struct VertexFetchFields {
  uint32_t destRegister = 0;
  uint32_t destSwizzle = kFetchSwizzleXyzw;
  uint32_t sourceRegister = 0;
  uint32_t sourceComponent = 0;  // 0 to 3: the component of the source holding the index
  uint32_t fetchConstant = 0;    // 0 to 96: slot * 3 + selector (96: slot 31, selector 3)
  uint32_t format = 0;
  uint32_t stride = 0;  // dwords
  uint32_t offset = 0;  // dwords
  bool isSigned = false;
  bool normalized = true;
  bool mini = false;
  int32_t expAdjust = 0;  // -32 to 31
  bool roundIndex = false;
  bool predicated = false;
  bool predicateCondition = false;
};

inline std::array<uint32_t, 3> VertexFetch(const VertexFetchFields& f) {
  // Selector 3 exists only for slot 31, where it gives 96.
  uint32_t slot = f.fetchConstant >= 93 ? 31 : f.fetchConstant / 3;
  uint32_t selector = (f.fetchConstant - 3 * slot) & 3;
  uint32_t d0 = (f.sourceRegister & 0x3F) << 5 | (f.destRegister & 0x3F) << 12 |
                (slot & 0x1F) << 20 | selector << 25 | (f.sourceComponent & 3) << 30;
  uint32_t d1 = (f.destSwizzle & 0xFFF) | (f.isSigned ? 1u << 12 : 0u) |
                (f.normalized ? 0u : 1u << 13) | (f.roundIndex ? 1u << 15 : 0u) |
                (f.format & 0x3F) << 16 | (static_cast<uint32_t>(f.expAdjust) & 0x3F) << 24 |
                (f.mini ? 1u << 30 : 0u) | (f.predicated ? 1u << 31 : 0u);
  uint32_t d2 = (f.stride & 0xFF) | (f.offset & 0x7FFFFF) << 8 |
                (f.predicateCondition ? 1u << 31 : 0u);
  return {d0, d1, d2};
}

constexpr uint32_t kTexture1D = 0;
constexpr uint32_t kTexture2D = 1;
constexpr uint32_t kTexture3D = 2;
constexpr uint32_t kTextureCube = 3;

struct TextureFetchFields {
  uint32_t opcode = 1;  // 1 tfetch; other non-zero values the other texture operations
  uint32_t destRegister = 0;
  uint32_t destSwizzle = kFetchSwizzleXyzw;
  uint32_t sourceRegister = 0;
  uint32_t sourceSwizzle = kCoordSwizzleXyz;
  uint32_t fetchConstant = 0;  // slot 0 to 31
  bool unnormalized = false;
  uint32_t dimension = kTexture1D;
  float lodBias = 0;  // multiples of 1/16 from -4.0 to 3.9375
  bool useComputedLod = false;
  bool useRegisterLod = false;
  uint32_t filter = 0;
  float texelOffsetX = 0;  // multiples of 0.5 from -8.0 to 7.5
  float texelOffsetY = 0;
  bool predicated = false;
  bool predicateCondition = false;
};

inline std::array<uint32_t, 3> TextureFetch(const TextureFetchFields& f) {
  auto fixed = [](float value, float scale, uint32_t mask) {
    return static_cast<uint32_t>(static_cast<int32_t>(std::lround(value * scale))) & mask;
  };
  uint32_t d0 = (f.opcode & 0x1F) | (f.sourceRegister & 0x3F) << 5 |
                (f.destRegister & 0x3F) << 12 | (f.fetchConstant & 0x1F) << 20 |
                (f.unnormalized ? 1u << 25 : 0u) | (f.sourceSwizzle & 0x3F) << 26;
  uint32_t d1 = (f.destSwizzle & 0xFFF) | (f.filter & 3) << 12 |
                (f.useComputedLod ? 1u << 28 : 0u) | (f.useRegisterLod ? 1u << 29 : 0u) |
                (f.predicated ? 1u << 31 : 0u);
  uint32_t d2 = fixed(f.lodBias, 16, 0x7F) << 2 | (f.dimension & 3) << 14 |
                fixed(f.texelOffsetX, 2, 0x1F) << 16 | fixed(f.texelOffsetY, 2, 0x1F) << 21 |
                (f.predicateCondition ? 1u << 31 : 0u);
  return {d0, d1, d2};
}

// ---------------------------------------------------------------------------------------------
// Programs

// One instruction of an exec clause: its three dwords and whether it is a fetch.
struct ClauseInstruction {
  std::array<uint32_t, 3> words = {};
  bool fetch = false;
};
inline ClauseInstruction AluOp(const AluFields& f) { return {Alu(f), false}; }
inline ClauseInstruction VertexFetchOp(const VertexFetchFields& f) {
  return {VertexFetch(f), true};
}
inline ClauseInstruction TextureFetchOp(const TextureFetchFields& f) {
  return {TextureFetch(f), true};
}

// Host-order dwords in guest (big-endian) order, as guest memory and ParseUcodeProgram hold them.
inline std::vector<uint32_t> ToGuestOrder(std::vector<uint32_t> words) {
  for (uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

// A program written as control flow and clause bodies: each clause's instructions are placed
// after the control-flow section, in the order the clauses were added, and the clause gets
// their address, count and sequence.
//   ProgramBuilder program;
//   program.Clause({.kind = kCfExecEnd}, {AluOp({...}), VertexFetchOp({...})});
//   UcodeProgram parsed = program.Parse(0);
class ProgramBuilder {
 public:
  // Control flow taken as it is (addresses and targets are the caller's).
  ProgramBuilder& Cf(CfInstruction instruction) {
    cf_.push_back({instruction, -1});
    return *this;
  }
  // An exec clause of `fields.kind` (with its boolean constant and condition) over `body`,
  // at most seven instructions.
  ProgramBuilder& Clause(const ExecFields& fields, std::vector<ClauseInstruction> body) {
    cf_.push_back({Exec(fields), static_cast<int>(bodies_.size())});
    bodies_.push_back(std::move(body));
    return *this;
  }
  // The control-flow index the next instruction gets, for jump, call and loop targets.
  uint32_t NextIndex() const { return static_cast<uint32_t>(cf_.size()); }

  // The control flow with clause addresses filled in.
  std::vector<CfInstruction> ControlFlow() const {
    std::vector<CfInstruction> cf;
    uint32_t address = static_cast<uint32_t>((cf_.size() + 1) / 2);
    std::vector<uint32_t> addresses;
    for (const auto& body : bodies_) {
      addresses.push_back(address);
      address += static_cast<uint32_t>(body.size());
    }
    for (const Entry& entry : cf_) {
      if (entry.clause < 0) {
        cf.push_back(entry.instruction);
        continue;
      }
      const auto& body = bodies_[entry.clause];
      std::string letters;
      for (const ClauseInstruction& instruction : body) letters += instruction.fetch ? 'F' : 'A';
      cf.push_back(Exec({.kind = entry.instruction.kind(),
                         .address = addresses[entry.clause],
                         .count = static_cast<uint32_t>(body.size()),
                         .sequence = SequenceOf(letters.c_str()),
                         .boolConstant = entry.instruction.boolConstant(),
                         .condition = entry.instruction.condition()}));
    }
    return cf;
  }

  // Host order: the control-flow triples, then every clause body.
  std::vector<uint32_t> Words() const {
    std::vector<uint32_t> words = PackCf(ControlFlow());
    for (const auto& body : bodies_)
      for (const ClauseInstruction& instruction : body)
        words.insert(words.end(), instruction.words.begin(), instruction.words.end());
    return words;
  }
  std::vector<uint32_t> GuestWords() const { return ToGuestOrder(Words()); }

  quab2gpu::UcodeProgram Parse(uint8_t type) const {
    std::vector<uint32_t> guest = GuestWords();
    quab2gpu::UcodeProgram program;
    quab2gpu::ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), type);
    return program;
  }

 private:
  struct Entry {
    CfInstruction instruction;
    int clause;  // index into bodies_, or -1
  };
  std::vector<Entry> cf_;
  std::vector<std::vector<ClauseInstruction>> bodies_;
};

}  // namespace movratest::ucode

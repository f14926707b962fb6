/*
 * Checks the microcode decoder from both ends: hand-packed dwords must decode to an expected
 * record, and randomly filled instructions built by the assembler must decode back to the values
 * that went in. Records are mostly compared as text from Describe, with expected ones starting
 * from what all-zero dwords give and changing only the fields under test. Later tests cover the
 * opcode name tables, the check that a program's addressed ALU opcodes are defined, and the exact
 * text of shader listings. Those program tests build control flow and clause words, convert them
 * to guest order and parse them before asking for a result.
 */
#include "xenos/ucode_decode.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ucode_assembler.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;

// Whole records as text, so a field that leaks into its neighbour shows in the comparison.
std::string Describe(const AluSource& s) {
  std::ostringstream out;
  // Unary plus promotes the flag and swizzle values to int. Without it a uint8_t would go out as a
  // raw character, and the text of a failed comparison would be unreadable.
  out << (s.constant ? "c" : "r") << s.index << " neg " << +s.negate << " abs " << +s.absolute
      << " swz " << +s.swizzle[0] << +s.swizzle[1] << +s.swizzle[2] << +s.swizzle[3] << " rel "
      << +s.relative;
  return out.str();
}

// Every decoded field has to appear here, since the field tests see only what this text holds: a
// field left out could decode wrongly with no test noticing. When a field is added to the record,
// add it here too.
std::string Describe(const AluInstruction& a) {
  std::ostringstream out;
  out << "vop " << a.vectorOpcode << " sop " << a.scalarOpcode << " vdst " << a.vectorDest
      << " sdst " << a.scalarDest << " vmask " << a.vectorWriteMask << " smask "
      << a.scalarWriteMask << " export " << +a.exportData << " zero " << +a.zeroFill
      << " rawC " << a.srcCRegisterField << "/" << +a.srcCSelect << "/" << a.srcCSwizzleField
      << " vsat " << +a.vectorSaturate << " ssat " << +a.scalarSaturate << " pred "
      << +a.predicated << "/" << +a.predicateCondition;
  for (const AluSource& s : a.sources) out << "\n  " << Describe(s);
  return out.str();
}

std::string Describe(const FetchInstruction& f) {
  std::ostringstream out;
  // The bias and texel offsets are floats printed at the stream's default six significant digits.
  // That is enough to tell all their steps apart: a bias moves in sixteenths from -4 to 3.9375 and
  // an offset in halves from -8 to 7.5.
  out << "op " << f.opcode << " dst " << f.destRegister << " src " << f.sourceRegister
      << " dswz " << f.destSwizzle << " const " << f.fetchConstant << " fmt " << f.format
      << " stride " << f.stride << " offset " << f.offset << " signed " << +f.isSigned
      << " norm " << +f.normalized << " mini " << +f.mini << " exp " << f.expAdjust
      << " round " << +f.roundIndex << " sswz " << f.sourceSwizzle << " unnorm "
      << +f.unnormalized << " dim " << f.dimension << " bias " << f.lodBias << " computed "
      << +f.useComputedLod << " reglod " << +f.useRegisterLod << " filter " << f.filter
      << " texel " << f.texelOffsetX << "," << f.texelOffsetY << " pred " << +f.predicated
      << "/" << +f.predicateCondition;
  return out.str();
}

// Decodes into a new record on each call, so nothing carries over between cases. The tests that
// need a reused record call DecodeAluInstruction directly instead.
AluInstruction DecodeAlu(uint32_t d0, uint32_t d1, uint32_t d2) {
  const uint32_t words[3] = {d0, d1, d2};
  AluInstruction alu;
  DecodeAluInstruction(alu, words);
  return alu;
}

// The low five bits of d0 are the opcode and choose the layout: 0 decodes as a vertex fetch, and
// the tests pass 1 there to get a texture fetch.
FetchInstruction DecodeFetch(uint32_t d0, uint32_t d1, uint32_t d2) {
  const uint32_t words[3] = {d0, d1, d2};
  FetchInstruction fetch;
  DecodeFetchInstruction(fetch, words);
  return fetch;
}

// The swizzle is given as final component numbers, 0 to 3 for x to w, not as the packed field of
// the instruction. The relative argument takes 0 for a direct read, 1 for a0 and 2 for aL.
AluSource Source(uint32_t index, bool constant, bool negate, bool absolute,
                 std::array<uint8_t, 4> swizzle, uint8_t relative = 0) {
  AluSource s;
  s.index = index;
  s.constant = constant;
  s.negate = negate;
  s.absolute = absolute;
  for (int i = 0; i < 4; ++i) s.swizzle[i] = swizzle[i];
  s.relative = relative;
  return s;
}

// All-zero dwords: three direct reads of constant 0, identity swizzles.
AluInstruction ZeroAlu() {
  AluInstruction alu;
  for (AluSource& s : alu.sources) s = Source(0, true, false, false, {0, 1, 2, 3});
  return alu;
}

// Each row sets the bits of one field, or of a few that act together, and its lambda makes the
// same change to the expected record. Because the whole record is compared, a mask one bit too
// wide or a wrong shift shows up as a change in some other field. The lambdas capture nothing,
// which is what lets them convert to the plain function pointer type.
TEST(UcodeDecode, AluFieldsReadTheirBits) {
  using Expect = void (*)(AluInstruction&);
  const struct {
    const char* name;
    uint32_t d0, d1, d2;
    Expect expect;
  } cases[] = {
      {"vector opcode", 0, 0, 0x1F000000, [](AluInstruction& a) { a.vectorOpcode = 31; }},
      {"scalar opcode", 0xFC000000, 0, 0, [](AluInstruction& a) { a.scalarOpcode = 63; }},
      {"vector destination, bit 6 unused", 0x65, 0, 0,
       [](AluInstruction& a) { a.vectorDest = 0x25; }},
      {"scalar destination", 0x3F00, 0, 0, [](AluInstruction& a) { a.scalarDest = 63; }},
      {"vector write mask", 0xA0000, 0, 0, [](AluInstruction& a) { a.vectorWriteMask = 10; }},
      {"scalar write mask", 0x500000, 0, 0, [](AluInstruction& a) { a.scalarWriteMask = 5; }},
      {"export", 0x8000, 0, 0, [](AluInstruction& a) { a.exportData = 1; }},
      {"zero fill", 0x4000, 0, 0, [](AluInstruction& a) { a.zeroFill = 1; }},
      {"vector saturate", 1u << 24, 0, 0, [](AluInstruction& a) { a.vectorSaturate = 1; }},
      {"scalar saturate", 1u << 25, 0, 0, [](AluInstruction& a) { a.scalarSaturate = 1; }},
      {"predicated", 0, 1u << 28, 0, [](AluInstruction& a) { a.predicated = 1; }},
      {"predicate condition", 0, 1u << 27, 0,
       [](AluInstruction& a) { a.predicateCondition = 1; }},
      {"one absolute flag for every constant operand", 0x80, 0, 0,
       [](AluInstruction& a) {
         // With dword 2 at zero all three operands are constants, and constants have no absolute
         // bit of their own, so the single bit 7 of dword 0 must reach each of them.
         for (AluSource& s : a.sources) s.absolute = 1;
       }},
      {"source A register 0xC5: r5, absolute", 0, 0x77u << 16 | 1u << 26, 0xC5u << 16 | 1u << 31,
       [](AluInstruction& a) { a.sources[0] = Source(5, false, true, true, {3, 2, 1, 0}); }},
      {"source B register", 0, 0xFFu << 8 | 1u << 25, 0x3Fu << 8 | 1u << 30,
       [](AluInstruction& a) { a.sources[1] = Source(63, false, true, false, {3, 0, 1, 2}); }},
      {"source C register, raw fields kept", 0, 0x6Cu | 1u << 24, 0xC5u | 1u << 29,
       [](AluInstruction& a) {
         // Register field 0xC5 is 1100 0101 in binary: the low six bits give r5, bit 7 gives
         // absolute, and bit 6 changes nothing. Swizzle field 0x6C holds the steps 0, 3, 2, 1 from
         // the lowest pair up; adding the component's own number modulo 4 gives 0, 0, 0, 0, which
         // is xxxx.
         a.sources[2] = Source(5, false, true, true, {0, 0, 0, 0});
         a.srcCRegisterField = 0xC5;
         a.srcCSelect = 1;
         a.srcCSwizzleField = 0x6C;
       }},
      {"source C constant, raw fields kept", 0, 0x55, 0xFF,
       [](AluInstruction& a) {
         // For a constant all eight bits are the index, so 0xFF is c255 and not an absolute r63.
         // Swizzle field 0x55 is a step of 1 everywhere: 0+1, 1+1, 2+1 and 3+1 modulo 4 give 1, 2,
         // 3, 0.
         a.sources[2] = Source(255, true, false, false, {1, 2, 3, 0});
         a.srcCRegisterField = 0xFF;
         a.srcCSwizzleField = 0x55;
       }},
      {"constant 0xC5 is c197, not absolute", 0, 0, 0xC5u << 16,
       [](AluInstruction& a) { a.sources[0].index = 197; }},
      {"constant 0xC5 takes the absolute flag of dword 0", 0x80, 0, 0xC5u << 16,
       [](AluInstruction& a) {
         // Bit 7 of 0xC5 belongs to the index here, as 128+64+5 = 197. Absolute comes only from
         // dword 0, and it reaches B and C as well although they still read c0.
         a.sources[0].index = 197;
         for (AluSource& s : a.sources) s.absolute = 1;
       }},
      {"dword 1 of 0: identity swizzles, no negation", 0xFFFFFFFF, 0, 0xFFFFFFFF,
       [](AluInstruction& a) {
         // Dword 2 of all ones selects registers for the three operands with field 0xFF, which is
         // r63 with absolute set. The zero dword 1 leaves no negation, no predicate and a raw C
         // swizzle of 0, so those fields keep their ZeroAlu values.
         a.vectorOpcode = 31;
         a.scalarOpcode = 63;
         a.vectorDest = a.scalarDest = 63;
         a.vectorWriteMask = a.scalarWriteMask = 15;
         a.exportData = a.zeroFill = a.vectorSaturate = a.scalarSaturate = 1;
         a.srcCRegisterField = 0xFF;
         a.srcCSelect = 1;
         for (AluSource& s : a.sources) s = Source(63, false, false, true, {0, 1, 2, 3});
       }},
  };
  for (const auto& c : cases) {
    AluInstruction expected = ZeroAlu();
    c.expect(expected);
    EXPECT_EQ(Describe(DecodeAlu(c.d0, c.d1, c.d2)), Describe(expected)) << c.name;
  }
}

// The same record is decoded twice, first from all ones and then from zeros. A field that the
// decoder sets only when its bit is on, such as negate or predicated, would keep its old 1 and
// break the comparison.
TEST(UcodeDecode, AluDecodeResetsTheRecord) {
  AluInstruction alu = DecodeAlu(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  const uint32_t zero[3] = {0, 0, 0};
  DecodeAluInstruction(alu, zero);
  EXPECT_EQ(Describe(alu), Describe(ZeroAlu()));
}

// Two bits per component hold a step from the component itself, not a component number: the result
// is (pair + i) modulo 4. For 0x1B the pairs from the lowest up are 3, 2, 1, 0, and adding 0, 1,
// 2, 3 gives 3 each time, hence wwww. A field of zero is therefore the identity.
TEST(UcodeDecode, AluSwizzleIsRelativeToEachComponent) {
  const struct {
    uint32_t field;
    std::array<uint8_t, 4> components;
  } cases[] = {
      {0x00, {0, 1, 2, 3}},  // xyzw
      {0x77, {3, 2, 1, 0}},  // wzyx
      {0xFF, {3, 0, 1, 2}},  // wxyz
      {0x55, {1, 2, 3, 0}},  // yzwx
      {0x6C, {0, 0, 0, 0}},  // xxxx
      {0x1B, {3, 3, 3, 3}},  // wwww: 3, 2, 1, 0 steps
  };
  for (const auto& c : cases) {
    // Source C has its swizzle in bits 0 to 7 of dword 1, B in bits 8 to 15 and A in bits 16 to
    // 23. The same field is placed in all three, so one decode checks the three positions.
    AluInstruction alu = DecodeAlu(0, c.field | c.field << 8 | c.field << 16, 0);
    for (int s = 0; s < 3; ++s)
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(alu.sources[s].swizzle[i], c.components[i])
            << "field " << std::hex << c.field << " source " << s << " component " << i;
  }
}

// Dword 1 has only two relative flags for three operands. They are handed out in the order A, B, C
// to operands that are constants, while registers take none. In "crc" with both flags on, A takes
// slot 0, B is passed over and C takes slot 1. With three constants C is left without a slot.
// Vector opcodes 8, 9, 10 and 19 do not read B, so a constant B takes no slot and C moves up to
// slot 1.
TEST(UcodeDecode, ConstantOperandsTakeTheTwoRelativeSlotsInOrder) {
  // kA0 is one bit shared by both slots: set, a relative operand uses a0 and is expected as 1;
  // clear, it uses aL and is expected as 2. It has no effect unless a slot flag is also on.
  constexpr uint32_t kSlot0 = 1u << 31, kSlot1 = 1u << 30, kA0 = 1u << 29;
  const struct {
    const char* name;
    uint32_t vectorOpcode;
    const char* operands;  // A, B, C: 'c' constant, 'r' register
    uint32_t d1;
    uint8_t relative[3];
  } cases[] = {
      {"slot 0 relative to a0", 0, "ccc", kSlot0 | kA0, {1, 0, 0}},
      {"slot 1 relative to aL", 0, "ccc", kSlot1, {0, 2, 0}},
      {"both slots: C is left without one", 0, "ccc", kSlot0 | kSlot1 | kA0, {1, 1, 0}},
      {"A and C constants share the slots", 0, "crc", kSlot0 | kSlot1 | kA0, {1, 0, 1}},
      {"B takes slot 0 after a register A", 0, "rcc", kSlot0, {0, 2, 0}},
      {"C takes slot 1 after B", 0, "rcc", kSlot1, {0, 0, 2}},
      {"C alone takes slot 0", 0, "rrc", kSlot0 | kA0, {0, 0, 1}},
      {"registers are never relative", 0, "rrr", kSlot0 | kSlot1 | kA0, {0, 0, 0}},
      {"the mode bit alone makes nothing relative", 0, "ccc", kA0, {0, 0, 0}},
      {"frc: B takes no slot, C takes slot 1", 8, "ccc", kSlot1 | kA0, {0, 0, 1}},
      {"trunc: B takes no slot", 9, "ccc", kSlot1, {0, 0, 2}},
      {"floor: B takes no slot", 10, "ccc", kSlot1, {0, 0, 2}},
      {"max4: B takes no slot", 19, "ccc", kSlot0 | kSlot1, {2, 0, 2}},
      {"frc: A keeps slot 0", 8, "ccc", kSlot0, {2, 0, 0}},
      {"dp4 reads B: B takes slot 1", 15, "ccc", kSlot1 | kA0, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    // Bit 31 of dword 2 makes A a register, bit 30 B and bit 29 C, so source s uses bit 31 - s.
    // For "crc" only bit 30 is set. The register fields stay zero, so the operands are r0 or c0.
    uint32_t d2 = c.vectorOpcode << 24;
    for (int s = 0; s < 3; ++s)
      if (c.operands[s] == 'r') d2 |= 1u << (31 - s);
    AluInstruction alu = DecodeAlu(0, c.d1, d2);
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(alu.sources[s].constant, c.operands[s] == 'c') << c.name << ", source " << s;
      EXPECT_EQ(alu.sources[s].relative, c.relative[s]) << c.name << ", source " << s;
    }
  }
}

// Vertex fetch of all-zero dwords.
FetchInstruction ZeroVertexFetch() {
  // Three fields are not zero even for zero dwords. The normalized bit is stored inverted, so a
  // clear bit 13 of dword 1 means normalized. Computed LOD and filter get the fixed values 1 and
  // 3, because a vertex fetch uses those texture bit positions for other fields.
  FetchInstruction f;
  f.normalized = 1;
  f.useComputedLod = 1;
  f.filter = 3;
  return f;
}

// Opcode 0 in the low bits of d0 makes these vertex fetches. The fetch constant is three times the
// five-bit constant plus the two-bit selector: 2 and 1 give 7, while 31 and 3 give 96. The
// exponent is six bits in two's complement, so 0x20 is -32, 0x1F is 31 and 0x3F is -1. The row
// with an empty lambda sets bits that must change nothing.
TEST(UcodeDecode, VertexFetchFieldsReadTheirBits) {
  using Expect = void (*)(FetchInstruction&);
  const struct {
    const char* name;
    uint32_t d0, d1, d2;
    Expect expect;
  } cases[] = {
      {"destination", 0x3F000, 0, 0, [](FetchInstruction& f) { f.destRegister = 63; }},
      {"source", 0x7E0, 0, 0, [](FetchInstruction& f) { f.sourceRegister = 63; }},
      {"constant 2 selector 1 is vf7", 2u << 20 | 1u << 25, 0, 0,
       [](FetchInstruction& f) { f.fetchConstant = 7; }},
      {"constant 31 selector 3", 0x1Fu << 20 | 3u << 25, 0, 0,
       [](FetchInstruction& f) { f.fetchConstant = 96; }},
      {"source component", 3u << 30, 0, 0, [](FetchInstruction& f) { f.sourceSwizzle = 3; }},
      {"bits of no vertex field", 1u << 11 | 3u << 18 | 7u << 27, 0, 0, [](FetchInstruction&) {}},
      {"destination swizzle", 0, 0xFFF, 0, [](FetchInstruction& f) { f.destSwizzle = 0xFFF; }},
      {"signed", 0, 1u << 12, 0, [](FetchInstruction& f) { f.isSigned = 1; }},
      {"not normalized", 0, 1u << 13, 0, [](FetchInstruction& f) { f.normalized = 0; }},
      {"index rounding", 0, 1u << 15, 0, [](FetchInstruction& f) { f.roundIndex = 1; }},
      {"format", 0, 0x3Fu << 16, 0, [](FetchInstruction& f) { f.format = 63; }},
      {"exponent -32", 0, 0x20u << 24, 0, [](FetchInstruction& f) { f.expAdjust = -32; }},
      {"exponent 31", 0, 0x1Fu << 24, 0, [](FetchInstruction& f) { f.expAdjust = 31; }},
      {"exponent -1", 0, 0x3Fu << 24, 0, [](FetchInstruction& f) { f.expAdjust = -1; }},
      {"mini", 0, 1u << 30, 0, [](FetchInstruction& f) { f.mini = 1; }},
      {"predicated", 0, 1u << 31, 0, [](FetchInstruction& f) { f.predicated = 1; }},
      {"stride", 0, 0, 0xFF, [](FetchInstruction& f) { f.stride = 255; }},
      {"offset", 0, 0, 0x7FFFFF00, [](FetchInstruction& f) { f.offset = 0x7FFFFF; }},
      {"predicate condition", 0, 0, 1u << 31,
       [](FetchInstruction& f) { f.predicateCondition = 1; }},
  };
  for (const auto& c : cases) {
    FetchInstruction expected = ZeroVertexFetch();
    c.expect(expected);
    EXPECT_EQ(Describe(DecodeFetch(c.d0, c.d1, c.d2)), Describe(expected)) << c.name;
  }
}

// Apart from the first row, which sets opcode 31, d0 carries a 1 in its low bits to choose the
// texture layout. Without it the same dwords would decode as a vertex fetch. Bits 20 to 24 are the
// slot number directly, with no selector arithmetic. The last row sets positions that a vertex
// fetch would read, and the record must stay as it was.
TEST(UcodeDecode, TextureFetchFieldsReadTheirBits) {
  using Expect = void (*)(FetchInstruction&);
  const struct {
    const char* name;
    uint32_t d0, d1, d2;
    Expect expect;
  } cases[] = {
      {"opcode", 0x1F, 0, 0, [](FetchInstruction& f) { f.opcode = 31; }},
      {"destination", 1 | 0x3F000, 0, 0, [](FetchInstruction& f) { f.destRegister = 63; }},
      {"source", 1 | 0x7E0, 0, 0, [](FetchInstruction& f) { f.sourceRegister = 63; }},
      {"slot", 1 | 0x1Fu << 20, 0, 0, [](FetchInstruction& f) { f.fetchConstant = 31; }},
      {"unnormalized coordinates", 1 | 1u << 25, 0, 0,
       [](FetchInstruction& f) { f.unnormalized = 1; }},
      {"source swizzle", 1 | 0x3Fu << 26, 0, 0, [](FetchInstruction& f) { f.sourceSwizzle = 63; }},
      {"destination swizzle", 1, 0xFFF, 0, [](FetchInstruction& f) { f.destSwizzle = 0xFFF; }},
      {"filter", 1, 3u << 12, 0, [](FetchInstruction& f) { f.filter = 3; }},
      {"computed LOD", 1, 1u << 28, 0, [](FetchInstruction& f) { f.useComputedLod = 1; }},
      {"register LOD", 1, 1u << 29, 0, [](FetchInstruction& f) { f.useRegisterLod = 1; }},
      {"predicated", 1, 1u << 31, 0, [](FetchInstruction& f) { f.predicated = 1; }},
      {"dimension", 1, 0, 3u << 14, [](FetchInstruction& f) { f.dimension = 3; }},
      {"predicate condition", 1, 0, 1u << 31,
       [](FetchInstruction& f) { f.predicateCondition = 1; }},
      {"vertex fields are not read", 1 | 1u << 11 | 3u << 18,
       1u << 15 | 0x3Fu << 16 | 0xFu << 24 | 1u << 30, 0x3 | 0x1Fu << 26,
       [](FetchInstruction&) {}},
  };
  for (const auto& c : cases) {
    // A texture fetch starts from a default record and not from ZeroVertexFetch, whose normalized,
    // computed LOD and filter values hold for vertex fetches only.
    FetchInstruction expected;
    expected.opcode = 1;
    c.expect(expected);
    EXPECT_EQ(Describe(DecodeFetch(c.d0, c.d1, c.d2)), Describe(expected)) << c.name;
  }
}

// Both kinds of field are two's complement with a fixed scale. The bias has seven bits in
// sixteenths: 0x3F is 63/16 = 3.9375, 0x40 is -64/16 = -4 and 0x7F is -1/16. Offsets have five
// bits in halves: 0x0F is 7.5 and 0x10 is -16/2 = -8. These fractions are exact in a float, so
// plain equality is enough.
TEST(UcodeDecode, TextureLodBiasAndTexelOffsetsAreSigned) {
  const struct {
    uint32_t field;
    float bias;
  } biases[] = {{0, 0}, {0x01, 0.0625f}, {0x3F, 3.9375f}, {0x40, -4.0f}, {0x7F, -0.0625f}};
  for (const auto& c : biases)
    EXPECT_EQ(DecodeFetch(1, 0, c.field << 2).lodBias, c.bias) << "field " << c.field;

  const struct {
    uint32_t field;
    float offset;
  } offsets[] = {{0, 0}, {0x01, 0.5f}, {0x0F, 7.5f}, {0x10, -8.0f}, {0x1F, -0.5f}};
  for (const auto& x : offsets) {
    for (const auto& y : offsets) {
      // X sits in bits 16 to 20 and Y in the five bits above. Trying every pair of values shows
      // whether the sign of one field disturbs the other, and the zero bias checks the field below
      // them.
      FetchInstruction f = DecodeFetch(1, 0, x.field << 16 | y.field << 21);
      EXPECT_EQ(f.texelOffsetX, x.offset) << "fields " << x.field << ", " << y.field;
      EXPECT_EQ(f.texelOffsetY, y.offset) << "fields " << x.field << ", " << y.field;
      EXPECT_EQ(f.lodBias, 0.0f);
    }
  }
}

TEST(UcodeDecode, AssembledAluInstructionsDecodeToTheirFields) {
  // A fixed seed keeps the generator's output the same from run to run, so a failing round can be
  // repeated.
  std::mt19937 random(11);
  // Keeps the low bits of one draw. The width has to stay below 32, as the shift is done on a
  // 32-bit one.
  auto bits = [&](uint32_t width) { return random() & ((1u << width) - 1); };
  for (int round = 0; round < 500; ++round) {
    AluFields f;
    f.vectorOpcode = bits(5);
    f.scalarOpcode = bits(6);
    f.vectorDest = bits(6);
    f.scalarDest = bits(6);
    f.vectorWriteMask = bits(4);
    f.scalarWriteMask = bits(4);
    f.exportData = bits(1);
    f.zeroFill = bits(1);
    f.vectorSaturate = bits(1);
    f.scalarSaturate = bits(1);
    f.predicated = bits(1);
    f.predicateCondition = bits(1);
    f.constantAbsolute = bits(1);
    std::array<uint8_t, 4> swizzles[3];
    // Pointers into f let the loop fill the operands by index, and the checks after decoding read
    // the same operands back through them.
    AluOperand* operands[3] = {&f.a, &f.b, &f.c};
    for (int s = 0; s < 3; ++s) {
      // Five zeroed characters leave a terminator after the four letters, so the array can be
      // passed on as a C string.
      char letters[5] = {};
      for (int i = 0; i < 4; ++i) {
        swizzles[s][i] = static_cast<uint8_t>(bits(2));
        letters[i] = "xyzw"[swizzles[s][i]];
      }
      // C++ does not fix which of the two draws inside Temp runs first, so the values may differ
      // between compilers. The checks are not affected, because they compare against the operand
      // that was built and not against a stored sequence.
      AluOperand operand = bits(1) ? Temp(bits(6), bits(1)) : Const(bits(8));
      *operands[s] = bits(1) ? operand.Swizzled(letters).Negated() : operand.Swizzled(letters);
    }

    AluInstruction alu;
    // The assembled words are a temporary that lives only until the end of this statement. The
    // decoder has to copy what it needs into the record.
    DecodeAluInstruction(alu, Alu(f).data());
    EXPECT_EQ(alu.vectorOpcode, f.vectorOpcode);
    EXPECT_EQ(alu.scalarOpcode, f.scalarOpcode);
    EXPECT_EQ(alu.vectorDest, f.vectorDest);
    EXPECT_EQ(alu.scalarDest, f.scalarDest);
    EXPECT_EQ(alu.vectorWriteMask, f.vectorWriteMask);
    EXPECT_EQ(alu.scalarWriteMask, f.scalarWriteMask);
    EXPECT_EQ(alu.exportData, f.exportData);
    EXPECT_EQ(alu.zeroFill, f.zeroFill);
    EXPECT_EQ(alu.vectorSaturate, f.vectorSaturate);
    EXPECT_EQ(alu.scalarSaturate, f.scalarSaturate);
    EXPECT_EQ(alu.predicated, f.predicated);
    EXPECT_EQ(alu.predicateCondition, f.predicateCondition);
    EXPECT_EQ(alu.srcCRegisterField, f.c.registerField);
    EXPECT_EQ(alu.srcCSelect, f.c.temporary);
    EXPECT_EQ(alu.srcCSwizzleField, f.c.swizzleField);
    for (int s = 0; s < 3; ++s) {
      const AluOperand& o = *operands[s];
      const AluSource& source = alu.sources[s];
      EXPECT_EQ(source.constant, !o.temporary) << "source " << s;
      // A register uses the low six bits of its field and a constant all eight, so c200 must not
      // be cut down to 8.
      EXPECT_EQ(source.index, o.temporary ? o.registerField & 63 : o.registerField);
      // A register carries its own absolute flag in bit 7 of the register field, while constants
      // share the instruction-wide one. Reading the wrong source fails whenever the two differ.
      EXPECT_EQ(source.absolute, o.temporary ? o.registerField >> 7 : f.constantAbsolute);
      EXPECT_EQ(source.negate, o.negate) << "source " << s;
      // The slot flags are not set in this test, so no operand may come out relative, however its
      // other fields are filled.
      EXPECT_EQ(source.relative, 0) << "source " << s;
      // The comparison is with the components that were drawn, not with the packed field. It
      // therefore covers the assembler's conversion from letters to steps as well as the decoder's
      // way back.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(source.swizzle[i], swizzles[s][i]) << "source " << s;
    }
  }
}

// B is a register and takes no slot, so slot 0 belongs to A and slot 1 to C. The first program
// sets slot 0 with a0 and expects 1 on A alone; the second sets slot 1 without the a0 bit and
// expects 2 on C alone.
TEST(UcodeDecode, AssembledRelativeConstantsDecodeRelative) {
  AluInstruction alu;
  DecodeAluInstruction(alu, Alu({.slot0Relative = true, .relativeToA0 = true,
                                 .a = Const(12), .b = Temp(1), .c = Const(3)})
                                .data());
  EXPECT_EQ(alu.sources[0].relative, 1);
  EXPECT_EQ(alu.sources[2].relative, 0);
  DecodeAluInstruction(alu, Alu({.slot1Relative = true, .a = Const(12), .b = Temp(1),
                                 .c = Const(3)})
                                .data());
  EXPECT_EQ(alu.sources[0].relative, 0);
  EXPECT_EQ(alu.sources[2].relative, 2);
}

TEST(UcodeDecode, AssembledFetchesDecodeToTheirFields) {
  std::mt19937 random(13);
  auto bits = [&](uint32_t width) { return random() & ((1u << width) - 1); };
  for (int round = 0; round < 500; ++round) {
    VertexFetchFields v;
    v.destRegister = bits(6);
    v.destSwizzle = bits(12);
    v.sourceRegister = bits(6);
    v.sourceComponent = bits(2);
    // Limited to 0 to 95, which is 32 constants of three fetch slots each. The assembler has to
    // split the number: 7, for example, becomes constant 2 with selector 1.
    v.fetchConstant = random() % 96;
    v.format = bits(6);
    v.stride = bits(8);
    v.offset = bits(23);
    v.isSigned = bits(1);
    v.normalized = bits(1);
    v.mini = bits(1);
    // The cast comes before the subtraction because bits returns an unsigned value: without it a
    // draw of 0 would wrap around instead of giving -32. The range is -32 to 31, all that six
    // signed bits hold.
    v.expAdjust = static_cast<int32_t>(bits(6)) - 32;
    v.roundIndex = bits(1);
    v.predicated = bits(1);
    v.predicateCondition = bits(1);
    FetchInstruction f;
    DecodeFetchInstruction(f, VertexFetch(v).data());
    FetchInstruction expected = ZeroVertexFetch();
    expected.destRegister = v.destRegister;
    expected.destSwizzle = v.destSwizzle;
    expected.sourceRegister = v.sourceRegister;
    // A vertex fetch has a single two-bit source component, and the decoder reports it in the same
    // field that holds a texture fetch's six-bit swizzle.
    expected.sourceSwizzle = v.sourceComponent;
    expected.fetchConstant = v.fetchConstant;
    expected.format = v.format;
    expected.stride = v.stride;
    expected.offset = v.offset;
    expected.isSigned = v.isSigned;
    expected.normalized = v.normalized;
    expected.mini = v.mini;
    expected.expAdjust = v.expAdjust;
    expected.roundIndex = v.roundIndex;
    expected.predicated = v.predicated;
    expected.predicateCondition = v.predicateCondition;
    EXPECT_EQ(Describe(f), Describe(expected));

    TextureFetchFields t;
    // Gives 1 to 31 and leaves out 0, which would turn the instruction into a vertex fetch.
    t.opcode = 1 + random() % 31;
    t.destRegister = bits(6);
    t.destSwizzle = bits(12);
    t.sourceRegister = bits(6);
    t.sourceSwizzle = bits(6);
    t.fetchConstant = bits(5);
    t.unnormalized = bits(1);
    t.dimension = bits(2);
    // Seven bits less 64 give -64 to 63, so the bias runs from -4 to 3.9375 in steps the field can
    // hold exactly. The texel offsets below do the same with five bits, from -8 to 7.5. A value
    // between steps could not survive the round trip.
    t.lodBias = (static_cast<int>(bits(7)) - 64) / 16.0f;
    t.useComputedLod = bits(1);
    t.useRegisterLod = bits(1);
    t.filter = bits(2);
    t.texelOffsetX = (static_cast<int>(bits(5)) - 16) * 0.5f;
    t.texelOffsetY = (static_cast<int>(bits(5)) - 16) * 0.5f;
    t.predicated = bits(1);
    t.predicateCondition = bits(1);
    // The record still holds the vertex fetch decoded above, so this also checks the reset: a
    // stride or format left over from it would show in the comparison.
    DecodeFetchInstruction(f, TextureFetch(t).data());
    expected = FetchInstruction{};
    expected.opcode = t.opcode;
    expected.destRegister = t.destRegister;
    expected.destSwizzle = t.destSwizzle;
    expected.sourceRegister = t.sourceRegister;
    expected.sourceSwizzle = t.sourceSwizzle;
    expected.fetchConstant = t.fetchConstant;
    expected.unnormalized = t.unnormalized;
    expected.dimension = t.dimension;
    expected.lodBias = t.lodBias;
    expected.useComputedLod = t.useComputedLod;
    expected.useRegisterLod = t.useRegisterLod;
    expected.filter = t.filter;
    expected.texelOffsetX = t.texelOffsetX;
    expected.texelOffsetY = t.texelOffsetY;
    expected.predicated = t.predicated;
    expected.predicateCondition = t.predicateCondition;
    EXPECT_EQ(Describe(f), Describe(expected));
  }
}

// The packings differ by instruction kind. A fetch destination uses three bits per component,
// where "_01?" gives 7, 4, 5 and 6. Coordinates use two bits holding the component number, so
// "wzy" is 3, 2, 1. An ALU swizzle uses two bits holding steps, which makes "xyzw" 0 and "wzyx"
// 0x77. A short ALU swizzle repeats its last letter, so "xy" means "xyyy".
TEST(UcodeDecode, SwizzleAndMaskHelpersSpellTheirLetters) {
  EXPECT_EQ(FetchSwizzle("xyzw"), kFetchSwizzleXyzw);
  EXPECT_EQ(FetchSwizzle("_01?"), 7u | 4u << 3 | 5u << 6 | 6u << 9);
  EXPECT_EQ(CoordSwizzle("xyz"), kCoordSwizzleXyz);
  EXPECT_EQ(CoordSwizzle("wzy"), 3u | 2u << 2 | 1u << 4);
  EXPECT_EQ(WriteMask("xz"), 5u);
  EXPECT_EQ(WriteMask(""), 0u);
  EXPECT_EQ(AluSwizzle("xyzw"), 0u);
  EXPECT_EQ(AluSwizzle("wzyx"), 0x77u);
  EXPECT_EQ(AluSwizzle("x"), AluSwizzle("xxxx"));
  EXPECT_EQ(AluSwizzle("xy"), AluSwizzle("xyyy"));
}

// The last entry of each table lies outside the opcode range and checks that higher bits are
// ignored: 32+11 still gives the name of vector opcode 11, and 64+50 that of scalar opcode 50.
// Opcodes without a definition get a question mark and their number.
TEST(UcodeDecode, OperationNames) {
  const struct {
    uint32_t opcode;
    const char* name;
  } vector[] = {{0, "add"},           {9, "trunc"},    {10, "floor"},  {11, "mad"},
                {17, "dp2add"},       {19, "max4"},    {20, "setp_eq_push"},
                {23, "setp_ge_push"}, {24, "kill_eq"}, {27, "kill_ne"}, {28, "dst"},
                {29, "maxa"},         {30, "?30"},     {31, "?31"},    {32 + 11, "mad"}},
    scalar[] = {{0, "adds"},      {4, "muls_prev2"}, {9, "sges"},      {10, "snes"},
                {19, "rcp"},      {20, "rsqc"},      {24, "maxasf"},   {29, "setp_gt"},
                {30, "setp_ge"},  {34, "setp_rstr"}, {39, "kills_one"}, {40, "sqrt"},
                {41, "?41"},      {42, "mulsc0"},    {47, "subsc1"},   {48, "sin"},
                {49, "cos"},      {50, "retain_prev"}, {51, "?51"},    {63, "?63"},
                {64 + 50, "retain_prev"}};
  for (const auto& c : vector) EXPECT_STREQ(VectorOpName(c.opcode), c.name) << c.opcode;
  for (const auto& c : scalar) EXPECT_STREQ(ScalarOpName(c.opcode), c.name) << c.opcode;

  // Undefined opcodes, and only they, are marked; defined names are distinct.
  std::set<std::string> names;
  for (uint32_t op = 0; op < 32; ++op) {
    std::string name = VectorOpName(op);
    EXPECT_EQ(name[0] == '?', op >= 30) << op;
    if (name[0] == '?') {
      EXPECT_EQ(name, "?" + std::to_string(op));
    }
    // The second part of the insert result is false when the name is already in the set, so a name
    // given to two opcodes fails here.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // Names need to be distinct only within one unit. Without the clear, a name used by both the
  // vector and the scalar table would count as a duplicate.
  names.clear();
  for (uint32_t op = 0; op < 64; ++op) {
    std::string name = ScalarOpName(op);
    EXPECT_EQ(name[0] == '?', op == 41 || op >= 51) << op;
    if (name[0] == '?') {
      EXPECT_EQ(name, "?" + std::to_string(op));
    }
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// A one-clause program: exece at control-flow index 0 over `body`.
UcodeProgram OneClause(std::vector<ClauseInstruction> body, uint8_t type = 0) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd}, std::move(body));
  // The type argument is 0 for a vertex shader and 1 for a pixel shader.
  return builder.Parse(type);
}

// The answer is true only when every instruction that a clause addresses is present, its ALU
// opcodes are defined and an end was found. Undefined bits in a fetch or in dwords outside the
// clauses do not matter. Missing data gives false even if the opcodes that are there are all
// defined.
TEST(UcodeDecode, AluOpcodesKnownChecksEveryAddressedAluInstruction) {
  const ClauseInstruction known = AluOp({.vectorOpcode = 11, .scalarOpcode = 50});
  const ClauseInstruction vector30 = AluOp({.vectorOpcode = 30});
  const ClauseInstruction scalar41 = AluOp({.scalarOpcode = 41});
  const ClauseInstruction scalar63 = AluOp({.scalarOpcode = 63});
  const ClauseInstruction fetch = VertexFetchOp({});
  // A fetch whose dwords would decode as undefined ALU opcodes.
  const ClauseInstruction fetchLikeVector30 = {Alu({.vectorOpcode = 30, .scalarOpcode = 41}), true};

  // Appends the extra instruction after the builder has fixed the clause at one instruction, so
  // its words are in the program but no control flow reaches them.
  auto unaddressed = [&](const ClauseInstruction& extra) {
    ProgramBuilder builder;
    builder.Clause({.kind = kCfExecEnd}, {known});
    std::vector<uint32_t> words = builder.Words();
    words.insert(words.end(), extra.words.begin(), extra.words.end());
    std::vector<uint32_t> guest = ToGuestOrder(words);
    UcodeProgram program;
    ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 0);
    return program;
  };
  // The clause addresses in cf are written by hand and count in units of three dwords from the
  // start of the program. Two control-flow instructions pack into three dwords, so with two of
  // them the first body instruction is at address 1.
  auto withControlFlow = [](std::vector<CfInstruction> cf, std::vector<ClauseInstruction> body) {
    std::vector<uint32_t> words = PackCf(cf);
    for (const ClauseInstruction& instruction : body)
      words.insert(words.end(), instruction.words.begin(), instruction.words.end());
    std::vector<uint32_t> guest = ToGuestOrder(words);
    UcodeProgram program;
    ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 1);
    return program;
  };

  const struct {
    const char* name;
    UcodeProgram program;
    bool known;
  } cases[] = {
      {"known operations and a fetch", OneClause({known, fetch, known}), true},
      {"vector opcode 30", OneClause({known, vector30}), false},
      {"scalar opcode 41", OneClause({scalar41, known}), false},
      {"scalar opcode 63", OneClause({scalar63}), false},
      {"undefined bits in a fetch", OneClause({fetchLikeVector30}), true},
      {"undefined bits no clause addresses", unaddressed(vector30), true},
      {"an exece without instructions", OneClause({}), true},
      {"a conditional clause before the end counts",
       withControlFlow({Exec({.kind = kCfCondExec, .address = 1, .count = 1}),
                        Exec({.kind = kCfExecEnd, .address = 2, .count = 1})},
                       {vector30, known}),
       false},
      {"a clause past the dwords",
       withControlFlow({Exec({.kind = kCfExecEnd, .address = 1, .count = 2}), Nop()}, {known}),
       false},
      {"an instruction cut short", [&] {
         ProgramBuilder builder;
         builder.Clause({.kind = kCfExecEnd}, {known, known});
         std::vector<uint32_t> words = builder.Words();
         // Leaves 8 of 9 dwords: three of control flow, three for the first instruction and two
         // for the second. The clause still asks for two instructions, so the second is incomplete
         // although its opcodes are defined.
         words.pop_back();
         std::vector<uint32_t> guest = ToGuestOrder(words);
         UcodeProgram program;
         ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 0);
         return program;
       }(), false},
      {"no end found", withControlFlow({Exec({.address = 1, .count = 1}), Nop()}, {known}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AluOpcodesKnown(c.program), c.known) << c.name;
}

TEST(UcodeDecode, ListingOfASmallVertexProgram) {
  ProgramBuilder builder;
  // Three control-flow instructions fill two groups of three dwords, as each group holds two. The
  // first clause therefore starts at address 2 and the second at 4, and four instructions of three
  // dwords bring the total to 6 + 12 = 18.
  builder
      .Clause({},
              {VertexFetchOp({.destRegister = 1,
                              .destSwizzle = FetchSwizzle("xyz1"),
                              .fetchConstant = 7,
                              .format = 57,
                              .stride = 4,
                              .offset = 2,
                              .isSigned = true}),
               AluOp({.vectorOpcode = 11,  // mad
                      .scalarOpcode = 19,  // rcp
                      .vectorDest = 2,
                      .scalarDest = 5,
                      .vectorWriteMask = WriteMask("xyzw"),
                      .scalarWriteMask = WriteMask("x"),
                      .predicated = true,
                      .predicateCondition = true,
                      .a = Temp(1),
                      .b = Const(4),
                      .c = Temp(3, true).Swizzled("wzyx").Negated()})})
      .Cf(Alloc(kAllocPosition, 1))
      .Clause({.kind = kCfCondExecEnd, .boolConstant = 3, .condition = 1},
              {AluOp({.vectorOpcode = 1,   // mul
                      .scalarOpcode = 50,  // retain_prev
                      .vectorDest = 62,
                      .vectorWriteMask = WriteMask("xyzw"),
                      .exportData = true,
                      .constantAbsolute = true,
                      .a = Temp(2),
                      .b = Const(0),
                      .c = Const(1)}),
               TextureFetchOp({.destRegister = 3,
                               .sourceRegister = 2,
                               .fetchConstant = 5,
                               .dimension = kTexture2D})});
  // One ALU instruction can give two lines, with the scalar half marked by a plus sign. The mad
  // reads A, B and C, the mul only A and B, and the scalar half reads C. Constant absolute puts
  // bars around c0 and c1 but not around r2. When exporting, the scalar half names the export
  // register too, and retain_prev is listed even with an empty mask.
  EXPECT_EQ(ShaderListing(builder.Parse(0)),
            "; vertex shader, 18 dwords, ok\n"
            " 0  exec  addr 2 count 2\n"
            "      vfetch r1.xyz1, r0, vf7  fmt 57 stride 4 offset 2 signed\n"
            "      (p) mad r2.xyzw = r1.xyzw, c4.xyzw, -|r3.wzyx|\n"
            "      (p) + rcp r5.x___ = -|r3.wzyx|\n"
            " 1  alloc position, 1\n"
            " 2  cexece b3==1  addr 4 count 2\n"
            "      mul oPos.xyzw = r2.xyzw, |c0.xyzw|\n"
            "      + retain_prev oPos.____ = |c1.xyzw|\n"
            "      tfetch2D r3.xyzw, r2, tf5  (op 1)\n");
}

// Kinds without a readable form of their own are printed as 12 hex digits, the whole 48-bit
// instruction with the opcode in the top digit. In B6DC00000009 the low digits are target 9; 0xB7
// shifted left by 34 gives 0x2DC above the low 32 bits, the condition adds 0x400 and the opcode
// 0xB000, which together make B6DC.
TEST(UcodeDecode, ListingOfControlFlowInstructions) {
  const struct {
    CfInstruction instruction;
    const char* line;
  } cases[] = {
      {Nop(), ""},
      {Exec({.address = 1}), " 0  exec  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExec, .address = 1, .boolConstant = 200}),
       " 0  cexec b200==0  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExecEnd, .address = 1, .boolConstant = 7, .condition = 1}),
       " 0  cexece b7==1  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExecPred, .address = 1, .condition = 1}),
       " 0  cexec_pred  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExecPredEnd, .address = 1}), " 0  cexece_pred  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExecPredClean, .address = 1}),
       " 0  cexec_pred_clean  addr 1 count 0\n"},
      {Exec({.kind = kCfCondExecPredCleanEnd, .address = 1}),
       " 0  cexece_pred_clean  addr 1 count 0\n"},
      {LoopStart(5, 3), " 0  loop_start  (raw 700000030005)\n"},
      {LoopEnd(2, 31), " 0  loop_end  (raw 8000001F0002)\n"},
      {Ccall(6, true), " 0  ccall  (raw 900000002006)\n"},
      {Ret(), " 0  ret  (raw A00000000000)\n"},
      {Flow({.kind = kCfCondJump, .target = 9, .boolConstant = 0xB7, .condition = 1}),
       " 0  cjmp  (raw B6DC00000009)\n"},
      {MakeCf(kCfVertexFetchEnd, 0x12345678), " 0  vfetch_end  (raw F00012345678)\n"},
      {Alloc(kAllocNone, 1), " 0  alloc none, 1\n"},
      {Alloc(kAllocInterpolators, 8), " 0  alloc interpolators, 8\n"},
      {Alloc(kAllocMemory, 3), " 0  alloc memory, 3\n"},
  };
  for (const auto& c : cases) {
    ProgramBuilder builder;
    // The instruction under test shares one group of three dwords with the closing exece, so the
    // program has 3 dwords and the exece points to address 1 with a count of 0. A nop prints no
    // line but still takes index 0, which is why the exece is at index 1 in each case.
    builder.Cf(c.instruction).Clause({.kind = kCfExecEnd}, {});
    EXPECT_EQ(ShaderListing(builder.Parse(0)), std::string("; vertex shader, 3 dwords, ok\n") +
                                                   c.line + " 1  exece  addr 1 count 0\n");
  }
}

// Export names depend on the shader type: number 62 is oC62 in a pixel shader and oPos in a vertex
// shader, and vertex exports from 32 up count as memory, so 35 is eM3. A half with an empty write
// mask is left out unless its opcode does more than write a register: vector 19 and scalar 26
// print nothing, while kill_eq at 24 and setp_eq at 27 are still listed. Undefined opcodes are
// listed as well, so that they can be seen.
TEST(UcodeDecode, ListingOfAluLines) {
  const struct {
    const char* name;
    uint8_t type;
    AluFields fields;
    const char* lines;
  } cases[] = {
      {"pixel colour export", 1,
       {.vectorDest = 0, .vectorWriteMask = 15, .exportData = true, .a = Temp(0), .b = Temp(1)},
       "      add oC0.xyzw = r0.xyzw, r1.xyzw\n"},
      {"pixel depth export by the scalar unit", 1,
       {.scalarOpcode = 5, .vectorDest = 61, .scalarWriteMask = 1, .exportData = true,
        .c = Temp(7).Swizzled("x")},
       "      + maxs oDepth.x___ = r7.xxxx\n"},
      {"pixel export 62 is a colour", 1,
       {.vectorDest = 62, .vectorWriteMask = 1, .exportData = true},
       "      add oC62.x___ = c0.xyzw, c0.xyzw\n"},
      {"vertex point size", 0, {.vectorDest = 63, .vectorWriteMask = 2, .exportData = true},
       "      add oPts._y__ = c0.xyzw, c0.xyzw\n"},
      {"vertex interpolator", 0, {.vectorDest = 5, .vectorWriteMask = 4, .exportData = true},
       "      add o5.__z_ = c0.xyzw, c0.xyzw\n"},
      {"vertex memory export", 0, {.vectorDest = 35, .vectorWriteMask = 8, .exportData = true},
       "      add eM3.___w = c0.xyzw, c0.xyzw\n"},
      {"vertex export 31", 0, {.vectorDest = 31, .vectorWriteMask = 8, .exportData = true},
       "      add o31.___w = c0.xyzw, c0.xyzw\n"},
      {"predicated on !p", 0,
       {.vectorOpcode = 15, .scalarOpcode = 22, .vectorDest = 9, .scalarDest = 10,
        .vectorWriteMask = 15, .scalarWriteMask = 8, .predicated = true,
        .a = Temp(1).Negated(), .b = Const(200), .c = Const(3).Swizzled("w")},
       "      (!p) dp4 r9.xyzw = -r1.xyzw, c200.xyzw\n"
       "      (!p) + rsq r10.___w = c3.wwww\n"},
      {"three sources for cndeq", 0,
       {.vectorOpcode = 12, .vectorDest = 4, .vectorWriteMask = 5, .a = Temp(1), .b = Temp(2),
        .c = Temp(3)},
       "      cndeq r4.x_z_ = r1.xyzw, r2.xyzw, r3.xyzw\n"},
      {"three sources for cndgt", 0,
       {.vectorOpcode = 14, .vectorWriteMask = 1},
       "      cndgt r0.x___ = c0.xyzw, c0.xyzw, c0.xyzw\n"},
      {"two sources for dp2add's neighbour dp3", 0, {.vectorOpcode = 16, .vectorWriteMask = 1},
       "      dp3 r0.x___ = c0.xyzw, c0.xyzw\n"},
      {"unmasked max4 is silent", 0, {.vectorOpcode = 19}, ""},
      {"unmasked kill still lists", 0, {.vectorOpcode = 24},
       "      kill_eq r0.____ = c0.xyzw, c0.xyzw\n"},
      {"unmasked scalar below setp_eq is silent", 0, {.scalarOpcode = 26}, ""},
      {"unmasked setp_eq still lists", 0, {.scalarOpcode = 27},
       "      + setp_eq r0.____ = c0.xyzw\n"},
      {"undefined opcodes list their marks", 0, {.vectorOpcode = 31, .scalarOpcode = 63},
       "      ?31 r0.____ = c0.xyzw, c0.xyzw\n"
       "      + ?63 r0.____ = c0.xyzw\n"},
  };
  for (const auto& c : cases) {
    // The header is the same for every row apart from the type: three dwords of control flow and
    // three for the single ALU instruction make 6, with the clause at address 1.
    std::string expected = std::string("; ") + (c.type ? "pixel" : "vertex") +
                           " shader, 6 dwords, ok\n 0  exece  addr 1 count 1\n" + c.lines;
    EXPECT_EQ(ShaderListing(OneClause({AluOp(c.fields)}, c.type)), expected) << c.name;
  }
}

TEST(UcodeDecode, ListingMarksMissingInstructionsAndMissingEnds) {
  // The clause asks for three instructions, but the program gets one whole and two thirds of
  // another, 3 + 3 + 2 = 8 dwords. The listing stops at the first incomplete one, so the mark
  // appears once and not for each missing instruction.
  std::vector<uint32_t> words =
      PackCf({Exec({.kind = kCfExecEnd, .address = 1, .count = 3}), Nop()});
  auto alu = Alu({.vectorWriteMask = 1});
  words.insert(words.end(), alu.begin(), alu.end());
  words.insert(words.end(), alu.begin(), alu.end() - 1);  // two of the next three dwords
  std::vector<uint32_t> guest = ToGuestOrder(words);
  UcodeProgram program;
  ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 0);
  EXPECT_EQ(ShaderListing(program),
            "; vertex shader, 8 dwords, ok\n"
            " 0  exece  addr 1 count 3\n"
            "      add r0.x___ = c0.xyzw, c0.xyzw\n"
            "      <out of range>\n");

  // Twelve control-flow instructions take six groups, or 18 dwords. The nops print nothing, and
  // the ret keeps its own index 11 instead of being numbered by the lines shown. As a ret does not
  // count as an end, the header reports that none was found.
  std::vector<CfInstruction> cf(11, Nop());
  cf.push_back(Ret());
  guest = ToGuestOrder(PackCf(cf));
  // Parses into the program used above, now as a pixel shader. Type, size and status must all be
  // replaced, or the header would still show the earlier vertex program.
  ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 1);
  EXPECT_EQ(ShaderListing(program),
            "; pixel shader, 18 dwords, NO END FOUND\n"
            "11  ret  (raw A00000000000)\n");
}

}  // namespace
}  // namespace quab2gpu

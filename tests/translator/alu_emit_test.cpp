// The ALU emitter: operand and constant texts with their constant-use record, masked stores,
// the vector expressions and scalar statements per opcode, whole instruction lines with their
// liveness, side effects and export destinations, and the ALU corpus through TranslateShader
// and glslang.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/hlsl_check.h"
#include "support/scoped_switch.h"
#include "support/shader_corpus.h"
#include "support/translator_stage.h"
#include "support/ucode_assembler.h"
#include "translator/alu_emit.h"

namespace {

using namespace movratest::ucode;
using namespace quab2gpu;

using movratest::Stage;
// Both are the flag that Stage takes, and they fill the pixel column of the case tables. The
// choice shows in the expected texts: constants read as vc[...] for a vertex stage and pc[...] for
// a pixel stage, and discard appears for the pixel stage alone.
constexpr bool kVertex = movratest::kVertexStage;
constexpr bool kPixel = movratest::kPixelStage;


// Assembles the fields into the three instruction words and reads them back with the real decoder.
// A wrong line in a test built on this can therefore come from the assembler or the decoder as
// well as from the emitter.
AluInstruction Decoded(const AluFields& fields) {
  std::array<uint32_t, 3> words = Alu(fields);
  AluInstruction alu;
  DecodeAluInstruction(alu, words.data());
  return alu;
}

// Fills an operand directly, without encoding and decoding it, so a test can hand the emitter an
// index such as 0x1FF. In relative, 0 means a direct index and 1 means a0; the cases below expect
// both 2 and 3 to give aL. The swizzle must hold four letters out of x, y, z and w.
AluSource Source(uint32_t index, bool constant, const char* swizzle, bool negate = false,
                 bool absolute = false, uint8_t relative = 0) {
  AluSource source;
  source.index = index;
  source.constant = constant ? 1 : 0;
  source.negate = negate ? 1 : 0;
  source.absolute = absolute ? 1 : 0;
  source.relative = relative;
  for (int i = 0; i < 4; ++i) {
    const char* at = std::strchr("xyzw", swizzle[i]);
    source.swizzle[i] = static_cast<uint8_t>(at - "xyzw");
  }
  return source;
}

// The line an instruction gives, without its newline; empty when it gives none.
std::string LineOf(Stage& stage, const AluFields& fields, bool fullAlu) {
  // The switches are passed in explicitly, with scalar constant negation 0, so the expected lines
  // do not depend on the environment of the test run. The stage must be fresh: the whole
  // translator body is returned, and text from an earlier instruction would be part of it.
  EmitAlu(stage.translator, Decoded(fields), AluSwitches{fullAlu, 0});
  std::string body = stage.translator.body;
  // One newline is removed, not all trailing white space, so an extra blank line from the emitter
  // would still fail the comparison.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// ---------------------------------------------------------------------------------------------
// Operands and constants

TEST(AluOperands, SourceTextsCarrySwizzleAbsoluteNegateAndRelativeIndex) {
  // Each case is one operand and its complete text. The outer parentheses are part of what is
  // expected, because the vector and scalar tests append a component such as .w straight to this
  // text.
  struct Case {
    const char* name;
    bool pixel;
    AluSource source;
    const char* text;
  };
  // Absolute value applies to the whole register before the swizzle, and the minus sign stands
  // outside it, so both together give -abs(...). A direct index is reduced to 8 bits during
  // translation: 0x1FF & 255 = 255. A relative index is known only when the shader runs, so there
  // the text itself carries the & 255, even for a base of 0.
  const Case cases[] = {
      {"register as is", kVertex, Source(5, false, "xyzw"), "(r[5].xyzw)"},
      {"register absolute", kPixel, Source(2, false, "yxwz", false, true), "(abs(r[2]).yxwz)"},
      {"register negated", kVertex, Source(63, false, "zzzz", true), "(-r[63].zzzz)"},
      {"constant absolute negated", kVertex, Source(3, true, "wwww", true, true),
       "(-abs(vc[3]).wwww)"},
      {"pixel constant", kPixel, Source(255, true, "xyzw"), "(pc[255].xyzw)"},
      {"relative to aL", kVertex, Source(12, true, "wzyx", true, false, 2),
       "(-vc[(12 + aL) & 255].wzyx)"},
      {"relative to a0", kPixel, Source(7, true, "xyzw", false, false, 1),
       "(pc[(7 + a0) & 255].xyzw)"},
      {"other relative mode names aL", kVertex, Source(0, true, "xxxx", false, false, 3),
       "(vc[(0 + aL) & 255].xxxx)"},
      {"relative absolute", kVertex, Source(255, true, "xyzw", false, true, 1),
       "(abs(vc[(255 + a0) & 255]).xyzw)"},
      {"constant index past 255 keeps its low bits", kVertex, Source(0x1FF, true, "xyzw"),
       "(vc[255].xyzw)"},
  };
  for (const Case& c : cases) {
    // A new stage for each case gives the right constant array name and keeps constant reads of
    // one case out of the next.
    Stage stage(c.pixel);
    EXPECT_EQ(AluSourceExpr(stage.translator, c.source), c.text) << c.name;
  }
}

// The decoder is bypassed here to put values into the swizzle that do not fit two bits. The
// expected text matches keeping the low two bits: 4 & 3 = 0 gives x, and 255 & 3 = 3 gives w.
TEST(AluOperands, SwizzleValuesPastWStayInsideTheLetters) {
  Stage stage(kVertex);
  AluSource source = Source(1, false, "xyzw");
  source.swizzle[0] = 4;
  source.swizzle[3] = 255;
  EXPECT_EQ(AluSourceExpr(stage.translator, source), "(r[1].xyzw)");
}

// Every reference also updates the shader's record of the constants it uses: constantCount is the
// highest index read plus one, and constantMask has one bit per constant, 64 to a word. The cases
// read several constants through one stage to show that the record accumulates.
TEST(AluOperands, ConstantReadsGrowTheConstantRecord) {
  struct Read {
    uint32_t index;
    uint32_t relative;
  };
  struct Case {
    const char* name;
    bool pixel;
    std::vector<Read> reads;
    const char* lastText;
    uint32_t count;
    uint64_t mask[4];
  };
  constexpr uint64_t kAll = ~uint64_t{0};
  // Reads of 3, 1 and 64 give count 65, bits 3 and 1 in word 0 (0b1010) and bit 0 in word 1, since
  // 64 is the first constant of that word. Index 258 is recorded as 2, the same constant its text
  // names. A relative read can reach any of the 256 constants, so it sets the full mask, and a
  // later direct read must not shrink it again.
  const Case cases[] = {
      {"direct 255", kPixel, {{255, 0}}, "pc[255]", 256, {0, 0, 0, uint64_t{1} << 63}},
      {"direct reads keep the highest", kVertex, {{3, 0}, {1, 0}, {64, 0}}, "vc[64]", 65,
       {0b1010, 1, 0, 0}},
      {"low 8 bits of the index", kVertex, {{256 + 2, 0}}, "vc[2]", 3, {0b100, 0, 0, 0}},
      {"relative marks every constant", kVertex, {{12, 2}}, "vc[(12 + aL) & 255]", 256,
       {kAll, kAll, kAll, kAll}},
      {"direct after relative stays at 256", kPixel, {{9, 1}, {4, 0}}, "pc[4]", 256,
       {kAll, kAll, kAll, kAll}},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    // Only the text of the last read is kept for comparison. The earlier reads matter through the
    // record they leave in stage.output.
    std::string text;
    for (const Read& read : c.reads)
      text = ConstantReference(stage.translator, read.index, read.relative);
    EXPECT_EQ(text, c.lastText) << c.name;
    EXPECT_EQ(stage.output.constantCount, c.count) << c.name;
    for (int w = 0; w < 4; ++w)
      EXPECT_EQ(stage.output.constantMask[w], c.mask[w]) << c.name << " word " << w;
  }
}

// Builds the store of v into a destination for a four-bit mask, bit 0 for x up to bit 3 for w.
// Each assignment ends in a semicolon and a space so that stores can be strung together on one
// instruction line.
TEST(AluOperands, MaskedAssignJoinsComponentsUnlessFullAlu) {
  struct Case {
    uint32_t mask;
    bool fullAlu;
    const char* text;
  };
  // Mask 11 is 1 + 2 + 8, so x, y and w. Without full ALU they share one assignment with the same
  // swizzle on both sides; with it each component gets its own. An empty mask gives empty text in
  // both modes, and 0x10 | 2 behaves like 2 because bit 4 is ignored.
  const Case cases[] = {
      {0, false, ""},
      {0, true, ""},
      {4, false, "r[3].z = v.z; "},
      {4, true, "r[3].z = v.z; "},
      {11, false, "r[3].xyw = v.xyw; "},
      {11, true, "r[3].x = v.x; r[3].y = v.y; r[3].w = v.w; "},
      {15, false, "r[3].xyzw = v.xyzw; "},
      {15, true, "r[3].x = v.x; r[3].y = v.y; r[3].z = v.z; r[3].w = v.w; "},
      {5, false, "r[3].xz = v.xz; "},
      {0x10 | 2, false, "r[3].y = v.y; "},  // only bits 0 to 3 count
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaskedAssign("r[3]", "v", c.mask, c.fullAlu), c.text)
        << "mask " << c.mask << (c.fullAlu ? " full" : "");
}

// ---------------------------------------------------------------------------------------------
// Vector operations

TEST(VectorOps, ExpressionPerOpcode) {
  // The three operands are opaque strings to EmitVectorOp. They differ in register, array and
  // swizzle, so an expression that swaps two of them or reads the wrong one cannot match by
  // accident.
  const std::string a = "(r[0].xyzw)", b = "(vc[2].xyzw)", c = "(r[1].wwww)";
  struct Case {
    uint32_t opcode;
    const char* expression;
  };
  // Results are assigned to a float4, so operations that yield one number repeat it with .xxxx.
  // Opcode 16 zeroes w before a four-component Dot9, which leaves a three-component product;
  // opcode 17 zeroes z and w and then adds just the x of the third operand. Opcodes 12 to 14
  // choose between the second and third operand per component. Numbers without an expression here
  // still give a zero vector, so the text stays valid as an assignment, even for 0xFFFFFFFF.
  const Case cases[] = {
      {0, "(r[0].xyzw) + (vc[2].xyzw)"},
      {1, "Mul9((r[0].xyzw), (vc[2].xyzw))"},
      {2, "max((r[0].xyzw), (vc[2].xyzw))"},
      {3, "min((r[0].xyzw), (vc[2].xyzw))"},
      {4, "float4((r[0].xyzw) == (vc[2].xyzw))"},
      {5, "float4((r[0].xyzw) > (vc[2].xyzw))"},
      {6, "float4((r[0].xyzw) >= (vc[2].xyzw))"},
      {7, "float4((r[0].xyzw) != (vc[2].xyzw))"},
      {8, "frac((r[0].xyzw))"},
      {9, "trunc((r[0].xyzw))"},
      {10, "floor((r[0].xyzw))"},
      {11, "Mul9((r[0].xyzw), (vc[2].xyzw)) + (r[1].wwww)"},
      {12, "((r[0].xyzw) == 0.0) ? (vc[2].xyzw) : (r[1].wwww)"},
      {13, "((r[0].xyzw) >= 0.0) ? (vc[2].xyzw) : (r[1].wwww)"},
      {14, "((r[0].xyzw) > 0.0) ? (vc[2].xyzw) : (r[1].wwww)"},
      {15, "Dot9((r[0].xyzw), (vc[2].xyzw)).xxxx"},
      {16, "Dot9(float4(((r[0].xyzw)).xyz, 0), float4(((vc[2].xyzw)).xyz, 0)).xxxx"},
      {17, "(Dot9(float4(((r[0].xyzw)).xy, 0, 0), float4(((vc[2].xyzw)).xy, 0, 0)) + "
           "((r[1].wwww)).x).xxxx"},
      {18, "CubeOp((r[0].xyzw), (vc[2].xyzw))"},
      {19, "max(max((r[0].xyzw).x, (r[0].xyzw).y), max((r[0].xyzw).z, (r[0].xyzw).w)).xxxx"},
      {20, "float4(0, 0, 0, 0)"},
      {21, "float4(0, 0, 0, 0)"},
      {22, "float4(0, 0, 0, 0)"},
      {23, "float4(0, 0, 0, 0)"},
      {24, "float4(0, 0, 0, 0)"},
      {25, "float4(0, 0, 0, 0)"},
      {26, "float4(0, 0, 0, 0)"},
      {27, "float4(0, 0, 0, 0)"},
      {28, "float4(1.0, ((r[0].xyzw)).y * ((vc[2].xyzw)).y, ((r[0].xyzw)).z, ((vc[2].xyzw)).w)"},
      {29, "max((r[0].xyzw), (vc[2].xyzw))"},
      {30, "float4(0, 0, 0, 0)"},
      {31, "float4(0, 0, 0, 0)"},
      {32, "float4(0, 0, 0, 0)"},
      {0xFFFFFFFF, "float4(0, 0, 0, 0)"},
  };
  for (const Case& k : cases) EXPECT_EQ(EmitVectorOp(k.opcode, a, b, c), k.expression) << k.opcode;
}

// ---------------------------------------------------------------------------------------------
// Scalar operations

TEST(ScalarOps, StatementPerOpcode) {
  // All these operations take their input from source C: its w component is the first operand and,
  // where there are two, its x component is the second. The _prev forms use ps, the scalar result
  // of the preceding instruction, in place of x.
  struct Case {
    const char* name;
    bool pixel;
    bool negate;
    const char* statement;
  };
  // The c and f variants differ in how they treat infinity: rcpc clamps 1/0 to FLT_MAX, rcpf turns
  // it into 0, and rcp leaves it. The setp operations set p and give s = 0 when it holds. For
  // setp_pop, w = 3 gives p false and s = 2, while w = 1 gives p true and s = 0. maxas rounds w to
  // the nearest integer for a0 and maxasf rounds down, so w = 2.6 loads 3 or 2. A kill computes
  // the same s in both stages but has its discard in the pixel stage alone.
  const Case cases[] = {
      {"adds", kVertex, false, "s = (r[5].xyzw).w + (r[5].xyzw).x;"},
      {"adds", kVertex, true, "s = (-r[5].xyzw).w + (-r[5].xyzw).x;"},
      {"adds_prev", kVertex, false, "s = (r[5].xyzw).w + ps;"},
      {"muls", kVertex, false, "s = Mul9((r[5].xyzw).w, (r[5].xyzw).x);"},
      {"muls_prev", kVertex, false, "s = Mul9((r[5].xyzw).w, ps);"},
      {"muls_prev2", kVertex, false, "s = Mul9((r[5].xyzw).w, ps);"},
      {"maxs", kVertex, false, "s = max((r[5].xyzw).w, (r[5].xyzw).x);"},
      {"mins", kVertex, false, "s = min((r[5].xyzw).w, (r[5].xyzw).x);"},
      {"seqs", kVertex, false, "s = float((r[5].xyzw).w == 0.0);"},
      {"sgts", kVertex, false, "s = float((r[5].xyzw).w > 0.0);"},
      {"sges", kVertex, false, "s = float((r[5].xyzw).w >= 0.0);"},
      {"snes", kVertex, false, "s = float((r[5].xyzw).w != 0.0);"},
      {"frcs", kVertex, false, "s = frac((r[5].xyzw).w);"},
      {"truncs", kVertex, false, "s = trunc((r[5].xyzw).w);"},
      {"floors", kVertex, false, "s = floor((r[5].xyzw).w);"},
      {"exp", kVertex, false, "s = exp2((r[5].xyzw).w);"},
      {"logc", kVertex, false, "s = log2((r[5].xyzw).w); if (isinf(s)) s = -FLT_MAX;"},
      {"log", kVertex, false, "s = log2((r[5].xyzw).w);"},
      {"rcpc", kVertex, false, "s = 1.0 / (r[5].xyzw).w; s = clamp(s, -FLT_MAX, FLT_MAX);"},
      {"rcpf", kVertex, false, "s = 1.0 / (r[5].xyzw).w; if (isinf(s)) s = 0.0;"},
      {"rcp", kVertex, false, "s = 1.0 / (r[5].xyzw).w;"},
      {"rsqc", kVertex, false, "s = rsqrt((r[5].xyzw).w); s = clamp(s, -FLT_MAX, FLT_MAX);"},
      {"rsqf", kVertex, false, "s = rsqrt((r[5].xyzw).w); if (isinf(s)) s = 0.0;"},
      {"rsq", kVertex, false, "s = rsqrt((r[5].xyzw).w);"},
      {"maxas", kVertex, false,
       "s = max((r[5].xyzw).w, (r[5].xyzw).x); a0 = clamp(int(floor((r[5].xyzw).w + 0.5)), "
       "-256, 255);"},
      {"maxasf", kVertex, false,
       "s = max((r[5].xyzw).w, (r[5].xyzw).x); a0 = clamp(int(floor((r[5].xyzw).w)), -256, "
       "255);"},
      {"subs", kVertex, false, "s = (r[5].xyzw).w - (r[5].xyzw).x;"},
      {"subs_prev", kVertex, false, "s = (r[5].xyzw).w - ps;"},
      {"setp_eq", kVertex, false, "p = ((r[5].xyzw).w == 0.0); s = p ? 0.0 : 1.0;"},
      {"setp_ne", kVertex, false, "p = ((r[5].xyzw).w != 0.0); s = p ? 0.0 : 1.0;"},
      {"setp_gt", kVertex, false, "p = ((r[5].xyzw).w > 0.0); s = p ? 0.0 : 1.0;"},
      {"setp_ge", kVertex, false, "p = ((r[5].xyzw).w >= 0.0); s = p ? 0.0 : 1.0;"},
      {"setp_inv", kVertex, false,
       "p = ((r[5].xyzw).w == 1.0); s = p ? 0.0 : (((r[5].xyzw).w == 0.0) ? 1.0 : "
       "(r[5].xyzw).w);"},
      {"setp_pop", kVertex, false,
       "p = ((r[5].xyzw).w - 1.0 <= 0.0); s = p ? 0.0 : (r[5].xyzw).w - 1.0;"},
      {"setp_clr", kVertex, false, "p = false; s = FLT_MAX;"},
      {"setp_rstr", kVertex, false, "p = ((r[5].xyzw).w == 0.0); s = (r[5].xyzw).w;"},
      {"kills_eq", kVertex, false, "s = float((r[5].xyzw).w == 0.0);"},
      {"kills_gt", kVertex, false, "s = float((r[5].xyzw).w > 0.0);"},
      {"kills_ge", kVertex, false, "s = float((r[5].xyzw).w >= 0.0);"},
      {"kills_ne", kVertex, false, "s = float((r[5].xyzw).w != 0.0);"},
      {"kills_one", kVertex, false, "s = float((r[5].xyzw).w == 1.0);"},
      {"kills_eq", kPixel, false,
       "if (((r[5].xyzw).w == 0.0) && !(pinfo.z & 4u)) discard; s = float((r[5].xyzw).w == "
       "0.0);"},
      {"kills_gt", kPixel, false,
       "if (((r[5].xyzw).w > 0.0) && !(pinfo.z & 4u)) discard; s = float((r[5].xyzw).w > 0.0);"},
      {"kills_ge", kPixel, false,
       "if (((r[5].xyzw).w >= 0.0) && !(pinfo.z & 4u)) discard; s = float((r[5].xyzw).w >= "
       "0.0);"},
      {"kills_ne", kPixel, false,
       "if (((r[5].xyzw).w != 0.0) && !(pinfo.z & 4u)) discard; s = float((r[5].xyzw).w != "
       "0.0);"},
      {"kills_one", kPixel, true,
       "if (((-r[5].xyzw).w == 1.0) && !(pinfo.z & 4u)) discard; s = float((-r[5].xyzw).w == "
       "1.0);"},
      {"sqrt", kVertex, false, "s = sqrt((r[5].xyzw).w);"},
      {"sin", kVertex, false, "s = sin((r[5].xyzw).w);"},
      {"cos", kVertex, false, "s = cos((r[5].xyzw).w);"},
      {"retain_prev", kVertex, false, "s = ps;"},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    AluInstruction alu;
    alu.scalarOpcode = ScalarOpcode(c.name);
    // An opcode name that is not found would otherwise be emitted as opcode 0xFFFFFFFF and show up
    // as a puzzling text difference. The fatal assertion ends the test at the mistyped table row
    // instead.
    ASSERT_NE(alu.scalarOpcode, 0xFFFFFFFF) << c.name;
    alu.sources[kAluSourceC] = Source(5, false, "xyzw", c.negate);
    // The old content must be gone afterwards: EmitScalarOp replaces the statement and does not
    // append to it.
    std::string statement = "stale";
    EmitScalarOp(stage.translator, statement, alu, 0);
    EXPECT_EQ(statement, c.statement) << c.name << (c.pixel ? " pixel" : " vertex");
    // Defined opcodes leave the error empty. The undefined ones also produce a statement, so
    // comparing the text alone would not tell the two groups apart.
    EXPECT_EQ(stage.translator.error, "") << c.name;
  }
}

// These operations take a constant and a register out of the single source C encoding. The
// constant number comes from the register field, while the register number is pieced together from
// swizzle bits, the select bit and the lowest opcode bit, which is why the 0 and 1 forms of an
// opcode read neighbouring registers.
TEST(ScalarOps, ScalarConstantFormsSplitSourceCIntoConstantAndRegister) {
  // Swizzle field 0xD5: constant component ((0xD5 >> 6) - 1) & 3 = z; register component
  // 0xD5 & 3 = y; register number 0x14 | select << 1 | opcode & 1, so 22 or 23 with select set.
  struct Case {
    const char* name;
    bool pixel;
    bool negate;
    int negation;  // MOVRA_SC_NEG
    uint32_t swizzleField;
    uint8_t select;
    const char* statement;
  };
  // For add and subtract the negation value decides which operand takes the minus of source C: 1
  // the constant, 2 the register, 0 and 3 both. The products negate both whatever the value. An
  // operand keeps its own sign beside the operator, so subtracting a negated register reads -
  // (-r[22].y). For field 0x3E the constant component is (0 - 1) & 3 = 3, so w, and the register
  // is 0x3C | 2 | 1 = 63.
  const Case cases[] = {
      {"mulsc0", kVertex, false, 0, 0xD5, 1, "s = Mul9(vc[9].z, r[22].y);"},
      {"mulsc1", kVertex, false, 0, 0xD5, 1, "s = Mul9(vc[9].z, r[23].y);"},
      {"mulsc0", kVertex, true, 1, 0xD5, 1, "s = Mul9(-vc[9].z, -r[22].y);"},
      {"mulsc1", kPixel, true, 2, 0xD5, 0, "s = Mul9(-pc[9].z, -r[21].y);"},
      {"addsc0", kVertex, false, 0, 0xD5, 1, "s = (vc[9].z) + (r[22].y);"},
      {"addsc0", kVertex, true, 0, 0xD5, 1, "s = (-vc[9].z) + (-r[22].y);"},
      {"addsc0", kVertex, true, 1, 0xD5, 1, "s = (-vc[9].z) + (r[22].y);"},
      {"addsc1", kVertex, true, 2, 0xD5, 1, "s = (vc[9].z) + (-r[23].y);"},
      {"subsc0", kVertex, true, 3, 0xD5, 1, "s = (-vc[9].z) - (-r[22].y);"},
      {"subsc1", kPixel, true, 1, 0xD5, 1, "s = (-pc[9].z) - (r[23].y);"},
      {"subsc1", kVertex, false, 2, 0xD5, 1, "s = (vc[9].z) - (r[23].y);"},
      // Top swizzle bits 0 wrap to w; every bit of the register number from the field.
      {"addsc1", kVertex, false, 0, 0x3E, 1, "s = (vc[9].w) + (r[63].z);"},
      {"mulsc0", kVertex, false, 0, 0x40, 0, "s = Mul9(vc[9].x, r[0].x);"},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    AluInstruction alu;
    alu.scalarOpcode = ScalarOpcode(c.name);
    alu.srcCRegisterField = 9;
    alu.srcCSelect = c.select;
    alu.srcCSwizzleField = c.swizzleField;
    // Register 1 appears in none of the expected statements. From this decoded operand just the
    // negate flag shows in the text; the constant and register numbers come from the raw fields
    // set above.
    alu.sources[kAluSourceC] = Source(1, false, "xyzw", c.negate);
    std::string statement;
    EmitScalarOp(stage.translator, statement, alu, c.negation);
    EXPECT_EQ(statement, c.statement) << c.name << " negation " << c.negation;
    // Constant 9 is recorded like any direct constant read, giving count 10 and bit 9. Skipping
    // this would leave the shader reading a constant that its record does not list.
    EXPECT_EQ(stage.output.constantCount, 10u) << c.name;
    EXPECT_EQ(stage.output.constantMask[0], uint64_t{1} << 9) << c.name;
  }
}

// An undefined scalar opcode gives a harmless assignment, so the line around it stays well formed,
// and reports itself through the translator's error. The error is preset here to show that the
// newest refusal overwrites an older one.
TEST(ScalarOps, UndefinedOpcodesFailWithTheirNumber) {
  for (uint32_t opcode : {41u, 51u, 52u, 55u, 60u, 63u, 64u, 200u}) {
    Stage stage(kPixel);
    stage.translator.error = "an earlier refusal";
    AluInstruction alu;
    alu.scalarOpcode = opcode;
    std::string statement;
    EmitScalarOp(stage.translator, statement, alu, 0);
    EXPECT_EQ(statement, "s = 0.0;") << opcode;
    EXPECT_EQ(stage.translator.error, "scalar op " + std::to_string(opcode));
  }
}

// The statements of setp_clr and retain_prev mention no source, yet a constant in source C enters
// the record as it does for adds_prev, which reads it. The record can therefore list more
// constants than the text uses, and code that relies on it must not assume an exact match.
TEST(ScalarOps, SourceCConstantCountsEvenWhenTheOpcodeIgnoresIt) {
  for (const char* name : {"setp_clr", "retain_prev", "adds_prev"}) {
    Stage stage(kVertex);
    AluInstruction alu;
    alu.scalarOpcode = ScalarOpcode(name);
    alu.sources[kAluSourceC] = Source(17, true, "xyzw");
    std::string statement;
    EmitScalarOp(stage.translator, statement, alu, 0);
    // Constant 17 gives count 17 + 1 = 18 and bit 17 of the first mask word.
    EXPECT_EQ(stage.output.constantCount, 18u) << name;
    EXPECT_EQ(stage.output.constantMask[0], uint64_t{1} << 17) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Instruction lines

TEST(AluEmit, InstructionLines) {
  // With no scalar write mask and no saturation, retain_prev changes nothing, so the scalar half
  // is left out of the line. That lets most cases look at the vector half by itself.
  const uint32_t kIdle = ScalarOpcode("retain_prev");
  // A line first declares v and s for the halves that are needed, computes the vector half, then
  // the scalar half, saves s in ps and does the stores last. The late stores matter because both
  // halves must read the registers as they were before the instruction: in the case with both
  // saturations the vector half writes r[1] while the scalar half still divides by its old w.
  struct Case {
    const char* name;
    bool pixel;
    bool fullAlu;
    AluFields fields;
    const char* line;  // "" when the instruction gives none
  };
  // An export splits its components between the masks. With vector xy and scalar yz, x comes from
  // v, z from s, and the shared y is written as 1. Zero fill covers what neither mask names, so x
  // alone leaves yzw. The push operations set p from the w components and count in x: if the first
  // operand has x = 2, v becomes 3. When both halves set p the scalar one stands, as it comes
  // later. maxa computes v before loading a0, so a relative operand uses the old value.
  const Case cases[] = {
      {"mad into three components", kVertex, false,
       {.vectorOpcode = VectorOpcode("mad"), .scalarOpcode = kIdle, .vectorDest = 3,
        .vectorWriteMask = WriteMask("xyz"), .a = Temp(1), .b = Const(4),
        .c = Temp(2).Swizzled("w").Negated()},
       "{ float4 v = float4(0, 0, 0, 0); v = Mul9((r[1].xyzw), (vc[4].xyzw)) + (-r[2].wwww); "
       "r[3].xyz = v.xyz; }"},
      {"predicated colour export", kPixel, false,
       {.vectorOpcode = VectorOpcode("mul"), .scalarOpcode = kIdle, .vectorDest = 0,
        .vectorWriteMask = WriteMask("xyzw"), .exportData = true, .predicated = true,
        .predicateCondition = false, .a = Temp(0), .b = Const(0)},
       "if (!p) { float4 v = float4(0, 0, 0, 0); v = Mul9((r[0].xyzw), (pc[0].xyzw)); "
       "oC[0].xyzw = v.xyzw; }"},
      {"nothing needed", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 1,
        .a = Const(7), .b = Const(8), .c = Const(9)},
       ""},
      {"nothing needed, full ALU", kVertex, true,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 1,
        .a = Const(7), .b = Const(8), .c = Const(9)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = (vc[7].xyzw) + (vc[8].xyzw); "
       "s = ps; ps = s; }"},
      {"kill without stores, pixel", kPixel, false,
       {.vectorOpcode = VectorOpcode("kill_gt"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Const(2), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); { bool k = any((r[1].xyzw) > (pc[2].xyzw)); "
       "v = float(k).xxxx; if (k && !(pinfo.z & 4u)) discard; } }"},
      {"kill in a vertex shader never discards", kVertex, false,
       {.vectorOpcode = VectorOpcode("kill_ne"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Const(2), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); { bool k = any((r[1].xyzw) != (vc[2].xyzw)); "
       "v = float(k).xxxx; } }"},
      {"kill result stored", kPixel, false,
       {.vectorOpcode = VectorOpcode("kill_eq"), .scalarOpcode = kIdle, .vectorDest = 4,
        .vectorWriteMask = WriteMask("y"), .a = Temp(1), .b = Temp(2), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); { bool k = any((r[1].xyzw) == (r[2].xyzw)); "
       "v = float(k).xxxx; if (k && !(pinfo.z & 4u)) discard; } r[4].y = v.y; }"},
      {"kill_ge", kPixel, false,
       {.vectorOpcode = VectorOpcode("kill_ge"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Temp(2), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); { bool k = any((r[1].xyzw) >= (r[2].xyzw)); "
       "v = float(k).xxxx; if (k && !(pinfo.z & 4u)) discard; } }"},
      {"maxa without stores loads a0", kVertex, false,
       {.vectorOpcode = VectorOpcode("maxa"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Temp(2), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); v = max((r[1].xyzw), (r[2].xyzw)); "
       "a0 = clamp(int(floor(((r[1].xyzw)).w + 0.5)), -256, 255); }"},
      {"maxa reads the old a0 and stores the maximum", kVertex, false,
       {.vectorOpcode = VectorOpcode("maxa"), .scalarOpcode = kIdle, .vectorDest = 6,
        .vectorWriteMask = WriteMask("xyzw"), .slot0Relative = true, .relativeToA0 = true,
        .a = Temp(1), .b = Const(5), .c = Temp(0)},
       "{ float4 v = float4(0, 0, 0, 0); v = max((r[1].xyzw), (vc[(5 + a0) & 255].xyzw)); "
       "a0 = clamp(int(floor(((r[1].xyzw)).w + 0.5)), -256, 255); r[6].xyzw = v.xyzw; }"},
      {"vector and scalar predicate set, the scalar one last", kVertex, false,
       {.vectorOpcode = VectorOpcode("setp_eq_push"), .scalarOpcode = ScalarOpcode("setp_ne"),
        .predicated = true, .predicateCondition = true, .a = Temp(1), .b = Temp(2),
        .c = Temp(3)},
       "if (p) { float4 v = float4(0, 0, 0, 0); float s = ps; { p = ((r[1].xyzw).w == 0.0) && "
       "((r[2].xyzw).w == 0.0); bool c = ((r[1].xyzw).x == 0.0) && ((r[2].xyzw).x == 0.0); "
       "v = c ? 0.0 : ((r[1].xyzw).x + 1.0).xxxx; } p = ((r[3].xyzw).w != 0.0); "
       "s = p ? 0.0 : 1.0; ps = s; }"},
      {"setp_ne_push", kPixel, false,
       {.vectorOpcode = VectorOpcode("setp_ne_push"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Temp(2), .c = Temp(3)},
       "{ float4 v = float4(0, 0, 0, 0); { p = ((r[1].xyzw).w == 0.0) && ((r[2].xyzw).w != 0.0); "
       "bool c = ((r[1].xyzw).x == 0.0) && ((r[2].xyzw).x != 0.0); "
       "v = c ? 0.0 : ((r[1].xyzw).x + 1.0).xxxx; } }"},
      {"setp_gt_push", kPixel, false,
       {.vectorOpcode = VectorOpcode("setp_gt_push"), .scalarOpcode = kIdle, .a = Temp(1),
        .b = Temp(2), .c = Temp(3)},
       "{ float4 v = float4(0, 0, 0, 0); { p = ((r[1].xyzw).w == 0.0) && ((r[2].xyzw).w > 0.0); "
       "bool c = ((r[1].xyzw).x == 0.0) && ((r[2].xyzw).x > 0.0); "
       "v = c ? 0.0 : ((r[1].xyzw).x + 1.0).xxxx; } }"},
      {"setp_ge_push stored", kVertex, false,
       {.vectorOpcode = VectorOpcode("setp_ge_push"), .scalarOpcode = kIdle, .vectorDest = 9,
        .vectorWriteMask = WriteMask("x"), .a = Temp(1), .b = Temp(2), .c = Temp(3)},
       "{ float4 v = float4(0, 0, 0, 0); { p = ((r[1].xyzw).w == 0.0) && ((r[2].xyzw).w >= 0.0); "
       "bool c = ((r[1].xyzw).x == 0.0) && ((r[2].xyzw).x >= 0.0); "
       "v = c ? 0.0 : ((r[1].xyzw).x + 1.0).xxxx; } r[9].x = v.x; }"},
      {"scalar store wins over the vector store", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("adds"),
        .vectorDest = 2, .scalarDest = 2, .vectorWriteMask = WriteMask("x"),
        .scalarWriteMask = WriteMask("x"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = (r[1].xyzw) + (r[1].xyzw); "
       "s = (r[1].xyzw).w + (r[1].xyzw).x; ps = s; r[2].x = v.x; r[2].x = s.xxxx.x; }"},
      {"export of both halves, overlap written as 1", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("adds"),
        .vectorDest = 3, .vectorWriteMask = WriteMask("xy"), .scalarWriteMask = WriteMask("yz"),
        .exportData = true, .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = (r[1].xyzw) + (r[1].xyzw); "
       "s = (r[1].xyzw).w + (r[1].xyzw).x; ps = s; o[3].x = v.x; o[3].z = s.xxxx.z; "
       "o[3].y = float4(1, 1, 1, 1).y; }"},
      {"export with zero fill", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 0,
        .vectorWriteMask = WriteMask("x"), .exportData = true, .zeroFill = true, .a = Temp(1),
        .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = (r[1].xyzw) + (r[1].xyzw); o[0].x = v.x; "
       "o[0].yzw = float4(0, 0, 0, 0).yzw; }"},
      {"export without zero fill", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 0,
        .vectorWriteMask = WriteMask("x"), .exportData = true, .a = Temp(1), .b = Temp(1),
        .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = (r[1].xyzw) + (r[1].xyzw); o[0].x = v.x; }"},
      {"depth export without masks", kPixel, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 61,
        .exportData = true, .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ }"},
      {"depth export zero filled", kPixel, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 61,
        .exportData = true, .zeroFill = true, .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ oD.xyzw = float4(0, 0, 0, 0).xyzw; }"},
      {"pixel export without destination", kPixel, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 4,
        .vectorWriteMask = WriteMask("xyzw"), .exportData = true, .zeroFill = true,
        .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = (r[1].xyzw) + (r[1].xyzw); }"},
      {"memory export stores nothing", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 33,
        .vectorWriteMask = WriteMask("xyzw"), .exportData = true, .a = Temp(1), .b = Temp(1),
        .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = (r[1].xyzw) + (r[1].xyzw); }"},
      {"position", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 62,
        .vectorWriteMask = WriteMask("xyzw"), .exportData = true, .a = Temp(1), .b = Temp(1),
        .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = (r[1].xyzw) + (r[1].xyzw); opos.xyzw = v.xyzw; }"},
      {"point size from the scalar half", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("adds"),
        .vectorDest = 63, .scalarWriteMask = WriteMask("x"), .exportData = true, .a = Temp(1),
        .b = Temp(1), .c = Temp(1)},
       "{ float s = ps; s = (r[1].xyzw).w + (r[1].xyzw).x; ps = s; opts.x = s.xxxx.x; }"},
      {"both saturations", kVertex, false,
       {.vectorOpcode = VectorOpcode("mul"), .scalarOpcode = ScalarOpcode("rcp"),
        .vectorDest = 1, .scalarDest = 5, .vectorWriteMask = WriteMask("xyzw"),
        .scalarWriteMask = WriteMask("w"), .vectorSaturate = true, .scalarSaturate = true,
        .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = Mul9((r[1].xyzw), (r[1].xyzw)); "
       "v = saturate(v); s = 1.0 / (r[1].xyzw).w; s = saturate(s); ps = s; "
       "r[1].xyzw = v.xyzw; r[5].w = s.xxxx.w; }"},
      {"saturated retain_prev keeps its scalar half", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .scalarSaturate = true,
        .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float s = ps; s = ps; s = saturate(s); ps = s; }"},
      {"retain_prev stored", kVertex, false,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .scalarDest = 7,
        .scalarWriteMask = WriteMask("zw"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float s = ps; s = ps; ps = s; r[7].zw = s.xxxx.zw; }"},
      {"two components in one assignment", kVertex, false,
       {.vectorOpcode = VectorOpcode("floor"), .scalarOpcode = kIdle, .vectorDest = 2,
        .vectorWriteMask = WriteMask("xz"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = floor((r[1].xyzw)); r[2].xz = v.xz; }"},
      {"one assignment per component, full ALU", kVertex, true,
       {.vectorOpcode = VectorOpcode("floor"), .scalarOpcode = kIdle, .vectorDest = 2,
        .vectorWriteMask = WriteMask("xz"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = floor((r[1].xyzw)); s = ps; "
       "ps = s; r[2].x = v.x; r[2].z = v.z; }"},
      {"full ALU export", kVertex, true,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 5,
        .vectorWriteMask = WriteMask("xy"), .exportData = true, .zeroFill = true, .a = Temp(1),
        .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); float s = ps; v = (r[1].xyzw) + (r[1].xyzw); s = ps; "
       "ps = s; o[5].x = v.x; o[5].y = v.y; o[5].z = float4(0, 0, 0, 0).z; "
       "o[5].w = float4(0, 0, 0, 0).w; }"},
      {"one-component store", kPixel, false,
       {.vectorOpcode = VectorOpcode("max4"), .scalarOpcode = kIdle, .vectorDest = 2,
        .vectorWriteMask = WriteMask("y"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = max(max((r[1].xyzw).x, (r[1].xyzw).y), "
       "max((r[1].xyzw).z, (r[1].xyzw).w)).xxxx; r[2].y = v.y; }"},
      {"undefined vector opcode gives zero", kVertex, false,
       {.vectorOpcode = 30, .scalarOpcode = kIdle, .vectorDest = 1,
        .vectorWriteMask = WriteMask("xyzw"), .a = Temp(1), .b = Temp(1), .c = Temp(1)},
       "{ float4 v = float4(0, 0, 0, 0); v = float4(0, 0, 0, 0); r[1].xyzw = v.xyzw; }"},
  };
  // An export gives a line even when neither half is needed, hence the bare braces for a depth
  // export without masks, whereas an ordinary instruction in that state gives no text. Full ALU
  // emits both halves regardless.
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    EXPECT_EQ(LineOf(stage, c.fields, c.fullAlu), c.line) << c.name;
    // No case may raise an error, including the undefined vector opcode 30. Vector opcodes without
    // a meaning give zero silently, unlike undefined scalar opcodes, which refuse the shader.
    EXPECT_EQ(stage.translator.error, "") << c.name;
  }
}

// Opcode 41 has no write mask here, yet its scalar half is emitted, since ps is updated by any
// scalar operation other than an idle retain_prev. The line is written and the error is set; the
// emitter does not stop at the undefined opcode.
TEST(AluEmit, UndefinedScalarOpcodeStillWritesItsLine) {
  Stage stage(kVertex);
  std::string line = LineOf(stage,
                            {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = 41,
                             .a = Temp(1), .b = Temp(1), .c = Temp(1)},
                            false);
  EXPECT_EQ(line, "{ float s = ps; s = 0.0; ps = s; }");
  EXPECT_EQ(stage.translator.error, "scalar op 41");
}

// Calls EmitAlu directly because LineOf would strip the closing newline, which is part of this
// expectation. It also shows that default switches leave full ALU off: the unneeded vector add is
// missing from the line.
TEST(AluEmit, LinesFollowTheIndent) {
  Stage stage(kVertex);
  stage.translator.indent = 2;
  EmitAlu(stage.translator,
          Decoded({.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("rcp"),
                   .a = Temp(1), .b = Temp(1), .c = Temp(1)}),
          AluSwitches{});
  // Two indent levels give eight spaces, so one level is four. The newline belongs to the
  // instruction's text and lets lines follow each other in the body.
  EXPECT_EQ(stage.translator.body, "        { float s = ps; s = 1.0 / (r[1].xyzw).w; ps = s; }\n");
}

// An instruction that gives no line must leave no trace in the constant record. One that gives a
// line records the constants of its operands, whether or not the final text mentions them.
TEST(AluEmit, ConstantsCountOnlyForEmittedInstructions) {
  const uint32_t kIdle = ScalarOpcode("retain_prev");
  struct Case {
    const char* name;
    bool pixel;
    AluFields fields;
    uint32_t count;
    uint64_t mask0;
  };
  // The fraction case reads only A, but its constants 9 and 3 are both recorded, so the count is
  // 10. The depth export prints nothing but braces and still records constant 1, giving count 2.
  // The idle add names constants 7, 8 and 9 and records none, since it is dropped before its
  // operands are formatted.
  const Case cases[] = {
      {"idle instruction", kVertex,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .a = Const(7),
        .b = Const(8), .c = Const(9)},
       0, 0},
      {"one-source operation still formats B and C", kVertex,
       {.vectorOpcode = VectorOpcode("frc"), .scalarOpcode = kIdle, .vectorDest = 1,
        .vectorWriteMask = WriteMask("x"), .a = Temp(1), .b = Const(9), .c = Const(3)},
       10, (uint64_t{1} << 9) | (uint64_t{1} << 3)},
      {"scalar operation ignoring its source", kPixel,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("setp_clr"),
        .a = Temp(1), .b = Temp(1), .c = Const(12)},
       13, uint64_t{1} << 12},
      {"export with neither half", kPixel,
       {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = kIdle, .vectorDest = 61,
        .exportData = true, .a = Const(1), .b = Temp(1), .c = Temp(1)},
       2, uint64_t{1} << 1},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    // The returned text is ignored on purpose; the call is made for what it leaves in
    // stage.output.
    LineOf(stage, c.fields, false);
    EXPECT_EQ(stage.output.constantCount, c.count) << c.name;
    EXPECT_EQ(stage.output.constantMask[0], c.mask0) << c.name;
  }
}

// Facts about the whole shader are derived from the destination number and the stage of an export.
// They have to be set even if the instruction stores nothing, since other parts of the output
// depend on them.
TEST(AluEmit, ExportsSetTheShaderFactsEvenWithoutStores) {
  struct Case {
    const char* name;
    bool pixel;
    bool exportData;
    uint32_t dest;
    bool writesDepth;
    uint32_t outputMask;
    bool memoryExport;
  };
  // The rows sit on the edges of each range: vertex registers 0 to 15 set their own bit in
  // outputMask and 16 sets none, while 32 to 37 count as memory export and 38 does not. The same
  // number means different things per stage: 33 is no memory export in a pixel shader, and 61
  // writes depth there but not in a vertex shader.
  const Case cases[] = {
      {"depth", kPixel, true, 61, true, 0, false},
      {"colour 3", kPixel, true, 3, false, 0, false},
      {"pixel register 33", kPixel, true, 33, false, 0, false},
      {"interpolator 0", kVertex, true, 0, false, 1u << 0, false},
      {"interpolator 15", kVertex, true, 15, false, 1u << 15, false},
      {"register 16", kVertex, true, 16, false, 0, false},
      {"memory export 32", kVertex, true, 32, false, 0, true},
      {"memory export 37", kVertex, true, 37, false, 0, true},
      {"register 38", kVertex, true, 38, false, 0, false},
      {"vertex register 61", kVertex, true, 61, false, 0, false},
      {"position", kVertex, true, 62, false, 0, false},
      {"temporary 5, not exported", kVertex, false, 5, false, 0, false},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    // Exports get an empty mask, so a fact that is set can come only from the destination. The
    // temporary gets a full mask instead, so that a line is really emitted and an ordinary store
    // to register 5 is seen not to count as an interpolator.
    LineOf(stage,
           {.vectorOpcode = VectorOpcode("add"), .scalarOpcode = ScalarOpcode("retain_prev"),
            .vectorDest = c.dest, .vectorWriteMask = c.exportData ? 0u : 15u,
            .exportData = c.exportData, .a = Temp(1), .b = Temp(1), .c = Temp(1)},
           false);
    EXPECT_EQ(stage.translator.writesDepth != 0, c.writesDepth) << c.name;
    EXPECT_EQ(stage.output.outputMask, c.outputMask) << c.name;
    EXPECT_EQ(stage.output.memoryExport, c.memoryExport) << c.name;
  }
}

// The first calls settle the values for the process. The environment is changed after them, and
// both functions must go on returning what they returned before, so one run cannot mix two ways of
// translating.
TEST(AluSwitches, ReadOncePerProcess) {
  const bool fullAlu = FullAluEnabled();
  const int negation = ScalarConstantNegation();
  movratest::ScopedSwitch full("MOVRA_FULL_ALU", fullAlu ? nullptr : "0");
  // The new value has to differ from the one already read, or the test would prove nothing: 2 is
  // replaced by 1, and anything else by 2.
  movratest::ScopedSwitch neg("MOVRA_SC_NEG", negation == 2 ? "1" : "2");
  EXPECT_EQ(FullAluEnabled(), fullAlu);
  EXPECT_EQ(ScalarConstantNegation(), negation);
  EXPECT_EQ(ProcessAluSwitches().fullAlu, fullAlu);
}

// ---------------------------------------------------------------------------------------------
// Whole translations

TEST(AluTranslation, LinesGetRegisterNamesInTheShader) {
  // Whole translations use the switches of the process, not ones passed in by the test. With full
  // ALU on, the line would also hold a scalar half and separate stores, so the text below could
  // not match.
  if (FullAluEnabled()) GTEST_SKIP() << "MOVRA_FULL_ALU is set";
  ProgramBuilder program;
  program.Clause({.kind = kCfExecEnd},
                 {AluOp({.vectorOpcode = VectorOpcode("mad"),
                         .scalarOpcode = ScalarOpcode("retain_prev"), .vectorDest = 3,
                         .vectorWriteMask = WriteMask("xyz"), .a = Temp(1), .b = Const(4),
                         .c = Temp(2).Swizzled("w").Negated()})});
  // Type 0 makes this a vertex program, which is why the constant below is read from vc and the
  // text is saved with the pixel flag false.
  TranslatedShader shader = TranslateShader(program.Parse(0));
  ASSERT_TRUE(shader.ok) << shader.error;
  // The emitter writes registers as r[1], while the finished shader has plain variables such as
  // r1; constants keep their brackets. Searching with the newline and indent at the front and the
  // newline at the end pins the entire line, not a fragment of it.
  EXPECT_NE(shader.hlsl.find("\n    { float4 v = float4(0, 0, 0, 0); v = Mul9((r1.xyzw), "
                             "(vc[4].xyzw)) + (-r2.wwww); r3.xyz = v.xyz; }\n"),
            std::string::npos);
  // Register 3 is written in x, y and z only. Its declaration starts it at zero, so w has a
  // defined value too.
  EXPECT_NE(shader.hlsl.find("    float4 r3 = 0;\n"), std::string::npos);
  // The record gathered during emission reaches the result unchanged: constant 4 gives count 5 and
  // bit 4.
  EXPECT_EQ(shader.constantCount, 5u);
  EXPECT_EQ(shader.constantMask[0], uint64_t{1} << 4);
  EXPECT_TRUE(movratest::SaveForGlslang("alu_mad_example_vs", shader.hlsl, false));
}

// The emitter finishes its line and merely notes the error, so it is the translation as a whole
// that has to turn that note into a failed result.
TEST(AluTranslation, UndefinedScalarOpcodeFailsTheTranslation) {
  struct Case {
    std::vector<uint32_t> scalarOpcodes;  // one clause
    const char* error;
  };
  // The second row puts a valid opcode first, to show that an earlier good instruction does not
  // hide the refusal. In the third, both opcodes are undefined and the message names 41, the last
  // one emitted.
  const Case cases[] = {
      {{41}, "scalar op 41"},
      {{ScalarOpcode("adds"), 63}, "scalar op 63"},
      {{51, 41}, "scalar op 41"},  // the later refusal replaces the earlier
  };
  for (const Case& c : cases) {
    std::vector<ClauseInstruction> body;
    for (uint32_t op : c.scalarOpcodes)
      body.push_back(AluOp({.scalarOpcode = op, .scalarWriteMask = WriteMask("x"),
                            .a = Temp(1), .b = Temp(1), .c = Temp(1)}));
    ProgramBuilder program;
    program.Clause({.kind = kCfExecEnd}, body);
    TranslatedShader shader = TranslateShader(program.Parse(1));
    EXPECT_FALSE(shader.ok) << c.error;
    EXPECT_EQ(shader.error, c.error);
    // A failed translation returns no shader text, so a caller that overlooks ok does not receive
    // one containing the substituted s = 0.0.
    EXPECT_EQ(shader.hlsl, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Corpus

// Every ALU instruction of a program's exec clauses.
std::vector<AluInstruction> AluInstructions(const UcodeProgram& program) {
  // The instructions are decoded from the words in the finished program, so the coverage test
  // counts what the corpus really contains and not what its builder was asked for.
  std::vector<AluInstruction> list;
  for (const uint32_t* words : movratest::ClauseInstructions(program, false)) {
    AluInstruction alu;
    DecodeAluInstruction(alu, words);
    list.push_back(alu);
  }
  return list;
}

// Guards the corpus itself and not the emitter. If an opcode, export register or operand form is
// dropped from it, the translation test would still pass while checking less, and this test is
// what notices.
TEST(AluCorpus, CoversEveryOpcodeExportAndOperandForm) {
  // exports holds one set per stage, with index 0 for vertex and 1 for pixel programs, because the
  // two stages give the same register numbers different meanings.
  std::set<uint32_t> vectorOps, scalarOps, exports[2], relative, conditions;
  for (const movratest::CorpusProgram& entry : movratest::AluCorpus()) {
    for (const AluInstruction& alu : AluInstructions(entry.program)) {
      vectorOps.insert(alu.vectorOpcode);
      scalarOps.insert(alu.scalarOpcode);
      if (alu.exportData) exports[entry.program.type != 0].insert(alu.vectorDest);
      // The relative mode is gathered from constant operands only, so a register operand cannot
      // make a mode look covered.
      for (const AluSource& source : alu.sources)
        if (source.constant) relative.insert(source.relative);
      if (alu.predicated) conditions.insert(alu.predicateCondition);
    }
  }
  // Undefined opcodes have a name starting with a question mark and are skipped, so the corpus is
  // not required to contain them. The set makes each count either 0 or 1, however often an opcode
  // occurs.
  for (uint32_t op = 0; op < 32; ++op) {
    if (VectorOpName(op)[0] == '?') continue;
    EXPECT_EQ(vectorOps.count(op), 1u) << VectorOpName(op);
  }
  for (uint32_t op = 0; op < 64; ++op) {
    if (ScalarOpName(op)[0] == '?') continue;
    EXPECT_EQ(scalarOps.count(op), 1u) << ScalarOpName(op);
  }
  // These sets are compared for equality, so an export to a register outside the list fails as
  // well as a missing one. Someone who adds a new export to the corpus has to extend the list
  // here.
  std::set<uint32_t> vertexExports = {62, 63};
  for (uint32_t reg = 0; reg <= 15; ++reg) vertexExports.insert(reg);
  for (uint32_t reg = 32; reg <= 37; ++reg) vertexExports.insert(reg);
  EXPECT_EQ(exports[0], vertexExports);
  EXPECT_EQ(exports[1], (std::set<uint32_t>{0, 1, 2, 3, 61}));
  // Mode 3 is left out: it is tested as an operand text, but the corpus must not contain it.
  EXPECT_EQ(relative, (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(conditions, (std::set<uint32_t>{0, 1}));
}

// Translates each corpus program, saves its text for glslang and compares the facts reported with
// it. The text itself is not compared here; exact lines are the business of the emitter tests.
TEST(AluCorpus, EveryProgramTranslatesAndIsSavedForGlslang) {
  constexpr uint64_t kAll = ~uint64_t{0};
  struct Facts {
    const char* name;
    uint32_t constantCount;
    uint64_t constantMask[4];
    uint32_t outputMask;
    bool memoryExport;
    bool writesDepth;
  };
  // The expected facts follow from the constants and exports each program uses. The scalar
  // programs read only constant 3, so the mask is 0x8 while the count is still 4. Relative
  // addressing marks all 256 constants. The vertex export program reaches interpolators 0 to 15,
  // which gives 0xFFFF, and also the memory export registers.
  const Facts facts[] = {
      {"alu_vector_ops_vs", 4, {0xF, 0, 0, 0}, 0, false, false},
      {"alu_vector_ops_ps", 4, {0xF, 0, 0, 0}, 0, false, false},
      {"alu_scalar_ops_vs", 4, {0x8, 0, 0, 0}, 0, false, false},
      {"alu_scalar_ops_ps", 4, {0x8, 0, 0, 0}, 0, false, false},
      {"alu_predicated_relative_vs", 256, {kAll, kAll, kAll, kAll}, 0, false, false},
      {"alu_predicated_relative_ps", 256, {kAll, kAll, kAll, kAll}, 0, false, false},
      {"alu_exports_vs", 4, {0xF, 0, 0, 0}, 0xFFFF, true, false},
      {"alu_exports_ps", 4, {0xF, 0, 0, 0}, 0, false, true},
  };
  std::set<std::string> checked;
  for (const movratest::CorpusProgram& entry : movratest::AluCorpus()) {
    const bool pixel = entry.program.type != 0;
    TranslatedShader shader = TranslateShader(entry.program);
    // Fatal, because a refused shader has no text to save and its facts would add only noise to
    // the failure.
    ASSERT_TRUE(shader.ok) << entry.name << ": " << shader.error;
    EXPECT_TRUE(movratest::SaveForGlslang(entry.name, shader.hlsl, pixel)) << entry.name;
    for (const Facts& f : facts) {
      // A corpus program without a row in the table is still translated and saved; it is merely
      // not compared with any facts.
      if (entry.name != f.name) continue;
      checked.insert(f.name);
      EXPECT_EQ(shader.constantCount, f.constantCount) << f.name;
      for (int w = 0; w < 4; ++w)
        EXPECT_EQ(shader.constantMask[w], f.constantMask[w]) << f.name << " word " << w;
      EXPECT_EQ(shader.outputMask, f.outputMask) << f.name;
      EXPECT_EQ(shader.memoryExport, f.memoryExport) << f.name;
      // Depth output is judged from the shader text, by the presence of the SV_Depth declaration,
      // and so shows that the fact noted by the emitter reached the shader's output structure.
      EXPECT_EQ(shader.hlsl.find("float d : SV_Depth;") != std::string::npos, f.writesDepth)
          << f.name;
    }
  }
  // The facts are checked only when a program of that name turns up in the loop. Without this
  // count, renaming or removing a corpus program would silently switch off its row.
  EXPECT_EQ(checked.size(), std::size(facts)) << "a program of the facts table is missing";
}

}  // namespace

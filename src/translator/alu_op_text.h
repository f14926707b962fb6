// The expressions of the vector unit and the statements of the scalar unit, written into a line
// as it is built. Products go through the prelude's Mul9 and Dot9, where 0 times anything
// (infinity and NaN too) is 0, as on Xenos. Inline, so that the ALU emitter builds them in place
// in its line; alu_ops.cpp gives them their public names. Free of Windows headers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "translator/alu_emit.h"

namespace quab2gpu {
namespace alu_op_text {

// Turns one decoded vector or scalar operation into shader source text. WriteVectorOp gives a bare
// expression, which the caller must assign. WriteScalarOp gives whole statements that set s and,
// for some opcodes, also p or a0, or discard the pixel. It takes the w and x components of source
// C, tries its switch, then hands the kill range to Kill and the constant range to
// ScalarConstantOp. An unhandled scalar opcode is reported through translator.error.
inline constexpr char kComponents[] = "xyzw";

// Opcodes of the scalar unit with special forms.
inline constexpr uint32_t kScalarMaxas = 23;
inline constexpr uint32_t kScalarMaxasf = 24;
// The range 35 to 39 must stay as long as the five-entry test table in Kill, which is indexed by
// the distance from this value.
inline constexpr uint32_t kScalarKillsFirst = 35;
inline constexpr uint32_t kScalarKillsLast = 39;
// The opcodes come in pairs, 42/43, 44/45 and 46/47, because the low opcode bit belongs to the
// register number and not to the operation.
inline constexpr uint32_t kScalarConstantFirst = 42;  // mulsc0
inline constexpr uint32_t kScalarConstantLast = 47;   // subsc1

// mulsc, addsc and subsc read a constant and a register packed into source C's raw fields.
inline void ScalarConstantOp(TextWriter& out, ShaderTranslator& translator,
                             const AluInstruction& alu, int negation) {
  const uint32_t opcode = alu.scalarOpcode;
  // One byte serves both operands: bits 6 and 7 choose the constant's component, bits 2 to 5 are
  // part of the register number and bits 0 and 1 choose the register's component.
  const uint32_t swizzle = alu.srcCSwizzleField & 0xFF;
  FixedText constant;
  PutConstantReference(constant, translator, alu.srcCRegisterField & 0xFF, 0);
  constant.Put('.');
  // The field is offset by one: 1, 2 and 3 mean x, y and z, and 0 wraps round through the unsigned
  // subtraction to w.
  constant.Put(kComponents[((swizzle >> 6) - 1) & 3]);
  // The register number is gathered from three places. Swizzle bits 0x14 give 20, a set low select
  // bit adds 2 and an odd opcode adds 1, which makes r[23]; the largest result is 63.
  const uint32_t reg = (swizzle & 0x3C) | (alu.srcCSelect & 1u) << 1 | (opcode & 1);
  FixedText regText;
  regText.Put("r[");
  regText.Decimal(reg);
  regText.Put("].");
  regText.Put(kComponents[swizzle & 3]);
  const std::string_view n = alu.sources[kAluSourceC].negate != 0 ? "-" : "";
  if (opcode <= 43) {
    PutAll(out, "s = Mul9(", n, constant.View(), ", ", n, regText.View(), ");");
    return;
  }
  // The setting chooses where source C's minus goes in addsc and subsc: 1 puts it on the constant
  // only, 2 on the register only, and other values on both. The mulsc branch above ignores the
  // setting.
  const std::string_view nConstant = negation == 2 ? "" : n;
  const std::string_view nRegister = negation == 1 ? "" : n;
  const std::string_view op = opcode <= 45 ? " + " : " - ";
  PutAll(out, "s = (", nConstant, constant.View(), ")", op, "(", nRegister, regText.View(), ");");
}

inline void Kill(TextWriter& out, const ShaderTranslator& translator, uint32_t opcode,
          std::string_view a) {
  static const char* const kTests[5] = {"== 0.0", "> 0.0", ">= 0.0", "!= 0.0", "== 1.0"};
  // There is no bounds check here, so the opcode must already be known to lie in the kill range,
  // as WriteScalarOp ensures.
  const std::string_view test = kTests[opcode - kScalarKillsFirst];
  // pinfo.z bit 2: the renderer suppresses this draw's kills; s still reports the condition.
  if (translator.pixel != 0) PutAll(out, "if ((", a, " ", test, ") && !(pinfo.z & 4u)) discard; ");
  PutAll(out, "s = float(", a, " ", test, ");");
}

// PutVectorOp.
inline void WriteVectorOp(TextWriter& out, uint32_t opcode, std::string_view a, std::string_view b,
                          std::string_view c) {
  // The expressions carry no outer parentheses and no semicolon, so text placed around them must
  // respect operator precedence. Some operands are pasted more than once (a four times in opcode
  // 19), so their text must have no side effects.
  switch (opcode) {
    case 0: return PutAll(out, a, " + ", b);
    case 1: return PutAll(out, "Mul9(", a, ", ", b, ")");
    case 2: return PutAll(out, "max(", a, ", ", b, ")");
    case 3: return PutAll(out, "min(", a, ", ", b, ")");
    case 4: return PutAll(out, "float4(", a, " == ", b, ")");
    case 5: return PutAll(out, "float4(", a, " > ", b, ")");
    case 6: return PutAll(out, "float4(", a, " >= ", b, ")");
    case 7: return PutAll(out, "float4(", a, " != ", b, ")");
    case 8: return PutAll(out, "frac(", a, ")");
    case 9: return PutAll(out, "trunc(", a, ")");
    case 10: return PutAll(out, "floor(", a, ")");
    case 11: return PutAll(out, "Mul9(", a, ", ", b, ") + ", c);
    // Opcodes 12 to 14 choose between b and c by comparing a with zero, component by component.
    case 12: return PutAll(out, "(", a, " == 0.0) ? ", b, " : ", c);
    case 13: return PutAll(out, "(", a, " >= 0.0) ? ", b, " : ", c);
    case 14: return PutAll(out, "(", a, " > 0.0) ? ", b, " : ", c);
    case 15: return PutAll(out, "Dot9(", a, ", ", b, ").xxxx");
    // The unused components are set to 0 on both sides, so the four-component Dot9 adds nothing
    // for them.
    case 16: return PutAll(out, "Dot9(float4((", a, ").xyz, 0), float4((", b, ").xyz, 0)).xxxx");
    case 17:
      return PutAll(out, "(Dot9(float4((", a, ").xy, 0, 0), float4((", b, ").xy, 0, 0)) + (", c,
                 ").x).xxxx");
    case 18: return PutAll(out, "CubeOp(", a, ", ", b, ")");
    case 19: return PutAll(out, "max(max(", a, ".x, ", a, ".y), max(", a, ".z, ", a, ".w)).xxxx");
    // dst's product is the plain one: 0 times infinity stays NaN there.
    case 28: return PutAll(out, "float4(1.0, (", a, ").y * (", b, ").y, (", a, ").z, (", b, ").w)");
    case 29: return PutAll(out, "max(", a, ", ", b, ")");
    // Unlike the scalar side, an unknown vector opcode records no error and simply yields zeros.
    default: return PutAll(out, "float4(0, 0, 0, 0)");
  }
}

// PutScalarOp with source C formatted.
inline void WriteScalarOp(TextWriter& out, ShaderTranslator& translator, const AluInstruction& alu,
                          int scalarConstantNegation, std::string_view sourceC) {
  // The scalar unit reads the w and x components of the swizzled source C.
  FixedText w, x;
  PutAll(w, sourceC, ".w");
  PutAll(x, sourceC, ".x");
  // The views point into w and x, so those two buffers must stay alive and unchanged while the
  // statement is written.
  const std::string_view a = w.View();
  const std::string_view b = x.View();
  const uint32_t opcode = alu.scalarOpcode;
  switch (opcode) {
    case 0: return PutAll(out, "s = ", a, " + ", b, ";");
    // Forms with ps use only the w component of source C. They read ps but nothing here sets it,
    // so the surrounding text has to keep it up to date.
    case 1: return PutAll(out, "s = ", a, " + ps;");
    case 2: return PutAll(out, "s = Mul9(", a, ", ", b, ");");
    case 3:
    case 4: return PutAll(out, "s = Mul9(", a, ", ps);");
    case 5: return PutAll(out, "s = max(", a, ", ", b, ");");
    case 6: return PutAll(out, "s = min(", a, ", ", b, ");");
    case 7: return PutAll(out, "s = float(", a, " == 0.0);");
    case 8: return PutAll(out, "s = float(", a, " > 0.0);");
    case 9: return PutAll(out, "s = float(", a, " >= 0.0);");
    case 10: return PutAll(out, "s = float(", a, " != 0.0);");
    case 11: return PutAll(out, "s = frac(", a, ");");
    case 12: return PutAll(out, "s = trunc(", a, ");");
    case 13: return PutAll(out, "s = floor(", a, ");");
    case 14: return PutAll(out, "s = exp2(", a, ");");
    // The logarithm of 0 is minus infinity, which this form replaces with the lowest finite float;
    // opcode 16 leaves it infinite.
    case 15: return PutAll(out, "s = log2(", a, "); if (isinf(s)) s = -FLT_MAX;");
    case 16: return PutAll(out, "s = log2(", a, ");");
    // The three reciprocals differ only for infinite results: 17 limits them to the finite range,
    // 18 turns them into 0 and 19 keeps them. Opcodes 20 to 22 do the same for rsqrt.
    case 17: return PutAll(out, "s = 1.0 / ", a, "; s = clamp(s, -FLT_MAX, FLT_MAX);");
    case 18: return PutAll(out, "s = 1.0 / ", a, "; if (isinf(s)) s = 0.0;");
    case 19: return PutAll(out, "s = 1.0 / ", a, ";");
    case 20: return PutAll(out, "s = rsqrt(", a, "); s = clamp(s, -FLT_MAX, FLT_MAX);");
    case 21: return PutAll(out, "s = rsqrt(", a, "); if (isinf(s)) s = 0.0;");
    case 22: return PutAll(out, "s = rsqrt(", a, ");");
    case kScalarMaxas:
    case kScalarMaxasf:
      // With a at 2.5, maxas sets a0 to floor(3.0) = 3 and maxasf sets it to 2. The clamp keeps a0
      // within -256 to 255.
      return PutAll(out, "s = max(", a, ", ", b, "); a0 = clamp(int(floor(", a,
                 opcode == kScalarMaxas ? " + 0.5" : "", ")), -256, 255);");
    case 25: return PutAll(out, "s = ", a, " - ", b, ";");
    case 26: return PutAll(out, "s = ", a, " - ps;");
    case 27: return PutAll(out, "p = (", a, " == 0.0); s = p ? 0.0 : 1.0;");
    case 28: return PutAll(out, "p = (", a, " != 0.0); s = p ? 0.0 : 1.0;");
    case 29: return PutAll(out, "p = (", a, " > 0.0); s = p ? 0.0 : 1.0;");
    case 30: return PutAll(out, "p = (", a, " >= 0.0); s = p ? 0.0 : 1.0;");
    case 31:
      // An input of 1 sets p and gives 0, an input of 0 gives 1, and other values pass through
      // with p false.
      return PutAll(out, "p = (", a, " == 1.0); s = p ? 0.0 : ((", a, " == 0.0) ? 1.0 : ", a,
                    ");");
    // Works as a countdown: 3 gives s = 2 with p false, while 1 or less gives s = 0 with p true.
    case 32: return PutAll(out, "p = (", a, " - 1.0 <= 0.0); s = p ? 0.0 : ", a, " - 1.0;");
    case 33: return PutAll(out, "p = false; s = FLT_MAX;");
    case 34: return PutAll(out, "p = (", a, " == 0.0); s = ", a, ";");
    case 40: return PutAll(out, "s = sqrt(", a, ");");
    case 48: return PutAll(out, "s = sin(", a, ");");
    case 49: return PutAll(out, "s = cos(", a, ");");
    case 50: return PutAll(out, "s = ps;");
    default: break;
  }
  if (opcode >= kScalarKillsFirst && opcode <= kScalarKillsLast) {
    Kill(out, translator, opcode, a);
    return;
  }
  if (opcode >= kScalarConstantFirst && opcode <= kScalarConstantLast) {
    ScalarConstantOp(out, translator, alu, scalarConstantNegation);
    return;
  }
  // The statement written after the error keeps the text well formed. EmitControlFlow sees the
  // error once the clause is done and stops there.
  translator.error = "scalar op " + std::to_string(opcode);
  out.Put("s = 0.0;");
}

}  // namespace alu_op_text
}  // namespace quab2gpu

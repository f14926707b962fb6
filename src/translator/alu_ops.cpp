// The expressions of the vector unit and the statements of the scalar unit. Products go through
// the prelude's Mul9 and Dot9, where 0 times anything (infinity and NaN too) is 0, as on Xenos.
#include <cstdlib>

#include "translator/alu_emit.h"

namespace quab2gpu {
namespace {

constexpr char kComponents[] = "xyzw";

// Opcodes of the scalar unit with special forms.
constexpr uint32_t kScalarMaxas = 23;
constexpr uint32_t kScalarMaxasf = 24;
constexpr uint32_t kScalarKillsFirst = 35;
constexpr uint32_t kScalarKillsLast = 39;
constexpr uint32_t kScalarConstantFirst = 42;  // mulsc0
constexpr uint32_t kScalarConstantLast = 47;   // subsc1

// mulsc, addsc and subsc read a constant and a register packed into source C's raw fields.
std::string ScalarConstantOp(ShaderTranslator& translator, const AluInstruction& alu,
                             int negation) {
  const uint32_t opcode = alu.scalarOpcode;
  const uint32_t swizzle = alu.srcCSwizzleField & 0xFF;
  const std::string constant = ConstantReference(translator, alu.srcCRegisterField & 0xFF, 0) +
                               "." + kComponents[((swizzle >> 6) - 1) & 3];
  const uint32_t reg = (swizzle & 0x3C) | (alu.srcCSelect & 1u) << 1 | (opcode & 1);
  const std::string regText = "r[" + std::to_string(reg) + "]." + kComponents[swizzle & 3];
  const std::string n = alu.sources[kAluSourceC].negate != 0 ? "-" : "";
  if (opcode <= 43) return ScalarAssign("Mul9(" + n + constant + ", " + n + regText + ")");
  const std::string nConstant = negation == 2 ? "" : n;
  const std::string nRegister = negation == 1 ? "" : n;
  const char* op = opcode <= 45 ? " + " : " - ";
  return ScalarAssign("(" + nConstant + constant + ")" + op + "(" + nRegister + regText + ")");
}

std::string Kill(const ShaderTranslator& translator, uint32_t opcode, const std::string& a) {
  static const char* const kTests[5] = {"== 0.0", "> 0.0", ">= 0.0", "!= 0.0", "== 1.0"};
  const std::string condition = a + " " + kTests[opcode - kScalarKillsFirst];
  std::string text;
  // pinfo.z bit 2: the renderer suppresses this draw's kills; s still reports the condition.
  if (translator.pixel != 0) text = "if ((" + condition + ") && !(pinfo.z & 4u)) discard; ";
  return text + "s = float(" + condition + ");";
}

}  // namespace

int ScalarConstantNegation() {
  static const int value = [] {
    const char* text = std::getenv("MOVRA_SC_NEG");
    return text != nullptr ? std::atoi(text) : 0;
  }();
  return value;
}

std::string EmitVectorOp(uint32_t opcode, const std::string& a, const std::string& b,
                         const std::string& c) {
  switch (opcode) {
    case 0: return a + " + " + b;
    case 1: return "Mul9(" + a + ", " + b + ")";
    case 2: return "max(" + a + ", " + b + ")";
    case 3: return "min(" + a + ", " + b + ")";
    case 4: return "float4(" + a + " == " + b + ")";
    case 5: return "float4(" + a + " > " + b + ")";
    case 6: return "float4(" + a + " >= " + b + ")";
    case 7: return "float4(" + a + " != " + b + ")";
    case 8: return "frac(" + a + ")";
    case 9: return "trunc(" + a + ")";
    case 10: return "floor(" + a + ")";
    case 11: return "Mul9(" + a + ", " + b + ") + " + c;
    case 12: return "(" + a + " == 0.0) ? " + b + " : " + c;
    case 13: return "(" + a + " >= 0.0) ? " + b + " : " + c;
    case 14: return "(" + a + " > 0.0) ? " + b + " : " + c;
    case 15: return "Dot9(" + a + ", " + b + ").xxxx";
    case 16: return "Dot9(float4((" + a + ").xyz, 0), float4((" + b + ").xyz, 0)).xxxx";
    case 17:
      return "(Dot9(float4((" + a + ").xy, 0, 0), float4((" + b + ").xy, 0, 0)) + (" + c +
             ").x).xxxx";
    case 18: return "CubeOp(" + a + ", " + b + ")";
    case 19: return "max(max(" + a + ".x, " + a + ".y), max(" + a + ".z, " + a + ".w)).xxxx";
    // dst's product is the plain one: 0 times infinity stays NaN there.
    case 28:
      return "float4(1.0, (" + a + ").y * (" + b + ").y, (" + a + ").z, (" + b + ").w)";
    case 29: return "max(" + a + ", " + b + ")";
    default: return "float4(0, 0, 0, 0)";
  }
}

void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu) {
  EmitScalarOp(translator, out, alu, ScalarConstantNegation());
}

void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu,
                  int scalarConstantNegation) {
  // The scalar unit reads the w and x components of the swizzled source C. The operand is
  // formatted for every opcode, so its constant counts as read even where it is ignored.
  const std::string source = AluSourceExpr(translator, alu.sources[kAluSourceC]);
  const std::string a = source + ".w";
  const std::string b = source + ".x";
  const uint32_t opcode = alu.scalarOpcode;
  switch (opcode) {
    case 0: out = ScalarAssign(a + " + " + b); return;
    case 1: out = ScalarAssign(a + " + ps"); return;
    case 2: out = ScalarAssign("Mul9(" + a + ", " + b + ")"); return;
    case 3:
    case 4: out = ScalarAssign("Mul9(" + a + ", ps)"); return;
    case 5: out = ScalarAssign("max(" + a + ", " + b + ")"); return;
    case 6: out = ScalarAssign("min(" + a + ", " + b + ")"); return;
    case 7: out = ScalarAssign("float(" + a + " == 0.0)"); return;
    case 8: out = ScalarAssign("float(" + a + " > 0.0)"); return;
    case 9: out = ScalarAssign("float(" + a + " >= 0.0)"); return;
    case 10: out = ScalarAssign("float(" + a + " != 0.0)"); return;
    case 11: out = ScalarAssign("frac(" + a + ")"); return;
    case 12: out = ScalarAssign("trunc(" + a + ")"); return;
    case 13: out = ScalarAssign("floor(" + a + ")"); return;
    case 14: out = ScalarAssign("exp2(" + a + ")"); return;
    case 15: out = "s = log2(" + a + "); if (isinf(s)) s = -FLT_MAX;"; return;
    case 16: out = ScalarAssign("log2(" + a + ")"); return;
    case 17: out = "s = 1.0 / " + a + "; s = clamp(s, -FLT_MAX, FLT_MAX);"; return;
    case 18: out = "s = 1.0 / " + a + "; if (isinf(s)) s = 0.0;"; return;
    case 19: out = ScalarAssign("1.0 / " + a); return;
    case 20: out = "s = rsqrt(" + a + "); s = clamp(s, -FLT_MAX, FLT_MAX);"; return;
    case 21: out = "s = rsqrt(" + a + "); if (isinf(s)) s = 0.0;"; return;
    case 22: out = ScalarAssign("rsqrt(" + a + ")"); return;
    case kScalarMaxas:
    case kScalarMaxasf:
      out = ScalarAssign("max(" + a + ", " + b + ")") + " a0 = clamp(int(floor(" + a +
            (opcode == kScalarMaxas ? " + 0.5" : "") + ")), -256, 255);";
      return;
    case 25: out = ScalarAssign(a + " - " + b); return;
    case 26: out = ScalarAssign(a + " - ps"); return;
    case 27: out = "p = (" + a + " == 0.0); s = p ? 0.0 : 1.0;"; return;
    case 28: out = "p = (" + a + " != 0.0); s = p ? 0.0 : 1.0;"; return;
    case 29: out = "p = (" + a + " > 0.0); s = p ? 0.0 : 1.0;"; return;
    case 30: out = "p = (" + a + " >= 0.0); s = p ? 0.0 : 1.0;"; return;
    case 31:
      out = "p = (" + a + " == 1.0); s = p ? 0.0 : ((" + a + " == 0.0) ? 1.0 : " + a + ");";
      return;
    case 32: out = "p = (" + a + " - 1.0 <= 0.0); s = p ? 0.0 : " + a + " - 1.0;"; return;
    case 33: out = "p = false; s = FLT_MAX;"; return;
    case 34: out = "p = (" + a + " == 0.0); s = " + a + ";"; return;
    case 40: out = ScalarAssign("sqrt(" + a + ")"); return;
    case 48: out = ScalarAssign("sin(" + a + ")"); return;
    case 49: out = ScalarAssign("cos(" + a + ")"); return;
    case 50: out = "s = ps;"; return;
    default: break;
  }
  if (opcode >= kScalarKillsFirst && opcode <= kScalarKillsLast) {
    out = Kill(translator, opcode, a);
    return;
  }
  if (opcode >= kScalarConstantFirst && opcode <= kScalarConstantLast) {
    out = ScalarConstantOp(translator, alu, scalarConstantNegation);
    return;
  }
  translator.error = "scalar op " + std::to_string(opcode);
  out = "s = 0.0;";
}

}  // namespace quab2gpu

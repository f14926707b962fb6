// ALU emission: one block statement per vector and scalar instruction pair, and the operand,
// constant and assignment texts both halves share.
#include "translator/alu_emit.h"

#include <cstdio>
#include <cstdlib>

namespace quab2gpu {
namespace {

constexpr char kComponents[] = "xyzw";

std::string Decimal(uint32_t value) { return std::to_string(value); }

void MarkConstant(TranslatedShader& output, uint32_t index) {
  if (output.constantCount < index + 1) output.constantCount = index + 1;
  output.constantMask[index / 64] |= uint64_t{1} << (index % 64);
}

void MarkAllConstants(TranslatedShader& output) {
  output.constantCount = 256;
  for (uint64_t& word : output.constantMask) word = ~uint64_t{0};
}

// The condition text of the set-predicate operations 20 to 23 and the comparison of the kill
// operations 24 to 27.
const char* SetPredicateTest(uint32_t opcode) {
  static const char* const kTests[4] = {"== 0.0", "!= 0.0", "> 0.0", ">= 0.0"};
  return kTests[(opcode - 20) & 3];
}
const char* KillComparison(uint32_t opcode) {
  static const char* const kComparisons[4] = {"==", ">", ">=", "!="};
  return kComparisons[(opcode - 24) & 3];
}

// The stage output an export writes, and the facts it sets in the result; empty when the
// register has no destination in the stage.
std::string ExportDestination(ShaderTranslator& translator, uint32_t reg) {
  TranslatedShader* output = translator.output;
  if (translator.pixel != 0) {
    if (reg <= 3) return "oC[" + Decimal(reg) + "]";
    if (reg == 61) {
      translator.writesDepth = 1;
      return "oD";
    }
    return {};
  }
  if (reg <= 15) {
    if (output != nullptr) output->outputMask |= 1u << reg;
    return "o[" + Decimal(reg) + "]";
  }
  if (reg >= 32 && reg <= 37) {
    // Memory export goes through the stream-out path, not through this shader's outputs.
    if (output != nullptr) output->memoryExport = true;
    return {};
  }
  if (reg == 62) return "opos";
  if (reg == 63) return "opts";
  return {};
}

}  // namespace

bool FullAluEnabled() {
  static const bool on = std::getenv("MOVRA_FULL_ALU") != nullptr;
  return on;
}

AluSwitches ProcessAluSwitches() {
  AluSwitches switches;
  switches.fullAlu = FullAluEnabled();
  switches.scalarConstantNegation = ScalarConstantNegation();
  return switches;
}

std::string ConstantReference(ShaderTranslator& translator, uint32_t index, uint32_t relative) {
  const char* name = translator.pixel != 0 ? "pc" : "vc";
  const uint32_t constant = index & 255;
  char text[48];
  if (relative == 0) {
    if (translator.output != nullptr) MarkConstant(*translator.output, constant);
    std::snprintf(text, sizeof(text), "%s[%u]", name, constant);
  } else {
    // The renderer cannot know where a relative read lands, so every constant counts.
    if (translator.output != nullptr) MarkAllConstants(*translator.output);
    std::snprintf(text, sizeof(text), "%s[(%u + %s) & 255]", name, constant,
                  relative == 1 ? "a0" : "aL");
  }
  return text;
}

std::string AluSourceExpr(ShaderTranslator& translator, const AluSource& source) {
  std::string base = source.constant != 0
                         ? ConstantReference(translator, source.index, source.relative)
                         : "r[" + Decimal(source.index) + "]";
  if (source.absolute != 0) base = "abs(" + base + ")";
  std::string text = source.negate != 0 ? "(-" : "(";
  text += base;
  text += '.';
  for (uint8_t component : source.swizzle) text += kComponents[component & 3];
  text += ')';
  return text;
}

std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask,
                         bool fullAlu) {
  mask &= 15;
  std::string letters;
  for (uint32_t i = 0; i < 4; ++i)
    if ((mask >> i) & 1) letters += kComponents[i];
  if (!fullAlu && letters.size() >= 2)
    return dest + "." + letters + " = " + value + "." + letters + "; ";
  std::string text;
  for (char letter : letters) text += dest + "." + letter + " = " + value + "." + letter + "; ";
  return text;
}

std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask) {
  return MaskedAssign(dest, value, mask, FullAluEnabled());
}

std::string ScalarAssign(const std::string& expression) { return "s = " + expression + ";"; }

void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu) {
  EmitAlu(translator, alu, ProcessAluSwitches());
}

void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu, const AluSwitches& switches) {
  const uint32_t vectorOp = alu.vectorOpcode;
  const uint32_t vectorMask = alu.vectorWriteMask & 15;
  const uint32_t scalarMask = alu.scalarWriteMask & 15;
  const bool setPredicate = vectorOp >= 20 && vectorOp <= 23;
  const bool kill = vectorOp >= 24 && vectorOp <= 27;
  const bool maxa = vectorOp == 29;

  // Liveness: an idle scalar half only copies ps into s, and a vector half without side effects
  // matters only through its stores.
  const bool scalarNeeded = switches.fullAlu || alu.scalarOpcode != 50 ||
                            alu.scalarSaturate != 0 || scalarMask != 0;
  const bool vectorNeeded =
      switches.fullAlu || setPredicate || kill || maxa || vectorMask != 0;
  if (!vectorNeeded && !scalarNeeded && alu.exportData == 0) return;

  std::string line = "{ ";
  if (vectorNeeded) line += "float4 v = float4(0, 0, 0, 0); ";
  if (scalarNeeded) line += "float s = ps; ";

  // All three sources are formatted, so a constant operand counts as read even when neither
  // operation uses it.
  const std::string a = AluSourceExpr(translator, alu.sources[kAluSourceA]);
  const std::string b = AluSourceExpr(translator, alu.sources[kAluSourceB]);
  const std::string c = AluSourceExpr(translator, alu.sources[kAluSourceC]);

  if (vectorNeeded) {
    if (setPredicate) {
      const char* test = SetPredicateTest(vectorOp);
      line += "{ p = (" + a + ".w == 0.0) && (" + b + ".w " + test + "); bool c = (" + a +
              ".x == 0.0) && (" + b + ".x " + test + "); v = c ? 0.0 : (" + a +
              ".x + 1.0).xxxx; } ";
    } else if (kill) {
      line += "{ bool k = any(" + a + " " + KillComparison(vectorOp) + " " + b +
              "); v = float(k).xxxx; ";
      // pinfo.z bit 2: the renderer suppresses this draw's kills.
      if (translator.pixel != 0) line += "if (k && !(pinfo.z & 4u)) discard; ";
      line += "} ";
    } else {
      line += "v = " + EmitVectorOp(vectorOp, a, b, c) + "; ";
    }
    if (alu.vectorSaturate != 0) line += "v = saturate(v); ";
  }

  if (scalarNeeded) {
    std::string statement;
    EmitScalarOp(translator, statement, alu, switches.scalarConstantNegation);
    line += statement + " ";
  }

  // After both operations, so an operand relative to a0 in this instruction reads the old a0.
  if (maxa) line += "a0 = clamp(int(floor((" + a + ").w + 0.5)), -256, 255); ";
  if (alu.scalarSaturate != 0) line += "s = saturate(s); ";
  if (scalarNeeded) line += "ps = s; ";

  if (alu.exportData == 0) {
    line += MaskedAssign("r[" + Decimal(alu.vectorDest) + "]", "v", vectorMask, switches.fullAlu);
    line += MaskedAssign("r[" + Decimal(alu.scalarDest) + "]", "s.xxxx", scalarMask,
                         switches.fullAlu);
  } else {
    const std::string dest = ExportDestination(translator, alu.vectorDest);
    if (!dest.empty()) {
      // A component both halves export is written as 1; the zero-fill flag clears the rest.
      const uint32_t neither = alu.zeroFill != 0 ? ~(vectorMask | scalarMask) & 15 : 0;
      line += MaskedAssign(dest, "v", vectorMask & ~scalarMask, switches.fullAlu);
      line += MaskedAssign(dest, "s.xxxx", scalarMask & ~vectorMask, switches.fullAlu);
      line += MaskedAssign(dest, "float4(1, 1, 1, 1)", vectorMask & scalarMask, switches.fullAlu);
      line += MaskedAssign(dest, "float4(0, 0, 0, 0)", neither, switches.fullAlu);
    }
  }
  line += "}";

  if (alu.predicated != 0) line = (alu.predicateCondition != 0 ? "if (p) " : "if (!p) ") + line;
  EmitLine(translator, line);
}

}  // namespace quab2gpu

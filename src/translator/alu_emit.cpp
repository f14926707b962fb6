// ALU emission: one block statement per vector and scalar instruction pair, and the operand,
// constant and assignment texts both halves share. Lines are written straight into the body.
#include "translator/alu_emit.h"

#include <cstdlib>
#include <cstring>

#include "translator/alu_op_text.h"

namespace quab2gpu {
namespace {

constexpr char kComponents[] = "xyzw";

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

// "r[N]".
void PutRegister(FixedText& out, uint32_t reg) {
  char* p = out.Reserve(13);
  if (p == nullptr) {
    PutAll(out, "r[", DecimalText{reg}, "]");
    return;
  }
  p[0] = 'r';
  p[1] = '[';
  p += 2;
  p += WriteDecimal(p, reg);
  *p++ = ']';
  out.Commit(p);
}

// The stage output an export writes, and the facts it sets in the result; empty when the
// register has no destination in the stage.
void PutExportDestination(FixedText& out, ShaderTranslator& translator, uint32_t reg) {
  TranslatedShader* output = translator.output;
  if (translator.pixel != 0) {
    if (reg <= 3) {
      out.Put("oC[");
      out.Decimal(reg);
      out.Put(']');
    } else if (reg == 61) {
      translator.writesDepth = 1;
      out.Put("oD");
    }
    return;
  }
  if (reg <= 15) {
    if (output != nullptr) output->outputMask |= 1u << reg;
    out.Put("o[");
    out.Decimal(reg);
    out.Put(']');
  } else if (reg >= 32 && reg <= 37) {
    // Memory export goes through the stream-out path, not through this shader's outputs.
    if (output != nullptr) output->memoryExport = true;
  } else if (reg == 62) {
    out.Put("opos");
  } else if (reg == 63) {
    out.Put("opts");
  }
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

void PutConstantReference(FixedText& out, ShaderTranslator& translator, uint32_t index,
                          uint32_t relative) {
  const uint32_t constant = index & 255;
  out.Put(translator.pixel != 0 ? "pc[" : "vc[");
  if (relative == 0) {
    if (translator.output != nullptr) MarkConstant(*translator.output, constant);
    out.Decimal(constant);
    out.Put(']');
  } else {
    // The renderer cannot know where a relative read lands, so every constant counts.
    if (translator.output != nullptr) MarkAllConstants(*translator.output);
    out.Put('(');
    out.Decimal(constant);
    out.Put(relative == 1 ? " + a0) & 255]" : " + aL) & 255]");
  }
}

std::string ConstantReference(ShaderTranslator& translator, uint32_t index, uint32_t relative) {
  FixedText text;
  PutConstantReference(text, translator, index, relative);
  return std::string(text.View());
}

void PutAluSource(FixedText& out, ShaderTranslator& translator, const AluSource& source) {
  // Written in one go: the longest operands are "(-abs(vc[(255 + a0) & 255]).xyzw)", 33
  // characters, and a register of ten digits, 26.
  char local[48];
  char* const start = out.Reserve(48);
  char* const text = start != nullptr ? start : local;
  char* p = text;
  *p++ = '(';
  if (source.negate != 0) *p++ = '-';
  if (source.absolute != 0) {
    std::memcpy(p, "abs(", 4);
    p += 4;
  }
  if (source.constant != 0) {
    const uint32_t constant = source.index & 255;
    std::memcpy(p, translator.pixel != 0 ? "pc[" : "vc[", 3);
    p += 3;
    if (source.relative == 0) {
      if (translator.output != nullptr) MarkConstant(*translator.output, constant);
      p += WriteDecimal(p, constant);
      *p++ = ']';
    } else {
      // The renderer cannot know where a relative read lands, so every constant counts.
      if (translator.output != nullptr) MarkAllConstants(*translator.output);
      *p++ = '(';
      p += WriteDecimal(p, constant);
      std::memcpy(p, source.relative == 1 ? " + a0) & 255]" : " + aL) & 255]", 13);
      p += 13;
    }
  } else {
    p[0] = 'r';
    p[1] = '[';
    p += 2;
    p += WriteDecimal(p, source.index);
    *p++ = ']';
  }
  if (source.absolute != 0) *p++ = ')';
  p[0] = '.';
  p[1] = kComponents[source.swizzle[0] & 3];
  p[2] = kComponents[source.swizzle[1] & 3];
  p[3] = kComponents[source.swizzle[2] & 3];
  p[4] = kComponents[source.swizzle[3] & 3];
  p[5] = ')';
  p += 6;
  if (start != nullptr) {
    out.Commit(p);
  } else {
    out.Put(std::string_view(text, static_cast<size_t>(p - text)));
  }
}

std::string AluSourceExpr(ShaderTranslator& translator, const AluSource& source) {
  FixedText text;
  PutAluSource(text, translator, source);
  return std::string(text.View());
}

void PutMaskedAssign(TextWriter& out, std::string_view dest, std::string_view value,
                     uint32_t mask, bool fullAlu) {
  // The letters of each mask, in the order xyzw.
  static constexpr std::string_view kLetters[16] = {
      "", "x", "y", "xy", "z", "xz", "yz", "xyz", "w", "xw", "yw", "xyw", "zw", "xzw", "yzw", "xyzw"};
  mask &= 15;
  if (mask == 0) return;
  if (!fullAlu && (mask & (mask - 1)) != 0) {  // two components or more
    const std::string_view letters = kLetters[mask];
    PutAll(out, dest, ".", letters, " = ", value, ".", letters, "; ");
    return;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (((mask >> i) & 1) == 0) continue;
    PutAll(out, dest, ".", kComponents[i], " = ", value, ".", kComponents[i], "; ");
  }
}

std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask,
                         bool fullAlu) {
  std::string text;
  TextWriter out(text);
  PutMaskedAssign(out, dest, value, mask, fullAlu);
  out.Finish();
  return text;
}

std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask) {
  return MaskedAssign(dest, value, mask, FullAluEnabled());
}

std::string ScalarAssign(const std::string& expression) { return "s = " + expression + ";"; }

void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu) {
  EmitAlu(translator, alu, ProcessAluSwitches());
}

[[gnu::flatten]] void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu,
                             const AluSwitches& switches) {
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

  // All three sources are formatted, so a constant operand counts as read even when neither
  // operation uses it.
  FixedText sourceA, sourceB, sourceC;
  PutAluSource(sourceA, translator, alu.sources[kAluSourceA]);
  PutAluSource(sourceB, translator, alu.sources[kAluSourceB]);
  PutAluSource(sourceC, translator, alu.sources[kAluSourceC]);
  const std::string_view a = sourceA.View(), b = sourceB.View(), c = sourceC.View();

  OpenWriter body(translator.bodyOut, translator.body);
  TextWriter& line = body.Out();
  line.Blanks(4 * static_cast<size_t>(translator.indent));
  if (alu.predicated != 0) line.Put(alu.predicateCondition != 0 ? "if (p) " : "if (!p) ");
  line.Put("{ ");
  if (vectorNeeded) line.Put("float4 v = float4(0, 0, 0, 0); ");
  if (scalarNeeded) line.Put("float s = ps; ");

  if (vectorNeeded) {
    if (setPredicate) {
      const std::string_view test = SetPredicateTest(vectorOp);
      PutAll(line, "{ p = (", a, ".w == 0.0) && (", b, ".w ", test, "); bool c = (", a,
          ".x == 0.0) && (", b, ".x ", test, "); v = c ? 0.0 : (", a, ".x + 1.0).xxxx; } ");
    } else if (kill) {
      PutAll(line, "{ bool k = any(", a, " ", KillComparison(vectorOp), " ", b,
          "); v = float(k).xxxx; ");
      // pinfo.z bit 2: the renderer suppresses this draw's kills.
      if (translator.pixel != 0) line.Put("if (k && !(pinfo.z & 4u)) discard; ");
      line.Put("} ");
    } else {
      line.Put("v = ");
      alu_op_text::WriteVectorOp(line, vectorOp, a, b, c);
      line.Put("; ");
    }
    if (alu.vectorSaturate != 0) line.Put("v = saturate(v); ");
  }

  if (scalarNeeded) {
    alu_op_text::WriteScalarOp(line, translator, alu, switches.scalarConstantNegation, c);
    line.Put(' ');
  }

  // After both operations, so an operand relative to a0 in this instruction reads the old a0.
  if (maxa) PutAll(line, "a0 = clamp(int(floor((", a, ").w + 0.5)), -256, 255); ");
  if (alu.scalarSaturate != 0) line.Put("s = saturate(s); ");
  if (scalarNeeded) line.Put("ps = s; ");

  if (alu.exportData == 0) {
    FixedText vectorDest, scalarDest;
    PutRegister(vectorDest, alu.vectorDest);
    PutRegister(scalarDest, alu.scalarDest);
    PutMaskedAssign(line, vectorDest.View(), "v", vectorMask, switches.fullAlu);
    PutMaskedAssign(line, scalarDest.View(), "s.xxxx", scalarMask, switches.fullAlu);
  } else {
    FixedText dest;
    PutExportDestination(dest, translator, alu.vectorDest);
    if (!dest.Empty()) {
      // A component both halves export is written as 1; the zero-fill flag clears the rest.
      const uint32_t neither = alu.zeroFill != 0 ? ~(vectorMask | scalarMask) & 15 : 0;
      PutMaskedAssign(line, dest.View(), "v", vectorMask & ~scalarMask, switches.fullAlu);
      PutMaskedAssign(line, dest.View(), "s.xxxx", scalarMask & ~vectorMask, switches.fullAlu);
      PutMaskedAssign(line, dest.View(), "float4(1, 1, 1, 1)", vectorMask & scalarMask,
                      switches.fullAlu);
      PutMaskedAssign(line, dest.View(), "float4(0, 0, 0, 0)", neither, switches.fullAlu);
    }
  }
  line.Put("}\n");
}

}  // namespace quab2gpu

// The public names of the vector unit's expressions and the scalar unit's statements
// (alu_op_text.h), and the MOVRA_SC_NEG reading they depend on.
#include <cstdlib>

#include "translator/alu_emit.h"
#include "translator/alu_op_text.h"

namespace quab2gpu {

int ScalarConstantNegation() {
  static const int value = [] {
    const char* text = std::getenv("MOVRA_SC_NEG");
    return text != nullptr ? std::atoi(text) : 0;
  }();
  return value;
}

std::string EmitVectorOp(uint32_t opcode, const std::string& a, const std::string& b,
                         const std::string& c) {
  std::string text;
  TextWriter out(text);
  PutVectorOp(out, opcode, a, b, c);
  out.Finish();
  return text;
}

void PutVectorOp(TextWriter& out, uint32_t opcode, std::string_view a, std::string_view b,
                 std::string_view c) {
  alu_op_text::WriteVectorOp(out, opcode, a, b, c);
}

void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu) {
  EmitScalarOp(translator, out, alu, ScalarConstantNegation());
}

void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu,
                  int scalarConstantNegation) {
  out.clear();
  TextWriter writer(out);
  PutScalarOp(writer, translator, alu, scalarConstantNegation);
}

void PutScalarOp(TextWriter& out, ShaderTranslator& translator, const AluInstruction& alu,
                 int scalarConstantNegation) {
  // The operand is formatted for every opcode, so its constant counts as read even where it is
  // ignored.
  FixedText source;
  PutAluSource(source, translator, alu.sources[kAluSourceC]);
  PutScalarOp(out, translator, alu, scalarConstantNegation, source.View());
}

void PutScalarOp(TextWriter& out, ShaderTranslator& translator, const AluInstruction& alu,
                 int scalarConstantNegation, std::string_view sourceC) {
  alu_op_text::WriteScalarOp(out, translator, alu, scalarConstantNegation, sourceC);
}

}  // namespace quab2gpu

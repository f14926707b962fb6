// The ALU side of the translator: operand texts, constant references and assignments shared by
// the vector and scalar operations, the expressions of both units, and the switch readings
// they depend on. Free of Windows headers; any thread (one translator a call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "translator/shader_translator.h"
#include "translator/text_writer.h"

namespace quab2gpu {

// The process-wide switch readings of the ALU emitter; getenv once each, thread-safely.
// MOVRA_FULL_ALU: present at all, whatever its value. MOVRA_SC_NEG: atoi of its text, 0 unset.
bool FullAluEnabled();
int ScalarConstantNegation();

// What the emitters make of those switches; tests pass other values than the process's.
struct AluSwitches {
  bool fullAlu = false;             // no liveness, one assignment per component
  int scalarConstantNegation = 0;   // 1: only the constant negated, 2: only the register
};
AluSwitches ProcessAluSwitches();

// The text of one float-constant read ("vc[3]", "pc[(12 + aL) & 255]"); records the constants
// it can reach in translator.output (all 256 after a relative read). Only the low 8 bits of
// `index` count; `relative` 0 direct, 1 relative to a0, anything else relative to aL.
std::string ConstantReference(ShaderTranslator& translator, uint32_t index, uint32_t relative);

// One operand with its modifiers and its four swizzle letters, such as "(-abs(vc[3]).wwww)".
std::string AluSourceExpr(ShaderTranslator& translator, const AluSource& source);

// Stores the four-component `value` into `dest` under bits 0-3 of `mask`: several components
// in one assignment unless `fullAlu`; empty for no component, otherwise ends in a blank.
std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask,
                         bool fullAlu);
std::string MaskedAssign(const std::string& dest, const std::string& value, uint32_t mask);

// "s = " + expression + ";".
std::string ScalarAssign(const std::string& expression);

// The float4 expression of an ordinary vector operation over the three operand texts; the
// set-predicate and kill opcodes (20-27) and undefined opcodes give the zero vector.
std::string EmitVectorOp(uint32_t opcode, const std::string& a, const std::string& b,
                         const std::string& c);

// The statements of the scalar half (computing s, and for some opcodes p, a0 or a discard) into
// `out`, without a trailing blank. An undefined opcode replaces translator.error by
// "scalar op N" and gives "s = 0.0;".
void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu,
                  int scalarConstantNegation);
void EmitScalarOp(ShaderTranslator& translator, std::string& out, const AluInstruction& alu);

// EmitAlu with explicit switch values (the declaration in shader_translator.h uses the
// process's).
void EmitAlu(ShaderTranslator& translator, const AluInstruction& alu, const AluSwitches& switches);

// The emitters' own forms of the texts above, written into a line as it is built; the
// functions above return what these write.
void PutConstantReference(FixedText& out, ShaderTranslator& translator, uint32_t index,
                          uint32_t relative);
void PutAluSource(FixedText& out, ShaderTranslator& translator, const AluSource& source);
void PutMaskedAssign(TextWriter& out, std::string_view dest, std::string_view value,
                     uint32_t mask, bool fullAlu);
void PutVectorOp(TextWriter& out, uint32_t opcode, std::string_view a, std::string_view b,
                 std::string_view c);
void PutScalarOp(TextWriter& out, ShaderTranslator& translator, const AluInstruction& alu,
                 int scalarConstantNegation);
// The same with source C already formatted by PutAluSource (EmitAlu has it at hand).
void PutScalarOp(TextWriter& out, ShaderTranslator& translator, const AluInstruction& alu,
                 int scalarConstantNegation, std::string_view sourceC);

}  // namespace quab2gpu

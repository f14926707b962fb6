// Control-flow emission: exec clauses, loops, calls, returns and jumps written as straight code,
// as blocks guarded by a program counter (forward jumps only), or as those blocks inside a
// bounded dispatch loop with small loop and call stacks.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/environment.h"
#include "translator/program_analysis.h"
#include "translator/shader_translator.h"
#include "translator/text_writer.h"

namespace quab2gpu {
namespace {

// Writes a shader's control-flow program as source text in the simplest form that can express it.
// EmitControlFlow picks the form, declares the state it needs and walks the instructions in order,
// with FlowWriter writing each one and TranslateExec expanding exec clauses into fetches and ALU
// operations. In the block forms, each instruction is guarded by a test of cfpc and leaves the
// next index there. Only the general form has a surrounding loop, so only there may the text use
// continue. A non-empty translator.error ends the walk.
enum class Form { kStraight, kForward, kGeneral };

// This test and the one in ChooseForm depend on the numeric order of the kCf values: loop start
// comes first, and the conditional jump comes after return.
bool IsFlowKind(uint32_t kind) { return kind >= kCfLoopStart && kind <= kCfCondJump; }

Form ChooseForm(const std::vector<CfInstruction>& cf) {
  bool flow = false;
  for (CfInstruction instruction : cf) flow = flow || IsFlowKind(instruction.kind());
  if (!flow) return Form::kStraight;
  if (EnvironmentSet("MOVRA_NO_FORWARD_CF")) return Form::kGeneral;
  for (size_t i = 0; i < cf.size(); ++i) {
    uint32_t kind = cf[i].kind();
    if (kind >= kCfLoopStart && kind <= kCfReturn) return Form::kGeneral;
    // Forward blocks are tested once each in ascending order, so a jump to itself or to an earlier
    // index would never find its block again. Such a program needs the dispatch loop.
    if (kind == kCfCondJump && cf[i].target() <= i) return Form::kGeneral;
  }
  return Form::kForward;
}

// The instructions some path from instruction 0 reaches.
std::vector<bool> ReachableSet(const std::vector<CfInstruction>& cf) {
  std::vector<bool> reached(cf.size(), false);
  std::vector<uint32_t> pending = {0};
  while (!pending.empty()) {
    uint32_t index = pending.back();
    pending.pop_back();
    // Stops at targets past the end, at the step after the last instruction and at instructions
    // already seen. The last case is what ends the walk on loops, and an empty program leaves at
    // once.
    if (index >= cf.size() || reached[index]) continue;
    reached[index] = true;
    CfInstruction instruction = cf[index];
    uint32_t kind = instruction.kind();
    // A loop start can skip to its target when its count is 0, and a loop end can go back to its
    // target, so both count as branches as well as falling through.
    if (kind == kCfLoopStart || kind == kCfLoopEnd || kind == kCfCondCall || kind == kCfCondJump)
      pending.push_back(instruction.target());
    // A return needs no successor here, because the instruction it goes back to was already queued
    // as the fall-through of the call.
    bool ends = kind == kCfReturn || CfIsExecEnd(instruction) ||
                (kind == kCfCondJump && instruction.unconditional());
    if (!ends) pending.push_back(index + 1);
  }
  return reached;
}

DecimalText Decimal(uint32_t value) { return DecimalText{value}; }

// One line of the body from its pieces, indented as the translator stands.
template <typename... Pieces>
void Line(ShaderTranslator& translator, const Pieces&... pieces) {
  OpenWriter body(translator.bodyOut, translator.body);
  TextWriter& line = body.Out();
  line.Blanks(4 * static_cast<size_t>(translator.indent));
  PutAll(line, pieces...);
  line.Put('\n');
}

// The label of the instruction after `index`: the end of the program after an exec end.
void PutNextLabel(FixedText& out, uint32_t index, CfInstruction instruction) {
  // No later block matches this label, so the forward form skips what is left, and the dispatch
  // loop tests for it and ends. It already has its u suffix, while the plain index does not.
  if (CfIsExecEnd(instruction)) {
    out.Put("0xFFFFu");
  } else {
    out.Decimal(index + 1);
  }
}

class FlowWriter {
 public:
  FlowWriter(ShaderTranslator& translator, Form form)
      : translator_(translator), form_(form), vertex_(translator.pixel == 0) {}

  // Writes one instruction's statements (the block frame is the caller's).
  void Write(uint32_t index, CfInstruction instruction) {
    switch (instruction.kind()) {
      case kCfExec:
      case kCfExecEnd:
        TranslateExec(translator_, instruction);
        break;
      case kCfCondExecPred:
      case kCfCondExecPredEnd:
        Line(translator_, instruction.condition() != 0 ? "if (p) {" : "if (!p) {");
        Nested(instruction);
        break;
      case kCfCondExec:
      case kCfCondExecEnd:
      case kCfCondExecPredClean:
      case kCfCondExecPredCleanEnd:
        Line(translator_, "if (", BoolComparison(instruction).View(), ") {");
        Nested(instruction);
        break;
      case kCfLoopStart:
        LoopStart(instruction);
        break;
      case kCfLoopEnd:
        LoopEnd(instruction);
        break;
      case kCfCondCall:
        // The depth test keeps callRet within its four entries; a call nested deeper is not taken
        // and runs on to the next instruction. A call at 5 to target 12 stores 6 and sets cfpc to
        // 12, and continue skips the block's closing assignment, which would overwrite it.
        Line(translator_, "if ((", Condition(instruction).View(),
             ") && callDepth < 4) { callRet[callDepth++] = ", Decimal(index + 1),
             "u; cfpc = ", Decimal(instruction.target()), "u; continue; }");
        break;
      case kCfReturn:
        Line(translator_, "if (callDepth > 0) { cfpc = callRet[--callDepth]; continue; }");
        break;
      case kCfCondJump: {
        FixedText next;
        PutNextLabel(next, index, instruction);
        Line(translator_, "cfpc = (", Condition(instruction).View(), ") ? ",
             Decimal(instruction.target()), "u : ", next.View(), "u;");
        // The forward form has no loop to continue, and needs none: the target's test comes later
        // in the same pass.
        if (form_ == Form::kGeneral) Line(translator_, "continue;");
        break;
      }
      default:  // nop, alloc, vfetch_end
        break;
    }
  }

 private:
  // The clause of a conditional exec one level in, and its closing brace.
  void Nested(CfInstruction instruction) {
    ++translator_.indent;
    TranslateExec(translator_, instruction);
    --translator_.indent;
    // After an error the brace is left out, since EmitControlFlow gives up on the body right after
    // this instruction.
    if (translator_.error.empty()) Line(translator_, "}");
  }

  FixedText BoolComparison(CfInstruction instruction) const {
    FixedText text;
    PutAll(text, "BoolConstant(", vertex_ ? "vb" : "pb", ", ", Decimal(instruction.boolConstant()),
           ") == ", instruction.condition() != 0 ? "true" : "false");
    return text;
  }

  static std::string_view Predicate(CfInstruction instruction) {
    return instruction.condition() != 0 ? "p" : "!p";
  }

  // ccall and cjmp.
  FixedText Condition(CfInstruction instruction) const {
    // An unconditional flag wins over the predicate, and the predicate wins over the bool
    // constant.
    if (!instruction.unconditional() && !instruction.predicated())
      return BoolComparison(instruction);
    FixedText text;
    text.Put(instruction.unconditional() ? "true" : Predicate(instruction));
    return text;
  }

  FixedText LoopConstant(CfInstruction instruction) const {
    const uint32_t i = instruction.loopConstant();
    FixedText text;
    // Four loop constants share one array element, so constant 6 is read as [1][2].
    PutAll(text, vertex_ ? "vl" : "pl", "[", Decimal(i / 4), "][", Decimal(i % 4), "]");
    return text;
  }

  // One line each: the pieces join without separators, so the blanks that open the later
  // pieces stay inside the line.
  void LoopStart(CfInstruction instruction) {
    // Bits 0 to 7 of the constant are the count and bits 8 to 15 the first aL. The old aL must be
    // saved before it is replaced. A count of 0 undoes the push, restores aL and jumps to the
    // target. The min calls keep the index within the four entries when loops nest deeper.
    Line(translator_, "{ uint lk = ", LoopConstant(instruction).View(),
         "; uint d = min(loopDepth, 3u); loopSaved[d] = aL; loopCount[d] = lk & 0xFFu;",
         instruction.keepLoopIndex() ? "" : "  aL = int((lk >> 8) & 0xFFu);",
         "  loopDepth = min(loopDepth + 1, 4u);",
         "  if ((lk & 0xFFu) == 0) { loopDepth--; aL = loopSaved[min(loopDepth, 3u)]; cfpc = ",
         Decimal(instruction.target()), "u; continue; } }");
  }

  void LoopEnd(CfInstruction instruction) {
    // Despite its name, stay holds the condition that leaves the loop early; "false" leaves the
    // decision to the count alone.
    const std::string_view stay = instruction.predicatedBreak() ? Predicate(instruction) : "false";
    // Shifting left by 8 and then right by 24 as a signed int takes the step from bits 16 to 23
    // with its sign. The constant 0x00FF0A03 has count 3, start 10 and step -1, so aL runs 10, 9,
    // 8.
    Line(translator_,
         "{ uint d = loopDepth > 0 ? min(loopDepth, 4u) - 1u : 0u; loopCount[d]--; aL += int(",
         LoopConstant(instruction).View(), " << 8) >> 24;", "  if (loopCount[d] != 0 && !(", stay,
         ")) { cfpc = ", Decimal(instruction.target()), "u; continue; }",
         "  loopDepth = d; aL = loopSaved[d]; }");
  }

  ShaderTranslator& translator_;
  Form form_;
  bool vertex_;
};

}  // namespace

[[gnu::flatten]] void TranslateExec(ShaderTranslator& translator, CfInstruction instruction) {
  const UcodeProgram& program = *translator.program;
  for (uint32_t i = 0; i < instruction.execCount(); ++i) {
    // Exec addresses count instructions of three words each, so instruction 5 begins at word 15.
    size_t first = 3 * (static_cast<size_t>(instruction.execAddress()) + i);
    if (program.words.size() < first + 3) {
      translator.error = "instruction out of range";
      return;
    }
    const uint32_t* words = program.words.data() + first;
    // Looked up again for each instruction, so a walk marked lost gets no further updates, even
    // within the same clause.
    VertexReachWalk* const reach =
        translator.reach != nullptr && !translator.reach->lost ? translator.reach : nullptr;
    if (instruction.execIsFetch(i)) {
      FetchInstruction fetch;
      DecodeFetchInstruction(fetch, words);
      // When only collecting, opcode 0, the vertex fetch, is the one kind passed on, and ALU
      // instructions are not even decoded.
      if (!translator.collectOnly || fetch.opcode == 0) EmitFetch(translator, fetch);
      if (reach != nullptr) reach->Fetch(fetch);
    } else if (!translator.collectOnly) {
      AluInstruction alu;
      DecodeAluInstruction(alu, words);
      EmitAlu(translator, alu);
      // Only plain exec clauses run unconditionally.
      const bool certain =
          instruction.kind() == kCfExec || instruction.kind() == kCfExecEnd;
      if (reach != nullptr && !reach->Alu(alu, words, certain)) reach->lost = true;
    }
  }
}

void EmitControlFlow(ShaderTranslator& translator) {
  // One writer for the whole body; it is finished before the body is read, on every return.
  struct BodyScope {
    // Lends the writer to the translator, so that lines from here and from the fetch emitter go
    // into one buffer in order.
    explicit BodyScope(ShaderTranslator& t) : translator(t), out(t.body) { t.bodyOut = &out; }
    ~BodyScope() {
      translator.bodyOut = nullptr;
      out.Finish();
    }
    ShaderTranslator& translator;
    TextWriter out;
  } scope(translator);
  const std::vector<CfInstruction>& cf = translator.program->cf;
  const Form form = ChooseForm(cf);
  const bool blocks = form != Form::kStraight;

  if (blocks) Line(translator, "uint cfpc = 0;");
  if (form == Form::kGeneral) {
    bool loops = false;
    for (CfInstruction instruction : cf) loops = loops || instruction.kind() == kCfLoopStart;
    Line(translator,
         "uint loopCount[4] = { 0, 0, 0, 0 }; int loopSaved[4] = { 0, 0, 0, 0 }; "
         "uint loopDepth = 0;");
    Line(translator, "uint callRet[4] = { 0, 0, 0, 0 }; uint callDepth = 0;");
    // The limit makes the emitted loop end even if cfpc never reaches the end label. Blocks stand
    // in ascending order, so a run of consecutive instructions takes a single pass; passes are
    // used up by jumps, calls, returns and loop repeats.
    Line(translator, "[loop] for (uint guard = 0; guard < ", loops ? "65536" : "1024",
         "u && cfpc != 0xFFFFu; guard++)");
    Line(translator, "{");
    ++translator.indent;
  }

  bool everyInstruction = !blocks || EnvironmentSet("MOVRA_NO_REACHABLE_CF");
  std::vector<bool> reached = everyInstruction ? std::vector<bool>(cf.size(), true)
                                               : ReachableSet(cf);

  FlowWriter writer(translator, form);
  for (uint32_t index = 0; index < cf.size(); ++index) {
    if (!reached[index]) continue;
    CfInstruction instruction = cf[index];
    if (blocks) {
      Line(translator, "if (cfpc == ", Decimal(index), "u)");
      Line(translator, "{");
      ++translator.indent;
    }
    writer.Write(index, instruction);
    // Blocks may still be open at this point, so the body is not usable when error is set.
    if (!translator.error.empty()) return;
    if (blocks) {
      // A jump has already stored its own choice in cfpc, and writing the next index here would
      // undo it.
      if (instruction.kind() != kCfCondJump) {
        // The end label carries its own suffix.
        FixedText next;
        PutNextLabel(next, index, instruction);
        Line(translator, "cfpc = ", next.View(), CfIsExecEnd(instruction) ? ";" : "u;");
      }
      --translator.indent;
      Line(translator, "}");
    }
    if (CfIsExecEnd(instruction)) {
      // The walk of the straight form ends at the first exec end; the block forms go on to
      // every reachable instruction unless every instruction counts as reachable.
      if (!blocks) break;
      if (EnvironmentSet("MOVRA_NO_REACHABLE_CF")) break;
    }
  }

  if (form == Form::kGeneral) {
    --translator.indent;
    Line(translator, "}");
  }
}

}  // namespace quab2gpu

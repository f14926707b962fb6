/*
 * Checks the HLSL text that EmitControlFlow produces for small control-flow programs, partly as
 * exact strings and partly by behaviour. The tests build a UcodeProgram, pass it through Emit and
 * look at the body and the error that come back. BodyRunner interprets such a body, so that
 * differently shaped texts for one program can be compared by the clause lines they would run.
 * Three shapes occur: plain statements, numbered blocks guarded by cfpc, and the same blocks
 * inside a bounded loop. Two switches influence the shape and must be in place before Emit is
 * called.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/scoped_switch.h"
#include "support/text_lines.h"
#include "support/ucode_assembler.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::ScopedSwitch;

// Set, it makes a program with nothing but forward jumps use the dispatch loop instead of guarded
// blocks in sequence. A program without any flow keeps the straight form either way.
constexpr const char* kNoForward = "MOVRA_NO_FORWARD_CF";
// Set, it turns off the pruning of blocks that no path reaches; the emitter then writes the
// instructions in order up to the first exec end.
constexpr const char* kNoReachable = "MOVRA_NO_REACHABLE_CF";

// The body EmitControlFlow writes for `cf` (clauses are empty unless the test adds words).
struct Emitted {
  std::string body;
  // Empty when the emission succeeded, which is also what lets Emit check the indent.
  std::string error;
  TranslatedShader output;
};

// Calls EmitControlFlow directly, so the body is seen before TranslateShader does anything further
// with it. The translator just points at `program` and at `emitted.output`, and both outlive it
// within this call.
Emitted Emit(const UcodeProgram& program) {
  Emitted emitted;
  ShaderTranslator translator;
  translator.program = &program;
  // The stage shows in the names of the constant arrays: type 0 gives vb and vl, type 1 gives pb
  // and pl.
  translator.pixel = program.type;
  translator.output = &emitted.output;
  EmitControlFlow(translator);
  emitted.body = translator.body;
  emitted.error = translator.error;
  // A refused program can stop inside an open block, where the indent is still deeper, so the
  // level is compared after a success alone. Level 1 is the four blanks in front of the outermost
  // statements.
  if (translator.error.empty()) {
    EXPECT_EQ(translator.indent, 1u) << "indent not restored";
  }
  return emitted;
}

// Wraps a list written by hand as a program that has no instruction words. The position in `cf` is
// the number that jump targets, loop targets and cfpc refer to. endFound is set here because no
// parser has gone over the list.
UcodeProgram ControlFlow(std::vector<CfInstruction> cf, uint8_t type = 0) {
  UcodeProgram program;
  program.type = type;
  program.cf = std::move(cf);
  program.endFound = true;
  return program;
}

// An exec with no instructions, so that nothing but its control-flow text can appear. `condition`
// is the value the test asks for: 1 gives `== true` or `p`, 0 gives `== false` or `!p`.
CfInstruction EmptyExec(uint32_t kind = kCfExec, uint32_t boolConstant = 0,
                        uint32_t condition = 0) {
  return Exec({.kind = kind, .boolConstant = boolConstant, .condition = condition});
}

using movratest::Lines;

// The size test has to come first: for a text shorter than `end` the subtraction would wrap around
// and compare would throw.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Compares whole lines after dropping their leading blanks, so a text that is just part of a
// longer line does not count. Blank lines are skipped before substr, which would throw on npos.
bool Has(const std::string& body, const std::string& line) {
  for (const std::string& l : Lines(body))
    if (l.find_first_not_of(' ') != std::string::npos && l.substr(l.find_first_not_of(' ')) == line)
      return true;
  return false;
}

// Not even the declaration of cfpc is written when there is nothing to run.
TEST(ControlFlow, ProgramWithoutInstructionsHasAnEmptyBody) {
  Emitted emitted = Emit(ControlFlow({}));
  EXPECT_EQ(emitted.body, "");
  EXPECT_EQ(emitted.error, "");
}

// The first exec is unconditional and empty and leaves no text, so the body starts with the
// second. If the walk went on past that one, an `if (!p) {` block would follow.
TEST(ControlFlow, StraightFormEndsAtTheFirstExecEnd) {
  // The conditional end stops the walk just as an unconditional one would.
  Emitted emitted = Emit(ControlFlow({EmptyExec(), EmptyExec(kCfCondExecEnd, 5, 1),
                                      EmptyExec(kCfCondExecPredEnd, 0, 0)},
                                     1));
  EXPECT_EQ(emitted.body,
            "    if (BoolConstant(pb, 5) == true) {\n"
            "    }\n");
}

// Fixes the whole text for a jump from 0 over 1 to 2. With bool 7 true, cfpc goes 0, 2, 0xFFFF and
// block 1 is passed over; with it false, cfpc goes 0, 1, 2, 0xFFFF. One pass is enough because the
// blocks stand in ascending order and the target lies further down.
TEST(ControlFlow, ForwardFormGuardsNumberedBlocks) {
  Emitted emitted = Emit(ControlFlow({Flow({.kind = kCfCondJump, .target = 2, .boolConstant = 7,
                                            .condition = 1}),
                                      EmptyExec(), EmptyExec(kCfExecEnd)}));
  EXPECT_EQ(emitted.body,
            "    uint cfpc = 0;\n"
            "    if (cfpc == 0u)\n"
            "    {\n"
            "        cfpc = (BoolConstant(vb, 7) == true) ? 2u : 1u;\n"
            "    }\n"
            "    if (cfpc == 1u)\n"
            "    {\n"
            "        cfpc = 2u;\n"
            "    }\n"
            "    if (cfpc == 2u)\n"
            "    {\n"
            "        cfpc = 0xFFFFu;\n"
            "    }\n");
}

// Loop constant 11 is read as vl[2][3], since 11 = 2 * 4 + 3. Its low byte is the count, the next
// byte the first aL, and the third byte the step, which the shifts by 8 and 24 sign-extend. A zero
// count leaves for instruction 3 at once; otherwise loop_end goes back to 1 until the count is
// used up.
TEST(ControlFlow, GeneralFormRunsTheBlocksInABoundedDispatchLoop) {
  Emitted emitted = Emit(ControlFlow({LoopStart(3, 11), EmptyExec(), LoopEnd(1, 11),
                                      EmptyExec(kCfExecEnd)}));
  // The arrays have four slots while loopDepth may reach 4, so the indices are clamped: loop_start
  // uses at most slot 3, and loop_end at depth 4 uses min(4, 4) - 1 = 3.
  EXPECT_EQ(
      emitted.body,
      "    uint cfpc = 0;\n"
      "    uint loopCount[4] = { 0, 0, 0, 0 }; int loopSaved[4] = { 0, 0, 0, 0 }; uint loopDepth = 0;\n"
      "    uint callRet[4] = { 0, 0, 0, 0 }; uint callDepth = 0;\n"
      "    [loop] for (uint guard = 0; guard < 65536u && cfpc != 0xFFFFu; guard++)\n"
      "    {\n"
      "        if (cfpc == 0u)\n"
      "        {\n"
      "            { uint lk = vl[2][3]; uint d = min(loopDepth, 3u); loopSaved[d] = aL; loopCount[d] = lk & 0xFFu;"
      "  aL = int((lk >> 8) & 0xFFu);  loopDepth = min(loopDepth + 1, 4u);"
      "  if ((lk & 0xFFu) == 0) { loopDepth--; aL = loopSaved[min(loopDepth, 3u)]; cfpc = 3u; continue; } }\n"
      "            cfpc = 1u;\n"
      "        }\n"
      "        if (cfpc == 1u)\n"
      "        {\n"
      "            cfpc = 2u;\n"
      "        }\n"
      "        if (cfpc == 2u)\n"
      "        {\n"
      "            { uint d = loopDepth > 0 ? min(loopDepth, 4u) - 1u : 0u; loopCount[d]--; aL += int(vl[2][3] << 8) >> 24;"
      "  if (loopCount[d] != 0 && !(false)) { cfpc = 1u; continue; }"
      "  loopDepth = d; aL = loopSaved[d]; }\n"
      "            cfpc = 3u;\n"
      "        }\n"
      "        if (cfpc == 3u)\n"
      "        {\n"
      "            cfpc = 0xFFFFu;\n"
      "        }\n"
      "    }\n");
}

// A jump stays in the forward form when its target lies after the jump itself, so a jump to its
// own index needs the dispatch loop, as calls, returns and loops do. The choice looks at the whole
// list: a loop standing behind the first exec end still gives the general form with its larger
// limit.
TEST(ControlFlow, FormChoice) {
  struct Case {
    const char* name;
    std::vector<CfInstruction> cf;
    bool noForward;
    const char* form;  // "straight", "forward" or "general"
    // The limit expected in the dispatch loop, 65536u with a loop instruction and 1024u without;
    // null for the forms that have no dispatch loop.
    const char* guard;
  } cases[] = {
      {"execs only", {EmptyExec(), Nop(), Alloc(kAllocPosition, 1), EmptyExec(kCfExecEnd)}, false,
       "straight", nullptr},
      {"forward jump", {Cjmp(2), EmptyExec(), EmptyExec(kCfExecEnd)}, false, "forward", nullptr},
      {"forward jump, forward form off", {Cjmp(2), EmptyExec(), EmptyExec(kCfExecEnd)}, true,
       "general", "1024u"},
      {"jump to itself", {EmptyExec(), Cjmp(1), EmptyExec(kCfExecEnd)}, false, "general", "1024u"},
      {"backward jump", {EmptyExec(), Cjmp(0), EmptyExec(kCfExecEnd)}, false, "general", "1024u"},
      {"call", {Ccall(2), EmptyExec(kCfExecEnd), Ret()}, false, "general", "1024u"},
      {"return alone", {Ret(), EmptyExec(kCfExecEnd)}, false, "general", "1024u"},
      {"loop only after the end",
       {EmptyExec(kCfExecEnd), LoopStart(3, 0), LoopEnd(2, 0), EmptyExec(kCfExecEnd)}, false,
       "general", "65536u"},
      {"no flow, forward form off", {EmptyExec(kCfExecEnd)}, true, "straight", nullptr},
  };
  for (const Case& c : cases) {
    ScopedSwitch noForward(kNoForward, c.noForward ? "1" : nullptr);
    Emitted emitted = Emit(ControlFlow(c.cf));
    // The loop is looked for first, because the general form declares cfpc too and would otherwise
    // be taken for the forward one.
    std::string form = emitted.body.find("[loop] for") != std::string::npos ? "general"
                       : emitted.body.find("uint cfpc = 0;") != std::string::npos ? "forward"
                                                                                 : "straight";
    EXPECT_EQ(form, c.form) << c.name;
    if (c.guard != nullptr) {
      EXPECT_NE(emitted.body.find(std::string("guard < ") + c.guard), std::string::npos) << c.name;
    }
    // HLSL accepts `continue` just inside a loop, and the forward form has none around its blocks.
    if (form == "forward") {
      EXPECT_EQ(emitted.body.find("continue"), std::string::npos) << c.name;
    }
  }
}

// Loop constants are addressed four to a vector: 31 is pl[7][3], 13 is pl[3][1] and 4 is vl[1][0],
// while bool constants keep their plain index. A call pushes 2u, the number after its own. The
// cexec_pred_clean kind tests a bool constant, unlike cexec_pred and cexece_pred, which test p.
TEST(ControlFlow, StatementsByKind) {
  struct Case {
    const char* name;
    CfInstruction instruction;
    uint8_t type;
    std::vector<std::string> lines;  // each must appear, trimmed of its indent
  } cases[] = {
      {"cexec_pred true", EmptyExec(kCfCondExecPred, 0, 1), 0, {"if (p) {"}},
      {"cexece_pred false", EmptyExec(kCfCondExecPredEnd, 0, 0), 0, {"if (!p) {"}},
      {"cexec vertex", EmptyExec(kCfCondExec, 255, 0), 0, {"if (BoolConstant(vb, 255) == false) {"}},
      {"cexec_pred_clean pixel", EmptyExec(kCfCondExecPredClean, 4, 1), 1,
       {"if (BoolConstant(pb, 4) == true) {"}},
      // Each loop instruction is one line: its pieces join without separators.
      {"loop_start keeping aL", Flow({.kind = kCfLoopStart, .target = 9, .unconditional = true,
                                      .loopConstant = 31}),
       1,
       {"{ uint lk = pl[7][3]; uint d = min(loopDepth, 3u); loopSaved[d] = aL; loopCount[d] = lk & 0xFFu;"
        "  loopDepth = min(loopDepth + 1, 4u);"
        "  if ((lk & 0xFFu) == 0) { loopDepth--; aL = loopSaved[min(loopDepth, 3u)]; cfpc = 9u; continue; } }"}},
      {"loop_start loading aL", Flow({.kind = kCfLoopStart, .target = 0, .loopConstant = 0}), 0,
       {"{ uint lk = vl[0][0]; uint d = min(loopDepth, 3u); loopSaved[d] = aL; loopCount[d] = lk & 0xFFu;"
        "  aL = int((lk >> 8) & 0xFFu);  loopDepth = min(loopDepth + 1, 4u);"
        "  if ((lk & 0xFFu) == 0) { loopDepth--; aL = loopSaved[min(loopDepth, 3u)]; cfpc = 0u; continue; } }"}},
      {"loop_end with predicated break",
       Flow({.kind = kCfLoopEnd, .target = 0, .condition = 0, .loopConstant = 4,
             .predicatedBreak = true}),
       0,
       {"{ uint d = loopDepth > 0 ? min(loopDepth, 4u) - 1u : 0u; loopCount[d]--; aL += int(vl[1][0] << 8) >> 24;"
        "  if (loopCount[d] != 0 && !(!p)) { cfpc = 0u; continue; }"
        "  loopDepth = d; aL = loopSaved[d]; }"}},
      {"loop_end breaking on p",
       Flow({.kind = kCfLoopEnd, .target = 5, .condition = 1, .loopConstant = 13,
             .predicatedBreak = true}),
       1,
       {"{ uint d = loopDepth > 0 ? min(loopDepth, 4u) - 1u : 0u; loopCount[d]--; aL += int(pl[3][1] << 8) >> 24;"
        "  if (loopCount[d] != 0 && !(p)) { cfpc = 5u; continue; }"
        "  loopDepth = d; aL = loopSaved[d]; }"}},
      {"loop_end without a break", Flow({.kind = kCfLoopEnd, .target = 2, .condition = 1,
                                         .loopConstant = 1}),
       1,
       {"{ uint d = loopDepth > 0 ? min(loopDepth, 4u) - 1u : 0u; loopCount[d]--; aL += int(pl[0][1] << 8) >> 24;"
        "  if (loopCount[d] != 0 && !(false)) { cfpc = 2u; continue; }"
        "  loopDepth = d; aL = loopSaved[d]; }"}},
      {"ccall unconditional", Ccall(6, true), 0,
       {"if ((true) && callDepth < 4) { callRet[callDepth++] = 2u; cfpc = 6u; continue; }"}},
      {"ccall on the predicate", Flow({.kind = kCfCondCall, .target = 6, .predicated = true,
                                       .condition = 1}),
       0, {"if ((p) && callDepth < 4) { callRet[callDepth++] = 2u; cfpc = 6u; continue; }"}},
      {"ccall on a bool", Flow({.kind = kCfCondCall, .target = 6, .boolConstant = 12,
                                .condition = 0}),
       1,
       {"if ((BoolConstant(pb, 12) == false) && callDepth < 4) { callRet[callDepth++] = 2u; cfpc = 6u; continue; }"}},
      {"ret", Ret(), 0, {"if (callDepth > 0) { cfpc = callRet[--callDepth]; continue; }"}},
      {"cjmp on the predicate", Flow({.kind = kCfCondJump, .target = 0, .predicated = true,
                                      .condition = 0}),
       0, {"cfpc = (!p) ? 0u : 2u;", "continue;"}},
  };
  for (const Case& c : cases) {
    // Instruction 1 between a leading exec and a trailing end, in the general form so every
    // kind is written; the loop and call targets need not make sense for the text.
    ScopedSwitch noForward(kNoForward, "1");
    // Keeps the rows independent of which blocks the emitter would find reachable from such
    // made-up targets.
    ScopedSwitch everything(kNoReachable, "1");
    Emitted emitted = Emit(ControlFlow({EmptyExec(), c.instruction, Cjmp(3),
                                        EmptyExec(kCfExecEnd)},
                                       c.type));
    EXPECT_EQ(emitted.error, "") << c.name;
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(emitted.body, line)) << c.name << ": " << line;
  }
  // The keep-aL bit alone leaves aL alone at the loop's start.
  ScopedSwitch noForward(kNoForward, "1");
  // The text searched for belongs to loading aL from the constant. The restore on a zero count
  // starts with `aL = loopSaved` and does not match, so it may stay in the line.
  std::string keep = Emit(ControlFlow({Flow({.kind = kCfLoopStart, .target = 1,
                                             .unconditional = true}),
                                       EmptyExec(kCfExecEnd)}))
                         .body;
  EXPECT_EQ(keep.find("aL = int("), std::string::npos);
}

// Reachability starts at instruction 0 and follows both the fall-through and the target of a
// conditional jump, but just the target of an unconditional one. A plain exec end leads nowhere.
TEST(ControlFlow, ReachabilityDecidesWhichBlocksAreWritten) {
  // An unconditional jump over instruction 1 to the end at 2; nothing reaches 3 and 4.
  std::vector<CfInstruction> cf = {Cjmp(2, true), EmptyExec(), EmptyExec(kCfExecEnd),
                                   EmptyExec(), EmptyExec(kCfExecEnd)};
  std::string body = Emit(ControlFlow(cf)).body;
  EXPECT_TRUE(Has(body, "if (cfpc == 0u)"));
  EXPECT_FALSE(Has(body, "if (cfpc == 1u)"));
  EXPECT_TRUE(Has(body, "if (cfpc == 2u)"));
  EXPECT_FALSE(Has(body, "if (cfpc == 3u)"));
  // The second arm still names block 1, which is not written; the constant condition means it is
  // not chosen.
  EXPECT_TRUE(Has(body, "cfpc = (true) ? 2u : 1u;"));

  // A conditional jump past the first end makes the instructions after it reachable.
  cf[0] = Cjmp(3);
  // Now 0 leads to 1 and to 3, 1 leads to 2, and 3 leads to 4, so the end at 2 no longer cuts the
  // text short.
  body = Emit(ControlFlow(cf)).body;
  for (int index : {0, 1, 2, 3, 4})
    EXPECT_TRUE(Has(body, "if (cfpc == " + std::to_string(index) + "u)")) << index;

  // With every instruction counted as reachable the walk ends at the first end.
  ScopedSwitch everything(kNoReachable, "1");
  // Back to the jump that passes over 1; with pruning off, block 1 is written all the same.
  cf[0] = Cjmp(2, true);
  body = Emit(ControlFlow(cf)).body;
  for (int index : {0, 1, 2})
    EXPECT_TRUE(Has(body, "if (cfpc == " + std::to_string(index) + "u)")) << index;
  EXPECT_FALSE(Has(body, "if (cfpc == 3u)"));
}

// Six words hold two instructions of three words each, while the clause starts at address 40, so
// its first instruction already lies outside. The jump makes the emitter number its blocks, which
// shows how far it got.
TEST(ControlFlow, ClausePastTheProgramStopsTheTranslation) {
  UcodeProgram program = ControlFlow({EmptyExec(), Cjmp(2),
                                      Exec({.kind = kCfExec, .address = 40, .count = 1}),
                                      EmptyExec(kCfExecEnd)});
  program.words.assign(6, 0);
  Emitted emitted = Emit(program);
  EXPECT_EQ(emitted.error, "instruction out of range");
  // The block of the bad clause is open and nothing follows it.
  EXPECT_TRUE(EndsWith(emitted.body, "if (cfpc == 2u)\n    {\n"));

  // The full translation hands on the same error and returns no HLSL at all instead of the
  // half-written body.
  TranslatedShader shader = TranslateShader(program);
  EXPECT_FALSE(shader.ok);
  EXPECT_EQ(shader.error, "instruction out of range");
  EXPECT_TRUE(shader.hlsl.empty());
}

// Runs the control-flow statements of a body the way the shader would, for loop-free programs:
// the numbered blocks, the dispatch loop, jumps and the exec conditions. Every other line (the
// clauses' instructions) is recorded in the order it would run.
class BodyRunner {
 public:
  // Drops indentation and blank lines, so the other methods may call front() and back() on a
  // stored line without testing for an empty one.
  BodyRunner(const std::string& body, std::map<uint32_t, bool> bools, bool p)
      : bools_(std::move(bools)), p_(p) {
    for (const std::string& line : Lines(body)) {
      size_t first = line.find_first_not_of(' ');
      if (first != std::string::npos) lines_.push_back(line.substr(first));
    }
  }

  // Meant for one call per object: cfpc_ and trace_ are not reset, so a second run would start
  // from the last cfpc_ and add to the old trace.
  std::vector<std::string> Run() {
    Block(0, lines_.size());
    return trace_;
  }

 private:
  // kContinue passes up through nested Block calls until the dispatch loop takes it; kNext means
  // the range ran to its end. Within the class this name hides the Flow helper that builds
  // instructions.
  enum class Flow { kNext, kContinue };

  // The line after the one that opens a block at `open` (a line ending in '{'), and the index of
  // the line that closes it.
  size_t Close(size_t open) const {
    int depth = 0;
    for (size_t i = open; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      // A bare `{`, or a line that ends in `{` without starting with one, opens a block. A clause
      // statement such as `{ float4 t = ...; }` closes itself on its own line and leaves the depth
      // unchanged.
      if (line == "{" || (line.back() == '{' && line.front() != '{')) ++depth;
      if (line == "}" && --depth == 0) return i;
    }
    ADD_FAILURE() << "unclosed block at line " << open;
    return lines_.size();
  }

  // Evaluates the text between the parentheses. For `BoolConstant(vb, 2) == true` sscanf stores 2
  // and "true"; the stage letter is matched but not stored, so two conversions are the full count.
  // A constant that is not in bools_ reads as false.
  bool Condition(std::string c) const {
    if (c == "true") return true;
    if (c == "p") return p_;
    if (c == "!p") return !p_;
    uint32_t index = 0;
    char value[8] = {};
    if (std::sscanf(c.c_str(), "BoolConstant(%*[vp]b, %u) == %7s", &index, value) == 2) {
      auto it = bools_.find(index);
      bool b = it != bools_.end() && it->second;
      return b == (std::string(value) == "true");
    }
    ADD_FAILURE() << "unknown condition " << c;
    return false;
  }

  // Runs the lines from `begin` up to but not including `end`, calling itself for nested blocks
  // and stepping `i` to a block's closing line afterwards.
  Flow Block(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& line = lines_[i];
      unsigned target = 0, next = 0, value = 0;
      if (line.rfind("[loop] for (uint guard = 0; guard < ", 0) == 0) {
        unsigned limit = 0;
        std::sscanf(line.c_str(), "[loop] for (uint guard = 0; guard < %uu", &limit);
        size_t close = Close(i + 1);
        // The result of Block is dropped because a `continue` and reaching the end both lead to
        // the next pass.
        for (unsigned guard = 0; guard < limit && cfpc_ != 0xFFFF; ++guard) Block(i + 2, close);
        i = close;
      } else if (std::sscanf(line.c_str(), "if (cfpc == %uu)", &value) == 1) {
        size_t close = Close(i + 1);
        // cfpc_ is compared when the walk arrives here, so a block that has just set the next
        // number lets the following block run in the same pass. The body starts at i + 2 because
        // the brace has a line of its own.
        if (cfpc_ == value && Block(i + 2, close) == Flow::kContinue) return Flow::kContinue;
        i = close;
      } else if (line.rfind("if (", 0) == 0 && line.size() > 3 &&
                 line.compare(line.size() - 3, 3, ") {") == 0) {
        // Here the brace ends the `if` line, so the body starts at i + 1. `if (` takes four
        // characters and `) {` three: the nine of `if (!p) {` leave the two of `!p`.
        size_t close = Close(i);
        if (Condition(line.substr(4, line.size() - 7)) &&
            Block(i + 1, close) == Flow::kContinue)
          return Flow::kContinue;
        i = close;
      } else if (line.rfind("cfpc = (", 0) == 0 && line.find(") ? ") != std::string::npos &&
                 std::sscanf(line.c_str() + line.rfind(") ? "), ") ? %uu : %uu;", &target,
                             &next) == 2) {
        // The last `) ? ` is the separator, so the parentheses of BoolConstant remain part of the
        // condition; 8 is the length of `cfpc = (`.
        size_t close = line.rfind(") ? ");
        cfpc_ = Condition(line.substr(8, close - 8)) ? target : next;
      } else if (line == "cfpc = 0xFFFFu;") {
        // Tested before the numeric pattern: sscanf would read just the 0 of 0xFFFFu, still report
        // one conversion, and so send the run back to block 0.
        cfpc_ = 0xFFFF;
      } else if (std::sscanf(line.c_str(), "cfpc = %uu;", &value) == 1) {
        cfpc_ = value;
      } else if (line == "continue;") {
        return Flow::kContinue;
      } else if (line.rfind("uint ", 0) == 0) {
        // The dispatch variables start at 0.
      } else {
        // Loop and call statements would end up here as well, as plain trace lines, which is why
        // the programs given to this class must have neither.
        trace_.push_back(line);
      }
    }
    return Flow::kNext;
  }

  std::vector<std::string> lines_;
  std::map<uint32_t, bool> bools_;
  // Fixed for the whole run; clause lines are recorded and not executed, so none of them can
  // change it.
  bool p_;
  uint32_t cfpc_ = 0;
  std::vector<std::string> trace_;
};

// Adds a constant to register 1. A different constant in each clause makes the clauses
// distinguishable in the trace.
ClauseInstruction Accumulate(uint32_t constant) {
  return AluOp({.vectorOpcode = VectorOpcode("add"),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = 1,
                .vectorWriteMask = WriteMask("xyzw"),
                .a = Temp(1),
                .b = Const(constant)});
}

// 0 a clause; 1 a jump to 4 when bool 2 is set (or a nop); 2 to 4 conditional clauses; 5 the end.
UcodeProgram LoopFreeProgram(bool withJump) {
  ProgramBuilder b;
  b.Clause({.kind = kCfExec}, {Accumulate(1)});
  // The nop keeps slot 1 filled, so the clauses have the same numbers in both programs.
  b.Cf(withJump ? Flow({.kind = kCfCondJump, .target = 4, .boolConstant = 2, .condition = 1})
                : Nop());
  b.Clause({.kind = kCfCondExec, .boolConstant = 0, .condition = 1}, {Accumulate(2)});
  b.Clause({.kind = kCfCondExecPred, .condition = 0}, {Accumulate(3)});
  b.Clause({.kind = kCfCondExec, .boolConstant = 1, .condition = 0}, {Accumulate(4)});
  b.Clause({.kind = kCfExecEnd}, {Accumulate(5)});
  return b.Parse(0);
}

// Goes through the 16 settings of bools 0 to 2 and p, taken from bits 0 to 3, and expects the same
// trace from the variants.
TEST(ControlFlow, TheThreeFormsAgreeOnALoopFreeProgram) {
  const UcodeProgram jumping = LoopFreeProgram(true);
  const UcodeProgram straight = LoopFreeProgram(false);
  // Makes sure the program with the nop really takes the straight form, as the comparison further
  // down relies on it.
  ASSERT_EQ(Emit(straight).body.find("cfpc"), std::string::npos);
  struct Variant {
    const char* name;
    bool noForward, noReachable;
  } variants[] = {{"forward", false, false},
                  {"general", true, false},
                  {"forward, all reachable", false, true},
                  {"general, all reachable", true, true}};
  for (unsigned bits = 0; bits < 16; ++bits) {
    std::map<uint32_t, bool> bools = {{0, (bits & 1) != 0}, {1, (bits & 2) != 0},
                                      {2, (bits & 4) != 0}};
    const bool p = (bits & 8) != 0;
    std::vector<std::string> reference = BodyRunner(Emit(jumping).body, bools, p).Run();
    // Clauses 0 and 5 have no condition and are not jumped over, so a shorter trace would mean the
    // runner had gone astray.
    ASSERT_GE(reference.size(), 2u);
    for (const Variant& v : variants) {
      ScopedSwitch noForward(kNoForward, v.noForward ? "1" : nullptr);
      ScopedSwitch noReachable(kNoReachable, v.noReachable ? "1" : nullptr);
      EXPECT_EQ(BodyRunner(Emit(jumping).body, bools, p).Run(), reference) << v.name << " " << bits;
    }
    // Without the jump taken, the straight form of the same clauses runs the same lines.
    if (!bools[2]) {
      EXPECT_EQ(BodyRunner(Emit(straight).body, bools, p).Run(), reference) << bits;
    }
    // Taking the jump skips clauses 2 to 3 and nothing else.
    size_t clauses = 2 + (bools[0] ? 1 : 0) + (!p ? 1 : 0) + (!bools[1] ? 1 : 0);
    // With bits 0, clauses 0, 3, 4 and 5 run, which is 2 + 0 + 1 + 1 = 4 lines. With bits 4 the
    // jump also drops clause 3 and leaves 3.
    EXPECT_EQ(reference.size(), bools[2] ? clauses - (bools[0] ? 1 : 0) - (!p ? 1 : 0) : clauses)
        << bits;
  }
}

}  // namespace
}  // namespace quab2gpu

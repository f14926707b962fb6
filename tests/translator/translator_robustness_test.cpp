/*
 * Feeds damaged, odd and random microcode to the shader translator and checks that a program
 * either fails with an error text or translates. Programs come from raw dwords or from
 * ProgramBuilder, are parsed into a UcodeProgram and go to TranslateShader, whose result is
 * compared with an expected refusal or with pieces of the emitted HLSL. The table's cases and the
 * constant 96 program are then packed as fuzz input for RunTranslatorInput. That runner also takes
 * the stored regressions and the random bytes, so one set of checks serves all of these sources.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fuzz_regressions.h"
#include "support/hlsl_check.h"
#include "support/ucode_assembler.h"
#include "support/translator_fuzz.h"
#include "translator/reach_eval.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;

TEST(TranslatorRobustness, FuzzerRegressionsKeepTheirPromises) {
  std::string error;
  for (const auto& [name, input] : movratest::FuzzRegressions("translator", error)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunTranslatorInput(input.data(), input.size()), "");
  }
  // Checked after the loop, because a loader that failed and returned no inputs would run the loop
  // zero times and pass unnoticed.
  EXPECT_EQ(error, "");
}

// Host-order dwords as a parsed program.
UcodeProgram FromWords(std::vector<uint32_t> words, uint8_t type = 0) {
  std::vector<uint32_t> guest = ToGuestOrder(std::move(words));
  UcodeProgram program;
  // The size is a count of dwords, not bytes. The guest vector ends with this function, so the
  // returned program must not depend on it.
  ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), type);
  return program;
}

UcodeProgram FromBuilder(const ProgramBuilder& builder, uint8_t type = 0) {
  return builder.Parse(type);
}

// The given control flow comes first and one exec end clause with the body comes last, so a case
// lists just its unusual instructions and still has an end of program.
ProgramBuilder WithCf(std::vector<CfInstruction> cf, std::vector<ClauseInstruction> body = {}) {
  ProgramBuilder builder;
  for (CfInstruction instruction : cf) builder.Cf(instruction);
  builder.Clause({.kind = kCfExecEnd}, std::move(body));
  return builder;
}

// Writes constant 0 to export 62. The maximum of a value and itself is that value, so max serves
// as a move, and retain_prev fills the scalar half of the instruction.
ClauseInstruction ExportPosition() {
  return AluOp({.vectorOpcode = VectorOpcode("max"),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = 62,
                .vectorWriteMask = WriteMask("xyzw"),
                .exportData = true,
                .a = Const(0),
                .b = Const(0)});
}

TEST(TranslatorRobustness, BadMicrocodeFailsWithATextOrTranslatesSafely) {
  // Past the first exec end: a clause that addresses dwords the program does not hold.
  std::vector<uint32_t> cut = WithCf({}, {ExportPosition()}).Words();
  // Two 48-bit control flow instructions share three dwords, so the exec end survives the cut
  // while the instruction it points to is gone. With two dwords the refusal would be "no end of
  // program", as in the two-word case.
  cut.resize(3);
  ProgramBuilder onlyNops;
  onlyNops.Cf(Nop()).Cf(Nop()).Cf(Alloc(kAllocPosition, 1));
  ProgramBuilder wideClause;
  // The program has an exec end but holds none of the seven instructions from address 4095, so
  // finding an end is not enough to accept it.
  wideClause.Cf(Exec({.kind = kCfExecEnd, .address = 4095, .count = 7}));
  ProgramBuilder outOfRangeSecond;
  // The first clause is a kCfExec, which does not end the program, so control goes on to the
  // second. Address 60 lies far past the few instructions held, and this one clause refuses the
  // whole program.
  outOfRangeSecond.Clause({.kind = kCfExec}, {ExportPosition()})
      .Cf(Exec({.kind = kCfExecEnd, .address = 60, .count = 1}));
  ClauseInstruction unknownScalar = AluOp({.vectorOpcode = VectorOpcode("max"),
                                           .scalarOpcode = 41,
                                           .scalarWriteMask = WriteMask("x"),
                                           .a = Temp(0),
                                           .b = Temp(0),
                                           .c = Temp(0)});
  ClauseInstruction unknownVector = AluOp({.vectorOpcode = 30,
                                           .scalarOpcode = ScalarOpcode("retain_prev"),
                                           .vectorWriteMask = WriteMask("xyzw"),
                                           .a = Temp(63),
                                           .b = Const(255)});
  // Both operands already stand at constant 255, so any positive a0 moves the index past the last
  // constant.
  ClauseInstruction relativeConstant = AluOp({.vectorOpcode = VectorOpcode("add"),
                                              .scalarOpcode = ScalarOpcode("retain_prev"),
                                              .vectorDest = 63,
                                              .vectorWriteMask = WriteMask("xyzw"),
                                              .slot0Relative = true,
                                              .slot1Relative = true,
                                              .relativeToA0 = true,
                                              .a = Const(255),
                                              .b = Const(255)});
  // Selector 3 of slot 31 names vertex fetch constant 96, one past the last.
  ClauseInstruction lastFetchConstant = VertexFetchOp({.destRegister = 63, .sourceRegister = 63,
                                                       .sourceComponent = 3, .fetchConstant = 96,
                                                       .stride = 255, .offset = 0x7FFFFF});
  ClauseInstruction textureSlot = TextureFetchOp({.destRegister = 63, .sourceRegister = 63,
                                                  .fetchConstant = 31});

  struct Case {
    const char* name;
    UcodeProgram program;
    const char* error;  // the refusal, or null when the translation may go either way
  };
  // The rows with lastFetchConstant differ in type alone: as type 0 either outcome is accepted, as
  // type 1, a pixel shader, the vertex fetch itself is refused.
  const std::vector<Case> cases = {
      {"no words", FromWords({}), "no end of program"},
      {"two words", FromWords({0x12345678, 0x9ABCDEF0}), "no end of program"},
      {"control flow without an end", FromBuilder(onlyNops), "no end of program"},
      {"a program cut inside its control flow", FromWords({0xFFFFFFFF, 0xFFFFFFFF}),
       "no end of program"},
      {"an exec clause past the program's dwords", FromWords(cut), "instruction out of range"},
      {"a seven-instruction clause at the last address", FromBuilder(wideClause),
       "instruction out of range"},
      {"a reachable clause past the end after a good one", FromBuilder(outOfRangeSecond),
       "instruction out of range"},
      {"a jump far past the control flow", FromBuilder(WithCf({Cjmp(8191)}, {ExportPosition()})),
       nullptr},
      {"a call far past the control flow",
       FromBuilder(WithCf({Ccall(8191, true)}, {ExportPosition()})), nullptr},
      {"a loop that jumps to itself",
       FromBuilder(WithCf({LoopStart(0, 31), LoopEnd(0, 31)}, {ExportPosition()})), nullptr},
      {"a loop end with no loop start", FromBuilder(WithCf({LoopEnd(8191, 0)}, {ExportPosition()})),
       nullptr},
      {"returns without calls", FromBuilder(WithCf({Ret(), Ret()}, {ExportPosition()})), nullptr},
      {"an undefined scalar opcode", FromBuilder(WithCf({}, {unknownScalar})), "scalar op 41"},
      {"an undefined vector opcode", FromBuilder(WithCf({}, {unknownVector})), nullptr},
      {"relative constants at the last index", FromBuilder(WithCf({}, {relativeConstant})),
       nullptr},
      {"a vertex fetch constant past the last", FromBuilder(WithCf({}, {lastFetchConstant})),
       nullptr},
      {"a texture fetch at the last slot", FromBuilder(WithCf({}, {textureSlot})), nullptr},
      {"a vertex fetch in a pixel shader", FromBuilder(WithCf({}, {lastFetchConstant}), 1),
       "vertex fetch in a pixel shader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatedShader shader = TranslateShader(c.program);
    // Holds for the rows with a null error too: a success comes without a text and a refusal comes
    // with one.
    EXPECT_EQ(shader.ok, shader.error.empty()) << shader.error;
    if (c.error != nullptr) {
      EXPECT_FALSE(shader.ok);
      EXPECT_EQ(shader.error, c.error);
    } else if (shader.ok) {
      EXPECT_TRUE(movratest::SaveForGlslang(std::string("robust_") + c.name, shader.hlsl,
                                            c.program.type != 0));
    }
    // The same program through every other consumer of microcode.
    std::vector<uint8_t> input = movratest::FuzzInputFor(c.program);
    EXPECT_EQ(movratest::RunTranslatorInput(input.data(), input.size()), "");
  }
}

// The draw path skips a shader that lists constant 96; the translation itself lists it like
// any other, in the text, the constant list and the reaches, and reads nothing past its buffers.
TEST(TranslatorRobustness, VertexFetchConstant96IsTranslatedAndListed) {
  ClauseInstruction fetch96 = VertexFetchOp({.destRegister = 1, .destSwizzle = FetchSwizzle("xyz1"),
                                             .fetchConstant = 96, .format = 6, .stride = 3,
                                             .offset = 2});
  // A mini fetch takes its constant and stride from the full fetch before it, so the 5 given here
  // must have no effect. The checks below expect constant 96 and stride 3, with the mini fetch's
  // own offset 1.
  ClauseInstruction mini96 = VertexFetchOp({.destRegister = 2, .destSwizzle = FetchSwizzle("xy01"),
                                            .fetchConstant = 5, .format = 6, .offset = 1,
                                            .mini = true});
  UcodeProgram program = FromBuilder(WithCf({}, {fetch96, mini96, ExportPosition()}));
  TranslatedShader shader = TranslateShader(program);
  ASSERT_TRUE(shader.ok) << shader.error;
  // Static fetches have their arguments written into the HLSL, while dynamic ones are described in
  // vertexFetchRecords, so the same constant is looked up in a different place.
  if (StaticVertexFetch()) {
    EXPECT_NE(shader.hlsl.find("VFetch(96, floor(r0.x), 3, 2, 6, false, true) * 1;"),
              std::string::npos);
    EXPECT_NE(shader.hlsl.find("VFetch(96, floor(r0.x), 3, 1, 6, false, true) * 1;"),
              std::string::npos);
  } else {
    // MOVRA_DYNAMIC_VFETCH was set when this process first read it.
    ASSERT_EQ(shader.vertexFetchRecords.size(), 2u);
    // The low seven bits of a record's first dword hold the constant; 96 is 0x60 and fits in them.
    for (const VertexFetchRecord& record : shader.vertexFetchRecords)
      EXPECT_EQ(record.dwords[0] & 0x7F, 96u);
  }
  // Two fetches of one constant give a single entry here but two in fetchReaches, which keeps one
  // per fetch.
  EXPECT_EQ(shader.vertexFetchConstants, std::vector<uint32_t>{96});
  ASSERT_EQ(shader.fetchReaches.size(), 2u);
  for (const FetchReach& reach : shader.fetchReaches) EXPECT_EQ(reach.fetchConstant, 96u);
  ReachBound bound =
      VertexBufferReach(shader.reachNodes, shader.fetchReaches, 96, 0, 4, ReachConstants{});
  ASSERT_FALSE(bound.wholeBuffer);
  // Index 4 with stride 3 and offset 2 starts at dword 14, which is byte 56, and 16 more bytes
  // make 72. The mini fetch at offset 1 would give 68, so the larger reach decides.
  EXPECT_EQ(bound.bytes, uint64_t{(4 * 3 + 2) * 4 + 16});
  EXPECT_TRUE(movratest::SaveForGlslang("robust_vertex_fetch_constant_96", shader.hlsl, false));
  std::vector<uint8_t> input = movratest::FuzzInputFor(program);
  EXPECT_EQ(movratest::RunTranslatorInput(input.data(), input.size()), "");
}

TEST(TranslatorRobustness, RunawayLoopsTranslateIntoBoundedLoops) {
  // The loop end and the jump both lead back to address 0, so control can circle there without
  // reaching the exec end.
  TranslatedShader shader = TranslateShader(
      FromBuilder(WithCf({LoopStart(0, 31), LoopEnd(0, 31), Cjmp(0, true)}, {ExportPosition()})));
  ASSERT_TRUE(shader.ok) << shader.error;
  EXPECT_NE(shader.hlsl.find("guard < 65536u"), std::string::npos);
  EXPECT_TRUE(movratest::SaveForGlslang("robust_runaway_loop", shader.hlsl, false));
}

TEST(TranslatorRobustness, RandomWordsNeverBreakThePromises) {
  // A fixed generator: every run checks the same programs.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // An xorshift generator: the state must not be zero, since zero would stay zero. Each call
  // returns the low 32 bits, and one call more or less changes the programs that follow.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state);
  };
  for (int program = 0; program < 300; ++program) {
    // One leading byte and then 1 to 96 whole dwords, so 5 to 385 bytes.
    std::vector<uint8_t> input(1 + 4 * (1 + next() % 96));
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(next());
    input[0] &= 0x0F;
    SCOPED_TRACE(program);
    // ASSERT stops at the first program that fails, and the trace gives its number, which is
    // enough to make it again from the fixed start state.
    ASSERT_EQ(movratest::RunTranslatorInput(input.data(), input.size()), "");
  }
}

}  // namespace
}  // namespace quab2gpu

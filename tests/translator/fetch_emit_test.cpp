// The fetch emitter: destination assignments, vertex fetches in both forms with their mini
// fetches, records and trace, texture fetches with their coordinate, LOD and filter texts, get
// gradients, set LOD, the zero case, predication, and the fetch corpus through TranslateShader
// and glslang.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/hlsl_check.h"
#include "support/scoped_switch.h"
#include "support/shader_corpus.h"
#include "support/text_lines.h"
#include "support/translator_stage.h"
#include "support/ucode_assembler.h"
#include "translator/fetch_emit.h"

namespace {

using namespace movratest::ucode;
using namespace quab2gpu;

// These also fill the `pixel` member of the case tables below.
constexpr bool kVertex = movratest::kVertexStage;
constexpr bool kPixel = movratest::kPixelStage;

// The shared test stage, with the fetch emitter's switches at hand.
struct Stage : movratest::Stage {
  using movratest::Stage::Stage;
  // Without an argument no switch is set, which gives the static vertex form and the full texture
  // call whatever the process has chosen. Calls on one Stage add to the same translator, so the
  // body, the lists, the records and the last full fetch carry over from one call to the next.
  void Emit(const FetchInstruction& fetch, const FetchSwitches& switches = {}) {
    EmitFetch(translator, fetch, switches);
  }
};

// Goes through the encoded words instead of filling the struct by hand, so the fields hold values
// that their bits can express. Tests that need values beyond that change the decoded struct
// afterwards.
FetchInstruction Decoded(const std::array<uint32_t, 3>& words) {
  FetchInstruction fetch;
  DecodeFetchInstruction(fetch, words.data());
  return fetch;
}
FetchInstruction Decoded(const VertexFetchFields& fields) { return Decoded(VertexFetch(fields)); }
FetchInstruction Decoded(const TextureFetchFields& fields) {
  return Decoded(TextureFetch(fields));
}

using movratest::Lines;

// ---------------------------------------------------------------------------------------------
// Destination assignments

TEST(FetchDestination, WritesTheComponentsTheSwizzleSelects) {
  // A letter's position picks the destination component and the letter itself the source, so
  // `wzyx` begins with r[7].x = v.w. `0` and `1` write constants, while `_` and `?` both leave
  // their component alone; four of those give an empty text.
  struct Case {
    const char* swizzle;
    const char* text;
  };
  const Case cases[] = {
      {"xyzw", "r[7].x = v.x; r[7].y = v.y; r[7].z = v.z; r[7].w = v.w; "},
      {"wzyx", "r[7].x = v.w; r[7].y = v.z; r[7].z = v.y; r[7].w = v.x; "},
      {"xyz1", "r[7].x = v.x; r[7].y = v.y; r[7].z = v.z; r[7].w = 1.0; "},
      {"01xx", "r[7].x = 0.0; r[7].y = 1.0; r[7].z = v.x; r[7].w = v.x; "},
      {"_?y_", "r[7].z = v.y; "},
      {"____", ""},
      {"??_?", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EmitFetchDestination(7, FetchSwizzle(c.swizzle), "v"), c.text) << c.swizzle;
  // Bits above the twelve selector bits do not count.
  EXPECT_EQ(EmitFetchDestination(0, 0xFFFFF000u | FetchSwizzle("x___"), "t"), "r[0].x = t.x; ");
}

// ---------------------------------------------------------------------------------------------
// Vertex fetches, static form

const VertexFetchFields kExampleFetch = {.destRegister = 1,
                                         .destSwizzle = FetchSwizzle("xyz1"),
                                         .sourceRegister = 0,
                                         .sourceComponent = 0,
                                         .fetchConstant = 3,
                                         .format = 6,
                                         .stride = 12,
                                         .offset = 0,
                                         .isSigned = false,
                                         .normalized = true};

// The arguments of VFetch are the constant, the rounded index, stride, offset, format, signed and
// normalized. The result is multiplied by two to the power of the exponent, which is 1 here.
TEST(VertexFetch, StaticFormBakesEveryField) {
  Stage stage(kVertex);
  // One level puts four blanks in front of the line; the Stage itself starts without any.
  stage.translator.indent = 1;
  stage.Emit(Decoded(kExampleFetch));
  EXPECT_EQ(stage.translator.body,
            "    { float4 t = VFetch(3, floor(r[0].x), 12, 0, 6, false, true) * 1; r[1].x = t.x; "
            "r[1].y = t.y; r[1].z = t.z; r[1].w = 1.0; }\n");
  EXPECT_EQ(stage.translator.error, "");
  EXPECT_EQ(stage.output.vertexFetchConstants, std::vector<uint32_t>{3});
  // The static form has all its fields in the text and so leaves no record behind.
  EXPECT_TRUE(stage.output.vertexFetchRecords.empty());
  // Taking the static form sets this mark; fetches that get a record leave it at 0.
  EXPECT_EQ(stage.translator.notCanonical, 1);
}

// The factor is two to the power of expAdjust: -1 gives 0.5, 4 gives 16, and the ends of the
// field, -32 and 31, need nine significant digits. The row with large values shows the other
// fields at their limits: offset 0x7FFFFF appears in decimal as 8388607, component 3 as w, and
// roundIndex turns floor into round.
TEST(VertexFetch, StaticFieldsAndExponentFactor) {
  struct Case {
    VertexFetchFields fields;
    const char* line;
  };
  const Case cases[] = {
      {{.destSwizzle = FetchSwizzle("x___"), .expAdjust = 0},
       "{ float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 1; r[0].x = t.x; }"},
      {{.destSwizzle = FetchSwizzle("x___"), .expAdjust = -1},
       "{ float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 0.5; r[0].x = t.x; }"},
      {{.destSwizzle = FetchSwizzle("x___"), .expAdjust = -32},
       "{ float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 2.32830644e-10; "
       "r[0].x = t.x; }"},
      {{.destSwizzle = FetchSwizzle("x___"), .expAdjust = 31},
       "{ float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 2.14748365e+09; "
       "r[0].x = t.x; }"},
      {{.destRegister = 63, .destSwizzle = FetchSwizzle("wzyx"), .sourceRegister = 62,
        .sourceComponent = 3, .fetchConstant = 95, .format = 57, .stride = 255,
        .offset = 0x7FFFFF, .isSigned = true, .normalized = false, .expAdjust = 4,
        .roundIndex = true},
       "{ float4 t = VFetch(95, round(r[62].w), 255, 8388607, 57, true, false) * 16; "
       "r[63].x = t.w; r[63].y = t.z; r[63].z = t.y; r[63].w = t.x; }"},
      // Selector 3 of slot 31: constant 96 is written like any other.
      {{.destSwizzle = FetchSwizzle("x___"), .fetchConstant = 96},
       "{ float4 t = VFetch(96, floor(r[0].x), 0, 0, 0, false, true) * 1; r[0].x = t.x; }"},
      // A swizzle that writes nothing still leaves the fetch call and the closing brace.
      {{.destSwizzle = FetchSwizzle("__?_"), .sourceComponent = 2, .format = 38},
       "{ float4 t = VFetch(0, floor(r[0].z), 0, 0, 38, false, true) * 1; }"},
  };
  // Each row gets a new Stage, so the body holds one line and no earlier fetch is remembered.
  for (const Case& c : cases) {
    Stage stage(kVertex);
    stage.Emit(Decoded(c.fields));
    EXPECT_EQ(stage.translator.body, std::string(c.line) + "\n");
  }
}

// Compares the emitter's factor with printf over 80 exponents, so the digits must match however
// the emitter arrives at them.
TEST(VertexFetch, EveryExponentFactorIsWrittenAsPrintfWritesIt) {
  // The field's -32 to 31, and values past it that only a hand-made instruction holds.
  for (int32_t exponent = -40; exponent < 40; ++exponent) {
    FetchInstruction fetch = Decoded(VertexFetchFields{.destSwizzle = FetchSwizzle("x___")});
    fetch.expAdjust = exponent;
    Stage stage(kVertex);
    stage.Emit(fetch);
    char factor[48];
    // ldexp gives exact powers of two, and %.9g picks plain or exponent notation by size: 2^-1
    // prints as 0.5, 2^31 as 2.14748365e+09.
    std::snprintf(factor, sizeof factor, "%.9g", std::ldexp(1.0, exponent));
    EXPECT_EQ(stage.translator.body,
              "{ float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * " +
                  std::string(factor) + "; r[0].x = t.x; }\n")
        << exponent;
  }
}

// A sequence of vertex fetches and the lines they give, in one translation.
struct FetchStep {
  VertexFetchFields fields;
  // The expected statement without its newline, which the test adds.
  const char* line;
};

// Supplies what a following mini fetch takes over: constant 4, index r[3].z, stride 8 and round.
// No destination swizzle is given, and the default writes all four components.
const VertexFetchFields kFull = {.destRegister = 1,
                                 .sourceRegister = 3,
                                 .sourceComponent = 2,
                                 .fetchConstant = 4,
                                 .format = 6,
                                 .stride = 8,
                                 .roundIndex = true};
// Its own stride, source and rounding must not count.
const VertexFetchFields kMini = {.destRegister = 2,
                                 .destSwizzle = FetchSwizzle("yx0_"),
                                 .sourceRegister = 7,
                                 .sourceComponent = 3,
                                 .fetchConstant = 10,
                                 .format = 37,
                                 .stride = 99,
                                 .offset = 5,
                                 .isSigned = true,
                                 .normalized = false,
                                 .mini = true,
                                 .expAdjust = -1,
                                 .roundIndex = false};

// A mini fetch keeps its own format, offset, sign, normalization, exponent and destination, and
// takes the index, stride and rounding of the last full fetch. The constant comes from there too,
// unless a switch says otherwise. With no full fetch before it, the remembered values are all
// zero: constant 0, r[0].x, stride 0 and floor.
TEST(VertexFetch, MiniFetchesTakeTheLastFullFetchsIndexStrideAndRounding) {
  struct Case {
    const char* name;
    // Makes a mini fetch use the constant in its own words: kMini after kFull then reads constant
    // 10 instead of 4, and both are listed.
    bool noMiniConstant;
    // The full fetch stores its index in vfi and the mini fetch reads vfi instead of the register.
    // A write to the source register between the two then no longer changes the index of the mini
    // fetch. The value is kept unrounded, and round is applied at each use.
    bool miniIndex;
    std::vector<FetchStep> steps;
    // What vertexFetchConstants holds after all steps of the row.
    std::vector<uint32_t> constants;
  };
  const Case cases[] = {
      {"mini before any full fetch", false, false,
       {{kMini, "{ float4 t = VFetch(0, floor(r[0].x), 0, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"}},
       {0}},
      {"mini before any full fetch, own constant", true, false,
       {{kMini, "{ float4 t = VFetch(10, floor(r[0].x), 0, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"}},
       {10}},
      {"mini after a full fetch", false, false,
       {{kFull, "{ float4 t = VFetch(4, round(r[3].z), 8, 0, 6, false, true) * 1; r[1].x = t.x; "
                "r[1].y = t.y; r[1].z = t.z; r[1].w = t.w; }"},
        {kMini, "{ float4 t = VFetch(4, round(r[3].z), 8, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"}},
       {4}},
      {"mini after a full fetch, own constant", true, false,
       {{kFull, "{ float4 t = VFetch(4, round(r[3].z), 8, 0, 6, false, true) * 1; r[1].x = t.x; "
                "r[1].y = t.y; r[1].z = t.z; r[1].w = t.w; }"},
        {kMini, "{ float4 t = VFetch(10, round(r[3].z), 8, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"}},
       {4, 10}},
      {"index kept in vfi", false, true,
       {{kFull, "{ vfi = r[3].z; float4 t = VFetch(4, round(vfi), 8, 0, 6, false, true) * 1; "
                "r[1].x = t.x; r[1].y = t.y; r[1].z = t.z; r[1].w = t.w; }"},
        {kMini, "{ float4 t = VFetch(4, round(vfi), 8, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"}},
       {4}},
      {"a later full fetch replaces the last one", false, false,
       {{kFull, "{ float4 t = VFetch(4, round(r[3].z), 8, 0, 6, false, true) * 1; r[1].x = t.x; "
                "r[1].y = t.y; r[1].z = t.z; r[1].w = t.w; }"},
        {{.destSwizzle = FetchSwizzle("x___"), .sourceRegister = 9, .fetchConstant = 7,
          .format = 25, .stride = 2},
         "{ float4 t = VFetch(7, floor(r[9].x), 2, 0, 25, false, true) * 1; r[0].x = t.x; }"},
        {kMini, "{ float4 t = VFetch(7, floor(r[9].x), 2, 5, 37, true, false) * 0.5; "
                "r[2].x = t.y; r[2].y = t.x; r[2].z = 0.0; }"},
        {kFull, "{ float4 t = VFetch(4, round(r[3].z), 8, 0, 6, false, true) * 1; r[1].x = t.x; "
                "r[1].y = t.y; r[1].z = t.z; r[1].w = t.w; }"}},
       {4, 7}},
  };
  // All steps of a row share one Stage, because the state that passes from call to call is the
  // thing tested.
  for (const Case& c : cases) {
    Stage stage(kVertex);
    // Set on the translator and not in the switches, since it belongs to one shader and not to the
    // process.
    stage.translator.miniIndex = c.miniIndex ? 1 : 0;
    FetchSwitches switches;
    switches.noMiniConstant = c.noMiniConstant;
    std::string expected;
    for (const FetchStep& step : c.steps) {
      stage.Emit(Decoded(step.fields), switches);
      expected += std::string(step.line) + "\n";
    }
    EXPECT_EQ(stage.translator.body, expected) << c.name;
    EXPECT_EQ(stage.output.vertexFetchConstants, c.constants) << c.name;
  }
}

// Eight fetches leave five entries: the second 5, 2 and 96 are dropped, and the rest stay in the
// order they came, unsorted. The position of 96 before 90 shows that the order is not numeric.
TEST(VertexFetch, ConstantsAreListedOnceInOrderOfFirstUse) {
  Stage stage(kVertex);
  for (uint32_t constant : {5u, 2u, 5u, 96u, 90u, 2u, 0u, 96u})
    stage.Emit(Decoded(VertexFetchFields{.fetchConstant = constant}));
  EXPECT_EQ(stage.translator.error, "");
  EXPECT_EQ(stage.output.vertexFetchConstants, (std::vector<uint32_t>{5, 2, 96, 90, 0}));
}

// ---------------------------------------------------------------------------------------------
// Vertex fetches, dynamic form

FetchSwitches Dynamic() {
  // Selects the form whose text names a record number, with the fetch's fields kept in
  // vertexFetchRecords.
  FetchSwitches switches;
  switches.dynamicVertexFetch = true;
  return switches;
}

// The text holds just the record number and the index register. VMerge is also given the old
// destination value, because the swizzle now sits in the record and may leave components
// unwritten, as the last one of `yx0_` is. The mini fetch still takes its index register from the
// full one.
TEST(VertexFetch, DynamicFormNamesARecordThatCarriesTheFields) {
  Stage stage(kVertex);
  stage.Emit(Decoded(kFull), Dynamic());
  stage.Emit(Decoded(kMini), Dynamic());
  EXPECT_EQ(stage.translator.body,
            "{ float4 t = VFetchK(0, r[3].z); r[1] = VMerge(0, r[1], t); }\n"
            "{ float4 t = VFetchK(1, r[3].z); r[2] = VMerge(1, r[2], t); }\n");
  // An ASSERT, since the references below would otherwise index past the end of a shorter vector.
  ASSERT_EQ(stage.output.vertexFetchRecords.size(), 2u);
  // dwords[0] has the constant in its low seven bits, the format from bit 8, and signed,
  // normalized and rounded in bits 14, 15 and 16. For the full fetch that is 4 + 6 * 256 + 0x8000
  // + 0x10000 = 0x18604.
  const VertexFetchRecord& full = stage.output.vertexFetchRecords[0];
  // The mini fetch gives 4 + 37 * 256 + 0x4000 + 0x10000 = 0x16504: its own signed flag, no
  // normalized flag, and the rounding flag of the full fetch although its own is off.
  const VertexFetchRecord& mini = stage.output.vertexFetchRecords[1];
  // constant 4, format 6, unsigned, normalized, rounded; swizzle xyzw, exponent 0.
  EXPECT_EQ(full.dwords[0], 0x18604u);
  // The stride has a dword to itself, and the offset follows in the next one.
  EXPECT_EQ(full.dwords[1], 8u);
  EXPECT_EQ(full.dwords[2], 0u);
  // The swizzle takes three bits per destination component, x lowest. With x, y, z and w as 0, 1,
  // 2 and 3 this is 0 + 8 + 128 + 1536 = 0x688.
  EXPECT_EQ(full.dwords[3], 0x688u);
  // The full fetch's constant, stride and rounding; its own format 37, signed, not normalized,
  // offset 5, swizzle yx0_ and exponent -1.
  EXPECT_EQ(mini.dwords[0], 0x16504u);
  // The stride is the full fetch's 8, not the 99 in the mini fetch's own words.
  EXPECT_EQ(mini.dwords[1], 8u);
  EXPECT_EQ(mini.dwords[2], 5u);
  // The low twelve bits, 0xF01, are y (1), x (0), the constant zero (4) and unwritten (7). From
  // bit 16 on, 0x3F is the exponent -1 in six-bit two's complement.
  EXPECT_EQ(mini.dwords[3], 0x3F0F01u);
  EXPECT_EQ(stage.translator.notCanonical, 0);
  // A single entry, because the mini fetch reads the same constant as the full one.
  EXPECT_EQ(stage.output.vertexFetchConstants, std::vector<uint32_t>{4});
}

// 96 is 31 * 3 + 3, one more than the highest constant that selectors 0 to 2 can name, and it
// still fits in the seven bits of the record. The mini fetch names constant 7 but must take over
// 96 together with the stride.
TEST(VertexFetch, DynamicRecordsCarryConstant96) {
  Stage stage(kVertex);
  stage.Emit(Decoded(VertexFetchFields{.fetchConstant = 96, .stride = 2}), Dynamic());
  stage.Emit(Decoded(VertexFetchFields{.fetchConstant = 7, .mini = true}), Dynamic());
  EXPECT_EQ(stage.translator.error, "");
  EXPECT_EQ(stage.translator.body,
            "{ float4 t = VFetchK(0, r[0].x); r[0] = VMerge(0, r[0], t); }\n"
            "{ float4 t = VFetchK(1, r[0].x); r[0] = VMerge(1, r[0], t); }\n");
  ASSERT_EQ(stage.output.vertexFetchRecords.size(), 2u);
  // Both records must agree, the full fetch's by its own fields and the mini fetch's by
  // inheritance.
  for (const VertexFetchRecord& record : stage.output.vertexFetchRecords) {
    EXPECT_EQ(record.dwords[0] & 0x7F, 96u);
    EXPECT_EQ(record.dwords[1], 2u);
  }
  EXPECT_EQ(stage.output.vertexFetchConstants, std::vector<uint32_t>{96});
}

// vfi takes the plain register value here. No floor or round appears in the text, since the choice
// between them is a flag in the record.
TEST(VertexFetch, DynamicFormStoresTheIndexInVfi) {
  Stage stage(kVertex);
  stage.translator.miniIndex = 1;
  stage.Emit(Decoded(kFull), Dynamic());
  stage.Emit(Decoded(kMini), Dynamic());
  EXPECT_EQ(stage.translator.body,
            "{ vfi = r[3].z; float4 t = VFetchK(0, vfi); r[1] = VMerge(0, r[1], t); }\n"
            "{ float4 t = VFetchK(1, vfi); r[2] = VMerge(1, r[2], t); }\n");
}

// Records go up to number 31. The fetch after that has no record to name, so it falls back to the
// static text within the same shader, and the two forms have to work side by side.
TEST(VertexFetch, The33rdDynamicFetchTakesTheStaticForm) {
  Stage stage(kVertex);
  for (uint32_t k = 0; k < 33; ++k) {
    // Using k as the constant ties each record to its fetch, and k % 8 cycles through eight
    // destinations, so a mix-up of number and register would show.
    stage.Emit(Decoded(VertexFetchFields{.destRegister = k % 8, .fetchConstant = k, .stride = 4}),
               Dynamic());
    // The mark stays at 0 for all 32 fetches with a record and changes exactly at the one that
    // falls back.
    EXPECT_EQ(stage.translator.notCanonical, k == 32 ? 1 : 0) << "fetch " << k;
  }
  std::vector<std::string> lines = Lines(stage.translator.body);
  ASSERT_EQ(lines.size(), 33u);
  for (uint32_t k = 0; k < 32; ++k) {
    std::string n = std::to_string(k), d = std::to_string(k % 8);
    EXPECT_EQ(lines[k], "{ float4 t = VFetchK(" + n + ", r[0].x); r[" + d + "] = VMerge(" + n +
                            ", r[" + d + "], t); }");
    EXPECT_EQ(stage.output.vertexFetchRecords[k].dwords[0] & 0x7F, k);
  }
  // Index 32 as a constant but register 0 as destination, because 32 % 8 is 0; floor and the
  // factor are back in the text since no record carries them.
  EXPECT_EQ(lines[32],
            "{ float4 t = VFetch(32, floor(r[0].x), 4, 0, 0, false, true) * 1; r[0].x = t.x; "
            "r[0].y = t.y; r[0].z = t.z; r[0].w = t.w; }");
  EXPECT_EQ(stage.output.vertexFetchRecords.size(), 32u);
  // The list of constants is separate from the records and goes on growing after the records have
  // stopped.
  ASSERT_EQ(stage.output.vertexFetchConstants.size(), 33u);
  EXPECT_EQ(stage.output.vertexFetchConstants.back(), 32u);
}

// ---------------------------------------------------------------------------------------------
// Refusal, collection and trace

TEST(VertexFetch, PixelShaderRefusesAVertexFetch) {
  // The refusal comes before any other effect: no text, no trace line, no constant, no record, and
  // no remembered full fetch, in either form.
  for (bool dynamic : {false, true}) {
    Stage stage(kPixel);
    // Set in advance to show that the refusal replaces an error that is already there.
    stage.translator.error = "an earlier refusal";
    FetchSwitches switches;
    switches.dynamicVertexFetch = dynamic;
    switches.traceVertexFetch = true;
    std::string trace;
    switches.traceOut = &trace;
    stage.Emit(Decoded(kFull), switches);
    EXPECT_EQ(stage.translator.error, "vertex fetch in a pixel shader");
    EXPECT_EQ(stage.translator.body, "");
    EXPECT_EQ(trace, "");
    EXPECT_TRUE(stage.output.vertexFetchConstants.empty());
    EXPECT_TRUE(stage.output.vertexFetchRecords.empty());
    // kFull has constant 4, stride 8 and register 3, so zeros here mean that it was not
    // remembered.
    EXPECT_EQ(stage.translator.lastFetchConstant, 0u);
    EXPECT_EQ(stage.translator.lastFetchStride, 0u);
    EXPECT_EQ(stage.translator.lastFetchSourceRegister, 0u);
  }
}

// A collecting run fills the constants and records as a writing run does, without adding text. The
// full fetch is remembered as well, since the mini fetch adds no constant of its own. The texture
// fetch leaves no trace at all, not even its bit in the slot mask.
TEST(VertexFetch, CollectionWritesNoTextButFillsTheLists) {
  for (bool dynamic : {false, true}) {
    Stage stage(kVertex);
    stage.translator.collectOnly = 1;
    FetchSwitches switches;
    switches.dynamicVertexFetch = dynamic;
    stage.Emit(Decoded(kFull), switches);
    stage.Emit(Decoded(kMini), switches);
    stage.Emit(Decoded(TextureFetchFields{.fetchConstant = 3}), switches);
    EXPECT_EQ(stage.translator.body, "");
    EXPECT_EQ(stage.output.vertexFetchConstants, std::vector<uint32_t>{4});
    EXPECT_EQ(stage.output.vertexFetchRecords.size(), dynamic ? 2u : 0u);
    // The static form sets its mark while collecting too, so the mark does not depend on text
    // being written.
    EXPECT_EQ(stage.translator.notCanonical, dynamic ? 0 : 1);
    EXPECT_EQ(stage.output.textureSlotMask, 0u);
  }
}

// Shows the values in effect, not those in the instruction. kMini has stride 99 of its own, yet
// the first line prints 0 because no full fetch came before it, and the third prints the full
// fetch's 8 and its rounding. Format, sign, exponent and offset are the mini fetch's own.
TEST(VertexFetch, TraceLineShowsTheFieldsTheFetchUses) {
  Stage stage(kVertex);
  FetchSwitches switches;
  switches.traceVertexFetch = true;
  std::string trace;
  // The lines are appended to this string, one for each fetch, where the test can compare them.
  switches.traceOut = &trace;
  stage.Emit(Decoded(kMini), switches);
  stage.Emit(Decoded(kFull), switches);
  stage.Emit(Decoded(kMini), switches);
  EXPECT_EQ(trace,
            "vfetch: fmt 37 signed 1 norm 0 exp -1 stride 0 offset 5 mini 1 round 0\n"
            "vfetch: fmt 6 signed 0 norm 1 exp 0 stride 8 offset 0 mini 0 round 1\n"
            "vfetch: fmt 37 signed 1 norm 0 exp -1 stride 8 offset 5 mini 1 round 1\n");
}

// The first reading comes before any switch is changed, so the settings that are read once are
// fixed by then. The two expectations after it tie them to the functions that report the same
// choices.
TEST(FetchSwitches, TraceIsReadOnEveryFetchTheOthersOncePerProcess) {
  const FetchSwitches before = ProcessFetchSwitches();
  EXPECT_EQ(before.dynamicVertexFetch, !StaticVertexFetch());
  EXPECT_EQ(before.leanFetch, LeanFetchEnabled());
  {
    movratest::ScopedSwitch trace("MOVRA_TRACE_VFETCH", "1");
    // This switch and the next are set to the opposite of what was read before. Equal readings
    // then mean that the old value was kept, not that the two happened to agree.
    movratest::ScopedSwitch mini("MOVRA_NO_MINI_CONST", before.noMiniConstant ? nullptr : "1");
    movratest::ScopedSwitch oneD("MOVRA_NO_1D_TEXTURES", before.no1dTextures ? nullptr : "1");
    FetchSwitches now = ProcessFetchSwitches();
    EXPECT_TRUE(now.traceVertexFetch);
    EXPECT_EQ(now.noMiniConstant, before.noMiniConstant);
    EXPECT_EQ(now.no1dTextures, before.no1dTextures);
  }
  {
    // The trace switch follows at once in this direction as well: cleared here, it reads as off in
    // the next call.
    movratest::ScopedSwitch trace("MOVRA_TRACE_VFETCH", nullptr);
    EXPECT_FALSE(ProcessFetchSwitches().traceVertexFetch);
  }
}

// ---------------------------------------------------------------------------------------------
// Texture fetches

constexpr const char* kDest3 = "r[3].x = t.x; r[3].y = t.y; r[3].z = t.z; r[3].w = t.w; }";

// The instruction of the worked example: slot 0, coordinates r2.xyz, computed LOD, no register
// LOD, bias 0, no offsets, the fetch constant's filter, all four components into r3.
const TextureFetchFields kExampleTexture = {.destRegister = 3,
                                            .sourceRegister = 2,
                                            .dimension = kTexture2D,
                                            .useComputedLod = true,
                                            .filter = 2};

// Returns a changed copy, so a table row states just how it differs from its base. `change` is a
// plain function pointer, which means that the lambdas given to it cannot capture anything.
TextureFetchFields With(TextureFetchFields fields,
                        void (*change)(TextureFetchFields&)) {
  change(fields);
  return fields;
}

// The arguments of TFetch are the slot, the coordinate, unnormalized, whether the level is given,
// the LOD sum and the offsets. TFetch2D lacks the fourth, as the lean form is for computed levels:
// it needs a pixel shader, a 2D texture and no register LOD in the sum. In a vertex shader the
// level counts as given even when the instruction asks for a computed one.
TEST(TextureFetch, CallTextByStageLodModeAndSwitches) {
  struct Case {
    const char* name;
    bool pixel;
    TextureFetchFields fields;
    FetchSwitches switches;
    std::string line;
  };
  FetchSwitches lean;
  lean.leanFetch = true;
  // With this switch a one-dimensional fetch passes its three coordinate components like the
  // others. Without it, x is passed with a fixed 0.5 and 0.
  FetchSwitches no1d;
  no1d.no1dTextures = true;
  // Takes regLod out of the sum. A pixel fetch that relied on it then computes its level, while a
  // vertex fetch still passes a given one.
  FetchSwitches noRegisterLod;
  noRegisterLod.noRegisterLod = true;
  // Both switches together show that dropping the register LOD is what lets such a fetch become
  // lean.
  FetchSwitches leanNoRegisterLod = noRegisterLod;
  leanNoRegisterLod.leanFetch = true;
  // Leaves gFilterOverride out of the text even when the instruction asks for a point or linear
  // filter.
  FetchSwitches noFilter;
  noFilter.noFilterOverride = true;
  const std::string xyz = "float3(r[2].x, r[2].y, r[2].z)";
  // gLevelWrap and gFilterOverride are set for one call and put back after it, to false and -1, so
  // that the next fetch does not inherit them. The filter override is written for filters 0 and 1,
  // and the level wrap for a pixel fetch with an explicit level.
  const Case cases[] = {
      {"example", kPixel, kExampleTexture, {},
       "{ float4 t; t = TFetch(0, float3(r[2].x, r[2].y, r[2].z), false, false, 0.0000 + "
       "tbias[0].x, float2(0.0, 0.0)); r[3].x = t.x; r[3].y = t.y; r[3].z = t.z; "
       "r[3].w = t.w; }"},
      {"example, lean", kPixel, kExampleTexture, lean,
       "{ float4 t; t = TFetch2D(0, float3(r[2].x, r[2].y, r[2].z), false, 0.0000 + "
       "tbias[0].x, float2(0.0, 0.0)); r[3].x = t.x; r[3].y = t.y; r[3].z = t.z; "
       "r[3].w = t.w; }"},
      {"one-dimensional", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.dimension = kTexture1D; }), lean,
       "{ float4 t; t = TFetch(0, float3(r[2].x, 0.5, 0), false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + std::string(kDest3)},
      {"one-dimensional, 1D textures off", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.dimension = kTexture1D; }), no1d,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"three-dimensional, swizzled, lean", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // All three coordinate selectors appear, in the order w, z, y, and slot 5 shows up
              // both as the first argument and in tbias. The lean switch is on but does not apply
              // to this dimension.
              f.dimension = kTexture3D;
              f.sourceSwizzle = CoordSwizzle("wzy");
              f.fetchConstant = 5;
            }),
       lean,
       "{ float4 t; t = TFetch(5, float3(r[2].w, r[2].z, r[2].y), false, false, 0.0000 + "
       "tbias[5].x, float2(0.0, 0.0)); " + std::string(kDest3)},
      {"cube", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.dimension = kTextureCube; }), {},
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"explicit level in a pixel shader", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.useComputedLod = false; }), lean,
       "{ float4 t; gLevelWrap = true; t = TFetch(0, " + xyz + ", false, true, 0.0000 + "
       "tbias[0].x, float2(0.0, 0.0)); gLevelWrap = false; " + kDest3},
      {"register LOD in a pixel shader is never lean", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.useRegisterLod = true; }), lean,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, regLod + 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"register LOD off: pixel fetch computes its LOD", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // The instruction neither computes a level nor, with the switch on, has a register
              // to take one from. The fetch therefore ends up with a computed level and no level
              // wrap.
              f.useComputedLod = false;
              f.useRegisterLod = true;
            }),
       noRegisterLod,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"register LOD off: pixel fetch may be lean", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // The same fields as in the row above; with the lean switch added, they now qualify
              // for TFetch2D.
              f.useComputedLod = false;
              f.useRegisterLod = true;
            }),
       leanNoRegisterLod,
       "{ float4 t; t = TFetch2D(0, " + xyz + ", false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"vertex shader: given level, never lean", kVertex, kExampleTexture, lean,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, true, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"vertex shader: explicit level needs no level wrap", kVertex,
       With(kExampleTexture, [](TextureFetchFields& f) { f.useComputedLod = false; }), {},
       "{ float4 t; t = TFetch(0, " + xyz + ", false, true, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"vertex shader: register LOD", kVertex,
       With(kExampleTexture, [](TextureFetchFields& f) { f.useRegisterLod = true; }), {},
       "{ float4 t; t = TFetch(0, " + xyz + ", false, true, regLod + 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"vertex shader: register LOD off", kVertex,
       With(kExampleTexture, [](TextureFetchFields& f) { f.useRegisterLod = true; }),
       noRegisterLod,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, true, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"point filter", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.filter = 0; }), {},
       "{ float4 t; gFilterOverride = 0; t = TFetch(0, " + xyz + ", false, false, 0.0000 + "
       "tbias[0].x, float2(0.0, 0.0)); gFilterOverride = -1; " + kDest3},
      {"linear filter inside the level wrap", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // When both are needed the level wrap goes outside, and the two are undone in
              // reverse order.
              f.filter = 1;
              f.useComputedLod = false;
            }),
       {},
       "{ float4 t; gLevelWrap = true; gFilterOverride = 1; t = TFetch(0, " + xyz +
           ", false, true, 0.0000 + tbias[0].x, float2(0.0, 0.0)); gFilterOverride = -1; "
           "gLevelWrap = false; " + kDest3},
      {"filter 3 keeps the fetch constant's", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.filter = 3; }), {},
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"filter override off", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.filter = 1; }), noFilter,
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); " + kDest3},
      {"lowest bias and offsets, unnormalized, slot 31", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // The bias is printed with four decimals and the offsets with one, so -4 becomes
              // -4.0000 and -8 becomes -8.0. Slot 31 appears in the call and in tbias alike.
              f.lodBias = -4.0f;
              f.texelOffsetX = -8.0f;
              f.texelOffsetY = 7.5f;
              f.unnormalized = true;
              f.fetchConstant = 31;
            }),
       {},
       "{ float4 t; t = TFetch(31, " + xyz + ", true, false, -4.0000 + tbias[31].x, "
       "float2(-8.0, 7.5)); " + kDest3},
      {"highest bias, lean", kPixel,
       With(kExampleTexture,
            [](TextureFetchFields& f) {
              // 3.9375 is 63 sixteenths and uses all four decimals, so a shorter format would lose
              // part of it.
              f.lodBias = 3.9375f;
              f.texelOffsetX = 7.5f;
              f.texelOffsetY = -0.5f;
            }),
       lean,
       "{ float4 t; t = TFetch2D(0, " + xyz + ", false, 3.9375 + tbias[0].x, "
       "float2(7.5, -0.5)); " + kDest3},
      {"partial destination", kPixel,
       With(kExampleTexture, [](TextureFetchFields& f) { f.destSwizzle = FetchSwizzle("w_1?"); }),
       {},
       "{ float4 t; t = TFetch(0, " + xyz + ", false, false, 0.0000 + tbias[0].x, "
       "float2(0.0, 0.0)); r[3].x = t.w; r[3].z = 1.0; }"},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    stage.Emit(Decoded(c.fields), c.switches);
    EXPECT_EQ(stage.translator.body, c.line + "\n") << c.name;
    EXPECT_EQ(stage.translator.error, "") << c.name;
  }
}

// Slots 31 and 4 give 0x80000000 + 0x10, and the repeated 4 changes nothing. The fetches with
// opcodes 18, 24 and 16 name slots 9, 10 and 11, none of which may appear in the mask.
TEST(TextureFetch, SlotMaskMarksTextureFetchesOnly) {
  Stage stage(kPixel);
  stage.Emit(Decoded(TextureFetchFields{.fetchConstant = 31}));
  stage.Emit(Decoded(TextureFetchFields{.fetchConstant = 4}));
  stage.Emit(Decoded(TextureFetchFields{.fetchConstant = 4}));
  stage.Emit(Decoded(TextureFetchFields{.opcode = 18, .fetchConstant = 9}));
  stage.Emit(Decoded(TextureFetchFields{.opcode = 24, .fetchConstant = 10}));
  stage.Emit(Decoded(TextureFetchFields{.opcode = 16, .fetchConstant = 11}));
  EXPECT_EQ(stage.output.textureSlotMask, 0x80000010u);
  EXPECT_TRUE(stage.output.vertexFetchConstants.empty());
}

// Opcode 18 takes two source components and writes the x and y derivatives of the first, then
// those of the second, so `zx` gives z, z, x, x. The vertex stage has no derivatives, hence the
// zeros there. Opcode 24 stores one component in regLod, the variable that a fetch with register
// LOD adds to its sum.
TEST(TextureFetch, GradientsAndSetLod) {
  struct Case {
    bool pixel;
    TextureFetchFields fields;
    const char* line;
  };
  const Case cases[] = {
      {kPixel,
       {.opcode = 18, .destRegister = 6, .sourceRegister = 4, .sourceSwizzle = CoordSwizzle("zx")},
       "{ float4 t = float4(ddx(r[4].z), ddy(r[4].z), ddx(r[4].x), ddy(r[4].x)); r[6].x = t.x; "
       "r[6].y = t.y; r[6].z = t.z; r[6].w = t.w; }"},
      {kPixel,
       {.opcode = 18, .destRegister = 6, .destSwizzle = FetchSwizzle("zw__"),
        .sourceRegister = 4, .sourceSwizzle = CoordSwizzle("yw")},
       "{ float4 t = float4(ddx(r[4].y), ddy(r[4].y), ddx(r[4].w), ddy(r[4].w)); "
       "r[6].x = t.z; r[6].y = t.w; }"},
      // In a vertex shader get gradients writes zeros.
      {kVertex, {.opcode = 18, .destRegister = 6, .sourceRegister = 4},
       "r[6].x = float4(0, 0, 0, 0).x; r[6].y = float4(0, 0, 0, 0).y; "
       "r[6].z = float4(0, 0, 0, 0).z; r[6].w = float4(0, 0, 0, 0).w; "},
      {kPixel, {.opcode = 24, .sourceRegister = 12, .sourceSwizzle = CoordSwizzle("w")},
       "regLod = r[12].w;"},
      {kVertex, {.opcode = 24, .sourceRegister = 1, .sourceSwizzle = CoordSwizzle("y")},
       "regLod = r[1].y;"},
  };
  for (const Case& c : cases) {
    Stage stage(c.pixel);
    stage.Emit(Decoded(c.fields));
    EXPECT_EQ(stage.translator.body, std::string(c.line) + "\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Zero case, predication, indentation

TEST(FetchZeroCase, OpcodesWithoutACaseWriteZeros) {
  // Opcodes without handling of their own, tried in both stages. With `x01_` a selected component
  // reads from a zero vector, the constants 0 and 1 are written as in any other fetch, and the
  // last component stays untouched.
  const uint32_t opcodes[] = {2, 3, 15, 16, 17, 19, 20, 23, 25, 26, 31};
  for (bool pixel : {kVertex, kPixel}) {
    for (uint32_t opcode : opcodes) {
      Stage stage(pixel);
      stage.Emit(Decoded(TextureFetchFields{.opcode = opcode, .destRegister = 4,
                                            .destSwizzle = FetchSwizzle("x01_"),
                                            .fetchConstant = 7}));
      // Each assignment ends in a blank and this statement has no braces around it, so the line
      // ends in a blank before the newline.
      EXPECT_EQ(stage.translator.body,
                "r[4].x = float4(0, 0, 0, 0).x; r[4].y = 0.0; r[4].z = 1.0; \n")
          << "opcode " << opcode;
      EXPECT_EQ(stage.translator.error, "");
      // Slot 7 is named in the instruction, but nothing is fetched from it.
      EXPECT_EQ(stage.output.textureSlotMask, 0u);
    }
  }
}

// The wrapper adds `if (p) { ` or `if (!p) { ` in front and ` }` behind. Statements with braces of
// their own therefore show two pairs, and the zero case shows two blanks before the closing brace:
// its own and the wrapper's. A statement that writes nothing is still wrapped.
TEST(FetchPredication, WrapsTheStatementByTheCondition) {
  struct Case {
    const char* name;
    // Encoded words instead of fields, so that vertex and texture fetches fit in one table.
    std::array<uint32_t, 3> words;
    const char* line;
  };
  const Case cases[] = {
      {"vertex fetch on p",
       VertexFetch({.destSwizzle = FetchSwizzle("x___"), .predicated = true,
                    .predicateCondition = true}),
       "if (p) { { float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 1; "
       "r[0].x = t.x; } }"},
      {"vertex fetch on !p",
       VertexFetch({.destSwizzle = FetchSwizzle("x___"), .predicated = true,
                    .predicateCondition = false}),
       "if (!p) { { float4 t = VFetch(0, floor(r[0].x), 0, 0, 0, false, true) * 1; "
       "r[0].x = t.x; } }"},
      {"texture fetch on !p",
       TextureFetch({.destSwizzle = FetchSwizzle("x___"), .dimension = kTexture2D,
                     .useComputedLod = true, .filter = 2, .predicated = true}),
       "if (!p) { { float4 t; t = TFetch(0, float3(r[0].x, r[0].y, r[0].z), false, true, "
       "0.0000 + tbias[0].x, float2(0.0, 0.0)); r[0].x = t.x; } }"},
      {"set LOD on p",
       TextureFetch({.opcode = 24, .sourceRegister = 2, .predicated = true,
                     .predicateCondition = true}),
       "if (p) { regLod = r[2].x; }"},
      {"zero case",
       TextureFetch({.opcode = 17, .destSwizzle = FetchSwizzle("_0__"), .predicated = true,
                     .predicateCondition = true}),
       "if (p) { r[0].y = 0.0;  }"},
      {"zero case writing nothing", TextureFetch({.opcode = 17, .destSwizzle = FetchSwizzle("____"),
                                                  .predicated = true}),
       "if (!p) {  }"},
  };
  for (const Case& c : cases) {
    Stage stage(kVertex);
    stage.Emit(Decoded(c.words));
    EXPECT_EQ(stage.translator.body, std::string(c.line) + "\n") << c.name;
  }
}

// The blanks are written before the statement without looking at it, so an empty statement at
// level 3 still gives twelve blanks and a newline.
TEST(FetchLine, IndentIsFourBlanksALevel) {
  struct Case {
    uint32_t indent;
    TextureFetchFields fields;
    const char* body;
  };
  const Case cases[] = {
      {2, {.opcode = 24, .sourceRegister = 5}, "        regLod = r[5].x;\n"},
      {1, {.opcode = 24, .sourceRegister = 5}, "    regLod = r[5].x;\n"},
      // An empty zero-case statement leaves the indentation alone on its line.
      {1, {.opcode = 19, .destSwizzle = FetchSwizzle("____")}, "    \n"},
      {3, {.opcode = 19, .destSwizzle = FetchSwizzle("____")}, "            \n"},
  };
  for (const Case& c : cases) {
    Stage stage(kPixel);
    // Set after construction, as the Stage starts at level 0.
    stage.translator.indent = c.indent;
    stage.Emit(Decoded(c.fields));
    EXPECT_EQ(stage.translator.body, c.body) << "indent " << c.indent;
  }
}

TEST(FetchEntry, ProcessSwitchesGiveTheDefaultTexts) {
  // The process's own readings: the static or dynamic form by StaticVertexFetch, the lean
  // form by LeanFetchEnabled.
  const FetchSwitches process = ProcessFetchSwitches();
  // A translator made by hand starts at level 1, unlike the Stage, so the expected lines begin
  // with four blanks though no indent is set here.
  ShaderTranslator translator;
  TranslatedShader output;
  translator.output = &output;
  // Called without switches, so EmitFetch uses the process's readings; the expectation below has
  // to ask for the same choice.
  EmitFetch(translator, Decoded(kExampleFetch));
  if (StaticVertexFetch()) {
    EXPECT_EQ(translator.body,
              "    { float4 t = VFetch(3, floor(r[0].x), 12, 0, 6, false, true) * 1; r[1].x = t.x; "
              "r[1].y = t.y; r[1].z = t.z; r[1].w = 1.0; }\n");
  } else {
    EXPECT_EQ(translator.body,
              "    { float4 t = VFetchK(0, r[0].x); r[1] = VMerge(0, r[1], t); }\n");
  }
  translator.body.clear();
  // The same translator goes on as a pixel shader, since a lean call cannot occur in the vertex
  // stage.
  translator.pixel = 1;
  EmitFetch(translator, Decoded(kExampleTexture));
  // Up to the bias the two calls already differ, by name and by the number of boolean arguments,
  // so the rest of the line need not be repeated.
  const char* call = process.leanFetch
                         ? "TFetch2D(0, float3(r[2].x, r[2].y, r[2].z), false, 0.0000"
                         : "TFetch(0, float3(r[2].x, r[2].y, r[2].z), false, false, 0.0000";
  EXPECT_NE(translator.body.find(call), std::string::npos) << translator.body;
}

TEST(FetchEntry, FieldsPastTheirWidthsStayInsideTheirTexts) {
  // Records built by hand, not by the decoder: the slot counts modulo 32, selectors by their
  // low bits, and a translator without a result record still writes its line.
  FetchInstruction texture;
  // Slot 45 becomes 45 % 32 = 13 in the call, in tbias and in the mask. All-ones selectors read w
  // three times as the source, and as the destination they mean unwritten four times. Neither
  // dimension 7 nor filter 9 gets a special text.
  texture.opcode = 1;
  texture.fetchConstant = 45;
  texture.sourceSwizzle = 0xFFFFFFFF;
  texture.destSwizzle = 0xFFFFFFFF;
  texture.dimension = 7;
  texture.filter = 9;
  texture.useComputedLod = 1;
  Stage stage(kPixel);
  stage.Emit(texture);
  EXPECT_EQ(stage.translator.body,
            "{ float4 t; t = TFetch(13, float3(r[0].w, r[0].w, r[0].w), false, false, 0.0000 + "
            "tbias[13].x, float2(0.0, 0.0)); }\n");
  EXPECT_EQ(stage.output.textureSlotMask, 1u << 13);

  FetchInstruction unknown;
  // An opcode beyond the encoded range takes the zero case, where the selected constant 1 is still
  // written as 1.0.
  unknown.opcode = 99;
  unknown.destSwizzle = FetchSwizzle("1___");
  stage.Emit(unknown);
  EXPECT_EQ(Lines(stage.translator.body).back(), "r[0].x = 1.0; ");

  // Has no output set, so there is nowhere to put a record, a constant or a slot bit. What is
  // asked for is one line for each fetch and no error.
  ShaderTranslator alone;
  alone.indent = 0;
  EmitFetch(alone, Decoded(kFull), Dynamic());
  EmitFetch(alone, Decoded(TextureFetchFields{.fetchConstant = 3}), Dynamic());
  EXPECT_EQ(Lines(alone.body).size(), 2u);
  EXPECT_EQ(alone.error, "");
}

// ---------------------------------------------------------------------------------------------
// Whole translations

TEST(FetchTranslation, FetchOnlyVertexShaderRenamesRegisters) {
  // Follows one fetch through TranslateShader. The emitter writes registers as r[0], and the
  // finished HLSL has them as r0, in both vertex forms.
  ProgramBuilder b;
  b.Clause({.kind = kCfExecEnd}, {VertexFetchOp(kExampleFetch)});
  TranslatedShader shader = TranslateShader(b.Parse(0));
  ASSERT_TRUE(shader.ok) << shader.error;
  const std::string line =
      StaticVertexFetch()
          ? "    { float4 t = VFetch(3, floor(r0.x), 12, 0, 6, false, true) * 1; r1.x = t.x; "
            "r1.y = t.y; r1.z = t.z; r1.w = 1.0; }\n"
          : "    { float4 t = VFetchK(0, r0.x); r1 = VMerge(0, r1, t); }\n";
  EXPECT_NE(shader.hlsl.find(line), std::string::npos);
  EXPECT_EQ(shader.vertexFetchConstants, std::vector<uint32_t>{3});
  // One record in the dynamic form and none in the static one, matching the line chosen above.
  EXPECT_EQ(shader.vertexFetchRecords.size(), StaticVertexFetch() ? 0u : 1u);
  EXPECT_TRUE(movratest::SaveForGlslang("fetch_example_vs", shader.hlsl, false));
}

TEST(FetchTranslation, VertexFetchFailsAPixelShader) {
  ProgramBuilder b;
  // The texture fetch comes first and is acceptable by itself; the vertex fetch after it fails the
  // translation, and the text for the first is not returned.
  b.Clause({.kind = kCfExecEnd}, {TextureFetchOp({.fetchConstant = 2}), VertexFetchOp(kFull)});
  TranslatedShader shader = TranslateShader(b.Parse(1));
  EXPECT_FALSE(shader.ok);
  EXPECT_EQ(shader.error, "vertex fetch in a pixel shader");
  EXPECT_EQ(shader.hlsl, "");
}

// ---------------------------------------------------------------------------------------------
// Corpus

std::vector<FetchInstruction> Fetches(const UcodeProgram& program) {
  // Decodes each fetch into a copy, in the order ClauseInstructions lists them, so the result no
  // longer points into the program's words.
  std::vector<FetchInstruction> list;
  for (const uint32_t* words : movratest::ClauseInstructions(program, true)) {
    FetchInstruction fetch;
    DecodeFetchInstruction(fetch, words);
    list.push_back(fetch);
  }
  return list;
}

// Collects the field values that occur in the corpus and then asks for the ones that matter. If a
// program that alone covers some case is dropped, this test fails, where the translation test
// could pass with less to translate.
TEST(FetchCorpus, UsesEveryFetchForm) {
  std::set<uint32_t> formats, exponents, dimensions, filters, opcodes[2], conditions;
  std::set<int> lodModes[2];  // computed | register << 1
  std::set<bool> signs, norms, rounding, minis, unnormalized, offsets, biases;
  for (const movratest::CorpusProgram& entry : movratest::FetchCorpus()) {
    // Index 0 is the vertex stage and 1 the pixel stage, for both opcodes and lodModes.
    const int stage = entry.program.type != 0 ? 1 : 0;
    for (const FetchInstruction& f : Fetches(entry.program)) {
      opcodes[stage].insert(f.opcode);
      if (f.predicated) conditions.insert(f.predicateCondition);
      if (f.opcode == 0) {
        formats.insert(f.format);
        // Stored unsigned, so -32 goes in as 0xFFFFFFE0; the lookup further down has to make the
        // same cast to find it.
        exponents.insert(static_cast<uint32_t>(f.expAdjust));
        signs.insert(f.isSigned != 0);
        norms.insert(f.normalized != 0);
        rounding.insert(f.roundIndex != 0);
        minis.insert(f.mini != 0);
      } else if (f.opcode == 1) {
        dimensions.insert(f.dimension);
        filters.insert(f.filter);
        // The shift binds tighter than the `|`: 1 is computed alone, 2 register alone, 3 both and
        // 0 neither.
        lodModes[stage].insert(f.useComputedLod | f.useRegisterLod << 1);
        unnormalized.insert(f.unnormalized != 0);
        offsets.insert(f.texelOffsetX != 0 || f.texelOffsetY != 0);
        biases.insert(f.lodBias != 0);
      }
    }
  }
  for (uint32_t format : {6, 7, 16, 17, 25, 26, 31, 32, 33, 34, 35, 36, 37, 38, 57})
    EXPECT_EQ(formats.count(format), 1u) << "format " << format;
  for (int32_t e : {-32, -1, 0, 1, 31})
    EXPECT_EQ(exponents.count(static_cast<uint32_t>(e)), 1u) << "exponent " << e;
  // A set equal to this one has seen the flag both on and off.
  const std::set<bool> both = {false, true};
  EXPECT_EQ(signs, both);
  EXPECT_EQ(norms, both);
  EXPECT_EQ(rounding, both);
  EXPECT_EQ(minis, both);
  EXPECT_EQ(unnormalized, both);
  EXPECT_EQ(offsets, both);
  EXPECT_EQ(biases, both);
  EXPECT_EQ(dimensions, (std::set<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(filters, (std::set<uint32_t>{0, 1, 2, 3}));
  // Pixel programs must show all four combinations. For vertex programs the next check asks for at
  // least one fetch with the register bit, that is mode 2 or 3.
  EXPECT_EQ(lodModes[1], (std::set<int>{0, 1, 2, 3}));
  EXPECT_GE(lodModes[0].count(2) + lodModes[0].count(3), 1u) << "vertex register LOD";
  EXPECT_EQ(conditions, (std::set<uint32_t>{0, 1}));
  // Each stage must use its handled opcodes and two that fall to the zero case: 16 and 25 for
  // vertex, 17 and 26 for pixel. Opcode 0, the vertex fetch, is asked of vertex programs alone,
  // because a pixel shader refuses it.
  for (uint32_t op : {0u, 1u, 18u, 24u, 16u, 25u}) EXPECT_EQ(opcodes[0].count(op), 1u) << op;
  for (uint32_t op : {1u, 18u, 24u, 17u, 26u}) EXPECT_EQ(opcodes[1].count(op), 1u) << op;
}

// Translates the whole corpus and saves each text, whether or not the table below has a row for
// it; a row adds exact expectations for the program it names.
TEST(FetchCorpus, EveryProgramTranslatesAndIsSavedForGlslang) {
  struct Facts {
    const char* name;
    uint32_t textureSlotMask;
    std::vector<uint32_t> vertexFetchConstants;
    size_t vertexFetches;  // records in the dynamic form
    bool miniIndex;        // the text keeps the index in vfi
  };
  // The masks have one bit per slot used: 0x00000107 is slots 0, 1, 2 and 8, and 0x00C00000 is
  // slots 22 and 23. The constants stand in order of first use, not sorted.
  const Facts facts[] = {
      {"fetch_vertex_formats_vs", 0, {0, 3, 7, 95, 40, 1}, 15, false},
      {"fetch_vertex_exponents_vs", 0, {6}, 6, false},
      {"fetch_vertex_mini_vs", 0, {0, 9, 12}, 6, false},
      {"fetch_vertex_mini_index_vs", 0, {2}, 3, true},
      {"fetch_vertex_predicated_vs", 0, {5}, 3, false},
      {"fetch_texture_vs", 0x00000107u, {1}, 1, false},
      {"fetch_texture_dims_ps", 0x8000000Fu, {}, 0, false},
      {"fetch_texture_lod_ps", 0x00000030u, {}, 0, false},
      {"fetch_texture_bias_filter_ps", 0x00C00000u, {}, 0, false},
      {"fetch_gradients_zero_ps", 0x00000100u, {}, 0, false},
      {"fetch_zero_vs", 0, {}, 0, false},
  };
  // Remembers which rows found their program, since a row that matches nothing would otherwise go
  // unnoticed.
  std::set<std::string> checked;
  for (const movratest::CorpusProgram& entry : movratest::FetchCorpus()) {
    const bool pixel = entry.program.type != 0;
    TranslatedShader shader = TranslateShader(entry.program);
    // Ends the test at the first program that fails, before an empty text is saved or compared.
    ASSERT_TRUE(shader.ok) << entry.name << ": " << shader.error;
    EXPECT_TRUE(movratest::SaveForGlslang(entry.name, shader.hlsl, pixel)) << entry.name;
    for (const Facts& f : facts) {
      if (entry.name != f.name) continue;
      checked.insert(f.name);
      EXPECT_EQ(shader.textureSlotMask, f.textureSlotMask) << f.name;
      // Under MOVRA_NO_MINI_CONST the mini fetches add their own constants.
      const std::vector<uint32_t>& constants =
          ProcessFetchSwitches().noMiniConstant && entry.name == "fetch_vertex_mini_vs"
              ? std::vector<uint32_t>{9, 30, 0, 12}
              : f.vertexFetchConstants;
      // One arm of the choice above is a new vector, so `constants` refers to a temporary, which
      // lives as long as the reference does.
      EXPECT_EQ(shader.vertexFetchConstants, constants) << f.name;
      EXPECT_EQ(shader.vertexFetchRecords.size(), StaticVertexFetch() ? 0u : f.vertexFetches)
          << f.name;
      // The declaration of vfi shows that the index is being kept; it must be there for the one
      // row that expects it and absent for the others.
      EXPECT_EQ(shader.hlsl.find("float vfi = 0;") != std::string::npos, f.miniIndex) << f.name;
    }
  }
  // A set ignores repeats, so this counts distinct rows that were checked, not corpus programs.
  EXPECT_EQ(checked.size(), std::size(facts)) << "a corpus program named above is missing";
}

}  // namespace

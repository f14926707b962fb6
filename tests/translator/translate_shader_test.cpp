/*
 * Checks the translation of guest microcode to HLSL at two levels. ShaderText gets hand-written
 * bodies through WithBody, which pins how the wrapper declares registers, rewrites r[n] and oC[n]
 * and closes both stages. TranslateShader gets programs from ProgramBuilder or the shared corpus,
 * covering refusal, complete shaders and exact output. For the exact check, OwnText cuts the fixed
 * HLSL texts out of a result and Fnv1a hashes what remains. The lean-fetch and vertex-fetch
 * switches are fixed for the life of the process, so a run compares one of the two hash columns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hlsl_check.h"
#include "support/scoped_switch.h"
#include "support/shader_corpus.h"
#include "support/ucode_assembler.h"
#include "translator/shader_texts.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::ScopedSwitch;

// Advances by one character after a hit, so overlapping occurrences count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The length test must come first; without it the subtraction would wrap for a short text and
  // compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Skips the emitters: the stage (0 for vertex, 1 for pixel) and the body are set by hand and the
// other fields keep their defaults. Tests that need miniIndex or writesDepth set them on the
// returned object.
ShaderTranslator WithBody(uint8_t pixel, std::string body) {
  ShaderTranslator translator;
  translator.pixel = pixel;
  translator.body = std::move(body);
  return translator;
}

TEST(TranslateShader, ProgramWithoutEndIsRefusedBeforeAnyEmitter) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExec}, {});  // no exec end anywhere
  UcodeProgram program = builder.Parse(0);
  // Confirms that the parser itself saw no end; otherwise the refusal below could come from some
  // other cause.
  ASSERT_FALSE(program.endFound);
  TranslatedShader shader = TranslateShader(program);
  EXPECT_FALSE(shader.ok);
  EXPECT_EQ(shader.error, "no end of program");
  EXPECT_TRUE(shader.hlsl.empty());
  EXPECT_TRUE(shader.reachNodes.empty());
}

TEST(TranslateShader, TrivialBodiesMakeWholeShadersOfBothStages) {
  // A lone exec end with no instructions is the smallest accepted program. It uses no constants
  // and exports nothing, so the text consists of the fixed texts and the wrapper's own lines.
  for (uint8_t type : {0, 1}) {
    ProgramBuilder builder;
    builder.Clause({.kind = kCfExecEnd}, {});
    TranslatedShader shader = TranslateShader(builder.Parse(type));
    ASSERT_TRUE(shader.ok) << shader.error;
    EXPECT_TRUE(shader.error.empty());
    EXPECT_EQ(shader.hlsl.find(ShaderPrelude()), 0u);
    EXPECT_EQ(shader.constantCount, 0u);
    EXPECT_EQ(shader.outputMask, 0u);
    EXPECT_TRUE(movratest::SaveForGlslang(type ? "trivial_ps" : "trivial_vs", shader.hlsl, type));
  }
}

TEST(ShaderText, VertexWrapperDeclaresR0EvenWhenTheBodyNeverNamesIt) {
  // The body names r7 before r2, so this also shows that declarations are sorted by number and not
  // by first use. r0 is added because the wrapper itself stores the vertex index in it.
  std::string text = ShaderText(WithBody(0, "    r[7].x = 1.0;\n    r[2].y = r[7].x;\n"), false, false);
  // The body's registers in ascending order, then r0 for the vertex index.
  EXPECT_NE(text.find("{\n    float4 r2 = 0;\n    float4 r7 = 0;\n    float4 r0 = 0;\n"
                      "    [unroll] for (int j = 0; j < 16; j++) o[j] = 0;\n"
                      "    r0.x = float(vindex);"),
            std::string::npos);
  EXPECT_NE(text.find("    r7.x = 1.0;\n    r2.y = r7.x;\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(text, std::string(VertexEpilogue())));
  EXPECT_EQ(Count(text, "float4 r0 = 0;"), 1u);
  EXPECT_EQ(text.find("float vfi"), std::string::npos);

  // Here the body names r0 itself, and it must still be declared once, since a second declaration
  // would not compile. miniIndex adds vfi, which stands before the body so that its statements can
  // use it.
  ShaderTranslator mini = WithBody(0, "    r[0].y = 2.0;\n");
  mini.miniIndex = 1;
  text = ShaderText(mini, false, false);
  EXPECT_NE(text.find("    float4 r0 = 0;\n    [unroll]"), std::string::npos);
  EXPECT_NE(text.find("    if (gTess) { r0.y = gTessUV.x; r0.z = gTessUV.y; }\n"
                      "    float vfi = 0; // the index of the last full vertex fetch, for its mini "
                      "fetches\n    r0.y = 2.0;\n"),
            std::string::npos);
}

TEST(ShaderText, PixelRegistersComeFromInterpolatorsUpToFifteen) {
  // The interpolator array has 16 entries, so r3 can start from input.o[3] while r20 has no input
  // and starts at zero.
  std::string text = ShaderText(WithBody(1, "    oC[0] = r[3] + r[20];\n"), false, true);
  EXPECT_NE(text.find("float4 main(VSOut input) : SV_Target0\n{\n"
                      "    float4 r3 = input.o[3];\n    float4 r20 = 0;\n"
                      "    float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;\n"),
            std::string::npos);
  // The point-sprite override is written for r3 alone: r20 cannot receive an interpolator, and
  // registers the body does not name are not declared. It stands before the body so that the first
  // read already sees the replaced value.
  EXPECT_EQ(Count(text, "if (pinfo.y == "), 1u);
  EXPECT_NE(text.find("    if (pinfo.y == 3u) r3 = float4(((pinfo.z & 65536u) ? "
                      "floor(input.pos.xy) : input.pos.xy) * pinfo2.yz, input.pcoord);\n"
                      "    oC[0] = r3 + r20;\n"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(text, std::string(PixelAlphaTestTail()) + "    return oC[0];\n}\n"));
}

TEST(ShaderText, RegisterPostPass) {
  // A register is rewritten when r does not follow a letter, digit, underscore or dot and the
  // brackets hold a plain number up to 63. Leading zeros are dropped, so r[05] becomes r5. In
  // r[r[1]] the outer index is no number and stays, yet the scan goes on inside it and rewrites
  // the inner register.
  struct Case {
    const char* body;
    const char* rewritten;
  } cases[] = {
      {"r[3].x = 0;", "r3.x = 0;"},  // at the very start of the body
      {"t = (r[3].x);", "t = (r3.x);"},
      {"t = ar[3];", "t = ar[3];"},
      {"t = 9r[3];", "t = 9r[3];"},
      {"t = s.r[3];", "t = s.r[3];"},
      {"t = _r[3];", "t = _r[3];"},
      {"t = r[05];", "t = r5;"},
      {"t = r[63];", "t = r63;"},
      {"t = r[64];", "t = r[64];"},
      {"t = r[];", "t = r[];"},
      {"t = r[3;", "t = r[3;"},
      {"t = r[x];", "t = r[x];"},
      {"t = r[99999999999999999999999];", "t = r[99999999999999999999999];"},
      {"t = r[3]r[4];", "t = r3r4;"},  // the character before the second is the ']'
      {"t = r[r[1]];", "t = r[r1];"},
  };
  for (const Case& c : cases) {
    std::string text = ShaderText(WithBody(1, c.body), false, true);
    // Joining the expected body to the alpha tail ties the match to the end of the body, so stray
    // or lost characters there fail too.
    std::string tail = std::string(c.rewritten) + std::string(PixelAlphaTestTail());
    EXPECT_NE(text.find(tail), std::string::npos) << c.body;
  }
  // The pass copies the text in blocks: registers at every place of a block, with and without
  // a second one in the same block, and one that lies across two blocks.
  for (size_t pad = 0; pad < 72; ++pad) {
    // The additions give no second register, one close by, one farther along, and one after vc[9],
    // whose brackets must survive. The trailing semicolons vary how much text follows the last
    // register.
    for (const char* after : {"", " r[12].y", "      r[4]", "vc[9].x r[1]"}) {
      const std::string body =
          std::string(pad, ' ') + "r[7].x = " + after + std::string(pad % 5, ';');
      std::string rewritten = body;
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"r[7]", "r7"},
                                     {"r[12]", "r12"}, {"r[4]", "r4"}, {"r[1]", "r1"}}) {
        const size_t at = rewritten.find(from);
        // Replacing the first hit is enough, because no register occurs twice in these bodies.
        if (at != std::string::npos) rewritten.replace(at, from.size(), to);
      }
      const std::string text = ShaderText(WithBody(1, body), false, true);
      EXPECT_NE(text.find(rewritten + std::string(PixelAlphaTestTail())), std::string::npos)
          << '"' << body << '"';
    }
  }
  // Only registers that were rewritten are declared.
  std::string text = ShaderText(WithBody(1, "t = r[64] + r[05] + ar[9];"), false, true);
  EXPECT_NE(text.find("float4 r5 = input.o[5];"), std::string::npos);
  EXPECT_EQ(text.find("float4 r9"), std::string::npos);
  EXPECT_EQ(text.find("float4 r64"), std::string::npos);
}

TEST(ShaderText, ColourExportsBecomeScalarsUnlessKeptAsAnArray) {
  const std::string body = "    oC[0] = r[1];\n    oC[3].x = oC[1].y;\n";
  // The last argument chooses the form: false splits the exports into four scalars, true keeps the
  // array. All four scalars are declared although this body does not touch colour 2.
  std::string scalars = ShaderText(WithBody(1, body), false, false);
  EXPECT_NE(scalars.find("    float4 oC0 = 0, oC1 = 0, oC2 = 0, oC3 = 0;\n"), std::string::npos);
  EXPECT_NE(scalars.find("    oC0 = r1;\n    oC3.x = oC1.y;\n"), std::string::npos);
  EXPECT_EQ(scalars.find("oC[4]"), std::string::npos);
  // The scalar form wraps oC0 in a one-element array so that the closing line still reads "return
  // oC[0];", the spelling the corpus test below searches for.
  EXPECT_TRUE(EndsWith(scalars, "    float4 oC[1] = { oC0 };\n    return oC[0];\n}\n"));
  EXPECT_EQ(Count(scalars, "return oC[0];"), 1u);

  std::string array = ShaderText(WithBody(1, body), false, true);
  EXPECT_NE(array.find("float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(array, "    return oC[0];\n}\n"));
  EXPECT_EQ(array.find("oC0"), std::string::npos);

  ShaderTranslator depth = WithBody(1, body);
  depth.writesDepth = 1;
  std::string withDepth = ShaderText(depth, false, false);
  // Comparing the position with the prelude's size shows that the record and main follow it with
  // nothing between. oD starts from the incoming depth, so a body that never writes oD.x returns
  // that depth.
  EXPECT_EQ(withDepth.find("struct PSOut { float4 c : SV_Target0; float d : SV_Depth; };\n"
                           "PSOut main(VSOut input)\n{\n"
                           "    float4 oD = float4(input.pos.z, 0, 0, 0);\n"),
            ShaderPrelude().size());
  EXPECT_TRUE(EndsWith(withDepth, "    PSOut o; o.c = oC0; o.d = saturate(oD.x); return o;\n}\n"));
}

TEST(ShaderText, ColourExportsAreRenamedInTheRegisterPass) {
  struct Case {
    const char* body;
    const char* rewritten;
  };
  // Colour exports follow different rules from registers: they need no boundary before the name,
  // the index must be a single digit from 0 to 3, and a leading zero is not accepted, so oC[03]
  // stays while r[05] would change. Register rewriting still works inside an index that is left
  // alone.
  const Case cases[] = {
      {"oC[1] = r[2];", "oC1 = r2;"},
      {"xoC[2].y = r[2]oC[3];", "xoC2.y = r2oC3;"},  // colour names need no boundary
      {"oC[4] = oC[k] + oC[r[1]];", "oC[4] = oC[k] + oC[r1];"},
      {"oC[0", "oC[0"},
      {"oC[03] = C[1] + o[2];", "oC[03] = C[1] + o[2];"},
      {"r[1]oC[0]r[2]", "r1oC0r2"},
  };
  for (const Case& c : cases) {
    std::string text = ShaderText(WithBody(1, c.body), false, false);
    EXPECT_NE(text.find(std::string("oC3 = 0;\n    float ps = 0")), std::string::npos) << c.body;
    // Matches just the start of the alpha tail, because further on the tail names oC[0], which is
    // renamed in this form and would no longer equal the source text.
    EXPECT_NE(text.find(c.rewritten + std::string(PixelAlphaTestTail().substr(0, 20))),
              std::string::npos)
        << c.body;
  }
  // The alpha tail reads colour 0 under the scalar's name too; only the body's registers are
  // declared.
  std::string text = ShaderText(WithBody(1, "oC[0] = r[7];"), false, false);
  EXPECT_EQ(text.find("oC[0]."), std::string::npos);
  EXPECT_NE(text.find("float alpha = oC0.a;"), std::string::npos);
  // The first "float4 r" after the prelude must be the declaration of r7, and the count below
  // shows that it is also the last. The prelude is excluded because it has declarations of its
  // own.
  EXPECT_EQ(text.find("float4 r", ShaderPrelude().size()), text.find("float4 r7 = input.o[7];"));
  EXPECT_EQ(Count(text.substr(ShaderPrelude().size()), "float4 r"), 1u);
}

TEST(ShaderText, WithDepthTheLastReturnOfColourZeroReadsTheOneElementArray) {
  // The depth form returns its record, so a return of colour 0 in the body is the last one.
  ShaderTranslator depth = WithBody(1,
                                    "    return oC[0];\n}\n    oC[1] = r[1];\n"
                                    "    return oC[0];\n}\n    oC[2] = r[2];\n");
  depth.writesDepth = 1;
  std::string text = ShaderText(depth, false, false);
  EXPECT_NE(text.find("    return oC0;\n}\n    oC1 = r1;\n"
                      "    float4 oC[1] = { oC0 };\n    return oC[0];\n}\n    oC2 = r2;\n"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(text, "    PSOut o; o.c = oC0; o.d = saturate(oD.x); return o;\n}\n"));
  EXPECT_EQ(Count(text, "float4 oC[1]"), 1u);

  // Without such a return the depth form has none.
  depth.body = "    oD.x = r[1].x;\n";
  // With nothing to return as oC[0], the array would have no use, so it must not be written.
  EXPECT_EQ(ShaderText(depth, false, false).find("float4 oC[1]"), std::string::npos);
  // As an array the exports keep their names.
  depth.body = "    return oC[0];\n}\n";
  text = ShaderText(depth, false, true);
  EXPECT_EQ(text.find("oC0"), std::string::npos);
  EXPECT_TRUE(EndsWith(text, "    PSOut o; o.c = oC[0]; o.d = saturate(oD.x); return o;\n}\n"));
}

TEST(ShaderText, LeanFetchTextFollowsThePrelude) {
  std::string lean = ShaderText(WithBody(0, ""), true, false);
  // The lean text must come directly after the prelude, so the two joined are compared as one
  // prefix. The plain form must not contain it at all.
  std::string head = std::string(ShaderPrelude()) + std::string(LeanFetchText());
  EXPECT_EQ(lean.compare(0, head.size(), head), 0);
  std::string plain = ShaderText(WithBody(0, ""), false, false);
  EXPECT_EQ(plain.find(LeanFetchText()), std::string::npos);
}

TEST(TranslateShader, ProcessWideSwitchesAreReadOnce) {
  // Both values are read before the environment is changed. If the flips came first, an earliest
  // read in this process would pick up the flipped settings and the comparisons would prove
  // nothing.
  const bool lean = LeanFetchEnabled();
  const bool staticFetch = StaticVertexFetch();
  ScopedSwitch flipLean("MOVRA_LEAN_FETCH", lean ? nullptr : "1");
  ScopedSwitch flipDynamic("MOVRA_DYNAMIC_VFETCH", staticFetch ? "1" : nullptr);
  EXPECT_EQ(LeanFetchEnabled(), lean);
  EXPECT_EQ(StaticVertexFetch(), staticFetch);
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd}, {});
  TranslatedShader shader = TranslateShader(builder.Parse(0));
  ASSERT_TRUE(shader.ok);
  // The translator has to follow the stored value too, not the environment as it stands now.
  EXPECT_EQ(shader.hlsl.find(LeanFetchText()) != std::string::npos, lean);
}

TEST(TranslateShader, ControlFlowCorpusTranslatesAndIsSavedForGlslang) {
  for (const movratest::CorpusProgram& entry : movratest::ControlFlowCorpus()) {
    // Entries with a nonzero type are pixel shaders; each of those must return colour 0 in the
    // array spelling, whatever its control flow.
    TranslatedShader shader = TranslateShader(entry.program);
    ASSERT_TRUE(shader.ok) << entry.name << ": " << shader.error;
    EXPECT_TRUE(movratest::SaveForGlslang(entry.name, shader.hlsl, entry.program.type != 0));
    if (entry.program.type != 0) {
      EXPECT_NE(shader.hlsl.find("return oC[0];"), std::string::npos) << entry.name;
    }
  }
}

// --- The corpus texts, byte for byte --------------------------------------------------------

uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  // The cast matters where char is signed: a byte such as 0xFF would otherwise extend to 64 ones
  // and change the upper half of the hash. The product is meant to wrap at 64 bits.
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return hash;
}

// What the emitters and the wrapper wrote: the prelude, the vertex epilogue and the alpha tail
// are cut out, so an edit of src/shaders/ leaves the hashes alone. Empty when a piece is missing.
std::string OwnText(std::string text, bool pixel) {
  // The prelude must stand at the very start; finding it elsewhere counts as missing.
  if (text.compare(0, ShaderPrelude().size(), ShaderPrelude()) != 0) return {};
  text.erase(0, ShaderPrelude().size());
  std::string tail(pixel ? PixelAlphaTestTail() : VertexEpilogue());
  if (pixel) {
    // Under the colour exports' scalar names.
    for (size_t at = tail.find("oC[0]"); at != std::string::npos; at = tail.find("oC[0]", at))
      tail.replace(at, 5, "oC0");
  }
  // Searches from the end, since the fixed closing text follows the body. For pixel shaders the
  // return lines after the tail are the wrapper's own and stay in the hash.
  const size_t at = text.rfind(tail);
  if (at == std::string::npos) return {};
  text.erase(at, tail.size());
  return text;
}

// Every corpus program's text under the default switches, in both vertex-fetch forms. A change
// of any emitted byte changes a hash; where the change is meant, the failure names the hash the
// entry takes in this run's form (the other form runs with MOVRA_DYNAMIC_VFETCH set).
TEST(TranslateShader, CorpusTextsKeepTheirBytes) {
  for (const char* name :
       {"MOVRA_LEAN_FETCH", "MOVRA_COLOR_EXPORT_ARRAY", "MOVRA_FULL_ALU", "MOVRA_SC_NEG",
        "MOVRA_NO_MINI_CONST", "MOVRA_NO_1D_TEXTURES", "MOVRA_NO_REGISTER_LOD",
        "MOVRA_NO_FETCH_FILTER_OVERRIDE", "MOVRA_NO_MINI_INDEX", "MOVRA_NO_FORWARD_CF",
        "MOVRA_NO_REACHABLE_CF", "MOVRA_NO_CF_PAST_END"}) {
    // Being set is enough to skip, even with an empty value. MOVRA_DYNAMIC_VFETCH is not listed
    // because the table has a column for it.
    if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " changes the texts";
  }
  // Equal values in both columns mean that the program's text does not depend on the vertex-fetch
  // form. A change to fetch code can therefore need a new value in each column, which takes two
  // runs to collect.
  struct Entry {
    const char* name;
    uint64_t staticForm;
    uint64_t dynamicForm;
  };
  const Entry entries[] = {
      {"cf_straight_vs", 0xEEFD0B3BAC7820C2ull, 0xEEFD0B3BAC7820C2ull},
      {"cf_conditional_execs_vs", 0x1B4F6786F150218Full, 0x1B4F6786F150218Full},
      {"cf_forward_jump_vs", 0x313B8317D06096A9ull, 0x313B8317D06096A9ull},
      {"cf_loops_vs", 0x2A664386C95C3193ull, 0x2A664386C95C3193ull},
      {"cf_calls_vs", 0x432F520EB6DB8211ull, 0x432F520EB6DB8211ull},
      {"cf_backward_jump_vs", 0x2885207D47FFF821ull, 0x2885207D47FFF821ull},
      {"cf_straight_ps", 0x23121175C42D14E4ull, 0x23121175C42D14E4ull},
      {"cf_conditional_execs_ps", 0xB1CA392445E4F6EAull, 0xB1CA392445E4F6EAull},
      {"cf_forward_jump_ps", 0xFD432827FDAB41C5ull, 0xFD432827FDAB41C5ull},
      {"cf_loops_ps", 0x46ECF37F23D62F56ull, 0x46ECF37F23D62F56ull},
      {"cf_calls_ps", 0x766A7C30795B3771ull, 0x766A7C30795B3771ull},
      {"cf_backward_jump_ps", 0x83732C62C97A65E4ull, 0x83732C62C97A65E4ull},
      {"alu_vector_ops_vs", 0xC0E14507331B2D83ull, 0xC0E14507331B2D83ull},
      {"alu_scalar_ops_vs", 0x5FA87E75E07E7B50ull, 0x5FA87E75E07E7B50ull},
      {"alu_predicated_relative_vs", 0x622599B384FBBEB3ull, 0x622599B384FBBEB3ull},
      {"alu_vector_ops_ps", 0x0437EFDD22893433ull, 0x0437EFDD22893433ull},
      {"alu_scalar_ops_ps", 0x715DE4DB8C0AD57Full, 0x715DE4DB8C0AD57Full},
      {"alu_predicated_relative_ps", 0x952ED9E8138AFDBCull, 0x952ED9E8138AFDBCull},
      {"alu_exports_vs", 0x24E5E46736A9E3E9ull, 0x24E5E46736A9E3E9ull},
      {"alu_exports_ps", 0x8081FA2D1CD34953ull, 0x8081FA2D1CD34953ull},
      {"fetch_vertex_formats_vs", 0x34F995180510B536ull, 0xC6C48296D0DE95EAull},
      {"fetch_vertex_exponents_vs", 0xDC64A7BCB453DD6Dull, 0x6AF5A828A35D7568ull},
      {"fetch_vertex_mini_vs", 0x29A9C8B2D0C7AC28ull, 0x4D869FD82B3E42DBull},
      {"fetch_vertex_mini_index_vs", 0xA8B051F557C60F3Cull, 0x028015EB7DF03C4Eull},
      {"fetch_vertex_predicated_vs", 0x2FF01AD123770D04ull, 0xD43FDFFC52B0B185ull},
      {"fetch_texture_vs", 0x1AB8383923697B3Bull, 0xB2F84B863A934544ull},
      {"fetch_texture_dims_ps", 0xFD5B3DBDE54FC92Bull, 0xFD5B3DBDE54FC92Bull},
      {"fetch_texture_lod_ps", 0xF2C67835939D25EEull, 0xF2C67835939D25EEull},
      {"fetch_texture_bias_filter_ps", 0x03832C1CD8E9E1A0ull, 0x03832C1CD8E9E1A0ull},
      {"fetch_gradients_zero_ps", 0x6B556E5D85EBE065ull, 0x6B556E5D85EBE065ull},
      {"fetch_zero_vs", 0xAFC9DAB795BBF2F0ull, 0xAFC9DAB795BBF2F0ull},
  };
  const bool staticForm = StaticVertexFetch();
  // Collects the names met in the corpus, so that the last loop can report table rows whose
  // program no longer exists.
  std::vector<std::string> seen;
  for (const movratest::CorpusProgram& program : movratest::ShaderCorpus()) {
    seen.push_back(program.name);
    TranslatedShader shader = TranslateShader(program.program);
    ASSERT_TRUE(shader.ok) << program.name << ": " << shader.error;
    const std::string own = OwnText(shader.hlsl, program.program.type != 0);
    // An empty result would still hash to a value and be reported as a changed text, hiding the
    // real cause.
    ASSERT_FALSE(own.empty()) << program.name << ": the fixed texts are not where they belong";
    const uint64_t hash = Fnv1a(own);
    const Entry* entry = nullptr;
    for (const Entry& e : entries)
      if (program.name == e.name) entry = &e;
    char line[128];
    std::snprintf(line, sizeof line, "0x%016llXull", static_cast<unsigned long long>(hash));
    if (entry == nullptr) {
      ADD_FAILURE() << program.name << " has no entry; its "
                    << (staticForm ? "static" : "dynamic") << "-form hash is " << line;
      // A missing entry is reported and the loop goes on, so one run prints the hashes of all new
      // programs. A failed translation, by contrast, ends the test at once.
      continue;
    }
    EXPECT_EQ(hash, staticForm ? entry->staticForm : entry->dynamicForm)
        << program.name << ": the text changed; its " << (staticForm ? "static" : "dynamic")
        << "-form hash is now " << line;
  }
  for (const Entry& e : entries)
    EXPECT_NE(std::find(seen.begin(), seen.end(), e.name), seen.end()) << e.name << " is gone";
}

}  // namespace
}  // namespace quab2gpu

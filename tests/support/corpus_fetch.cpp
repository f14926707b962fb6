// Programs of fetches: vertex fetches of every format with signed, normalized, exponent and
// rounding variants, mini fetches with and without the kept index, predicated fetches, texture
// fetches of every dimension, LOD mode, bias, offset and filter, get gradients, set LOD and the
// opcodes that write zeros. Fetches only; the registers they write are simply left in place.
#include <algorithm>
#include <iterator>

#include "support/shader_corpus.h"
#include "support/ucode_assembler.h"

namespace movratest {
namespace {

using namespace ucode;
using namespace quab2gpu;

// The type has to suit the list it is passed with: opcode 18 gets gradients in a pixel shader but
// writes zeros in a vertex shader.
constexpr uint8_t kVertex = 0;
constexpr uint8_t kPixel = 1;

// Fields left out of a braced list keep the defaults of TextureFetchFields; those named must
// follow the order the struct declares them in, or the list does not compile.
ClauseInstruction Tex(TextureFetchFields fields) { return TextureFetchOp(fields); }

// One full fetch per format, the other fields cycling with the index at different periods.
// Destinations run from 1 to 15, so register 0, the index each fetch reads, is not overwritten.
std::vector<ClauseInstruction> VertexFormats() {
  const uint32_t formats[] = {6, 7, 16, 17, 25, 26, 31, 32, 33, 34, 35, 36, 37, 38, 57};
  const uint32_t constants[] = {0, 3, 7, 95, 40, 1};
  const char* swizzles[] = {"xyzw", "xy01", "x___", "zyx1"};
  std::vector<ClauseInstruction> fetches;
  for (uint32_t i = 0; i < std::size(formats); ++i) {
    // For i = 7 this gives format 32 into register 8 with swizzle "zyx1", constant 3, stride 11
    // and offset 7, signed, normalized and rounded. Sign and normalization repeat together every
    // six fetches, which covers all four pairs. Inserting a format shifts the fields of those
    // after it.
    fetches.push_back(VertexFetchOp({.destRegister = 1 + i,
                                     .destSwizzle = FetchSwizzle(swizzles[i % 4]),
                                     .sourceRegister = 0,
                                     .sourceComponent = 0,
                                     .fetchConstant = constants[i % std::size(constants)],
                                     .format = formats[i],
                                     .stride = 4 + i,
                                     .offset = i,
                                     .isSigned = i % 2 == 1,
                                     .normalized = i % 3 != 0,
                                     .roundIndex = i % 4 == 3}));
  }
  return fetches;
}

// Six fetches alike but for destination and exponent, so expAdjust alone makes their results
// differ. The exponents take both ends of a signed six-bit range, -32 and 31, and the values
// around zero.
std::vector<ClauseInstruction> VertexExponents() {
  std::vector<ClauseInstruction> fetches;
  uint32_t dest = 1;
  for (int32_t exponent : {-32, -1, 0, 1, 5, 31})
    fetches.push_back(VertexFetchOp({.destRegister = dest++, .fetchConstant = 6, .format = 38,
                                     .stride = 4, .expAdjust = exponent}));
  return fetches;
}

// A mini fetch before any full one, then two full fetches each followed by minis that take
// their index, stride and rounding.
std::vector<ClauseInstruction> VertexMini() {
  // The order matters: a mini moved across a full fetch would take another index and stride. The
  // minis into registers 3 and 6 go with stride 6 and the rounded index from register 1, the one
  // into 7 with stride 4 and register 0. No destination is register 0 or 1, so both indices
  // survive.
  return {
      VertexFetchOp({.destRegister = 5, .fetchConstant = 9, .format = 6, .offset = 1,
                     .mini = true}),
      VertexFetchOp({.destRegister = 2, .sourceRegister = 1, .sourceComponent = 1,
                     .fetchConstant = 9, .format = 37, .stride = 6, .roundIndex = true}),
      VertexFetchOp({.destRegister = 3, .destSwizzle = FetchSwizzle("xy01"), .fetchConstant = 30,
                     .format = 25, .offset = 2, .isSigned = true, .mini = true,
                     .expAdjust = -1}),
      VertexFetchOp({.destRegister = 6, .destSwizzle = FetchSwizzle("zyx_"), .format = 6,
                     .offset = 3, .normalized = false, .mini = true}),
      VertexFetchOp({.destRegister = 4, .sourceRegister = 0, .sourceComponent = 0,
                     .fetchConstant = 12, .format = 38, .stride = 4}),
      VertexFetchOp({.destRegister = 7, .format = 26, .offset = 1, .isSigned = true,
                     .mini = true}),
  };
}

// The full fetch overwrites its own index register, so its minis index through vfi.
std::vector<ClauseInstruction> VertexMiniIndex() {
  // Once the first fetch has run, register 0 holds vertex data, and a mini that read it again
  // would address the wrong element.
  return {
      VertexFetchOp({.destRegister = 0, .sourceRegister = 0, .sourceComponent = 0,
                     .fetchConstant = 2, .format = 37, .stride = 5, .roundIndex = true}),
      VertexFetchOp({.destRegister = 1, .fetchConstant = 2, .format = 6, .offset = 2,
                     .mini = true}),
      VertexFetchOp({.destRegister = 2, .destSwizzle = FetchSwizzle("x___"), .fetchConstant = 2,
                     .format = 36, .offset = 3, .mini = true}),
  };
}

// Two fetches on opposite predicate conditions write different registers, so neither can hide
// whether the other ran. The third is not predicated and its swizzle names none of x, y, z and w.
std::vector<ClauseInstruction> VertexPredicated() {
  return {
      VertexFetchOp({.destRegister = 1, .fetchConstant = 5, .format = 38, .stride = 4,
                     .predicated = true, .predicateCondition = true}),
      VertexFetchOp({.destRegister = 2, .fetchConstant = 5, .format = 6, .stride = 4,
                     .offset = 1, .predicated = true, .predicateCondition = false}),
      VertexFetchOp({.destRegister = 3, .destSwizzle = FetchSwizzle("____"), .fetchConstant = 5,
                     .format = 6, .stride = 4, .offset = 2}),
  };
}

// A vertex shader that samples: a vertex fetch gives the coordinates, set LOD the register
// level; every dimension; get gradients and other opcodes write zeros here.
std::vector<ClauseInstruction> VertexTextures() {
  // Register 1 has to be filled first, because the set LOD (opcode 24) and the samples read it.
  // The set LOD must in turn precede the sample into register 2, the one here with useRegisterLod.
  return {
      VertexFetchOp({.destRegister = 1, .fetchConstant = 1, .format = 38, .stride = 4}),
      Tex({.opcode = 24, .sourceRegister = 1, .sourceSwizzle = CoordSwizzle("w")}),
      Tex({.destRegister = 2, .sourceRegister = 1, .fetchConstant = 0, .dimension = kTexture2D,
           .useComputedLod = true, .useRegisterLod = true, .filter = 2}),
      Tex({.destRegister = 3, .sourceRegister = 1, .fetchConstant = 1, .dimension = kTexture3D,
           .useComputedLod = true, .filter = 1}),
      Tex({.destRegister = 4, .sourceRegister = 1, .fetchConstant = 2, .dimension = kTextureCube,
           .filter = 3}),
      Tex({.destRegister = 5, .sourceRegister = 1, .fetchConstant = 8, .dimension = kTexture1D,
           .lodBias = 1.5f, .filter = 0}),
      Tex({.opcode = 18, .destRegister = 6, .sourceRegister = 1}),
      Tex({.opcode = 16, .destRegister = 7, .destSwizzle = FetchSwizzle("x01_")}),
      Tex({.opcode = 25, .destRegister = 8, .destSwizzle = FetchSwizzle("_yz1")}),
  };
}

// Each sample reads register 0 and writes its own register from 1 to 5, so no result feeds
// another. The last repeats 2D with unnormalized coordinates.
std::vector<ClauseInstruction> PixelDimensions() {
  return {
      Tex({.destRegister = 1, .sourceRegister = 0, .fetchConstant = 0, .dimension = kTexture1D,
           .useComputedLod = true, .filter = 2}),
      Tex({.destRegister = 2, .sourceRegister = 0, .sourceSwizzle = CoordSwizzle("yxz"),
           .fetchConstant = 1, .dimension = kTexture2D, .useComputedLod = true, .filter = 2}),
      Tex({.destRegister = 3, .sourceRegister = 0, .fetchConstant = 2, .dimension = kTexture3D,
           .useComputedLod = true, .filter = 2}),
      Tex({.destRegister = 4, .sourceRegister = 0, .sourceSwizzle = CoordSwizzle("zwx"),
           .fetchConstant = 3, .dimension = kTextureCube, .useComputedLod = true, .filter = 3}),
      Tex({.destRegister = 5, .sourceRegister = 0, .fetchConstant = 31, .unnormalized = true,
           .dimension = kTexture2D, .useComputedLod = true, .filter = 2}),
  };
}

// Every combination of the computed-LOD and register-LOD flags, with predicated set LODs.
std::vector<ClauseInstruction> PixelLod() {
  // Registers 2 to 5 get computed and register LOD as on/off, off/off, on/on and off/on. The first
  // set LOD depends on the predicate, so the samples with useRegisterLod have to work whether or
  // not it ran. The last one reads register 2 and so must stay below the sample that writes it.
  return {
      Tex({.opcode = 24, .sourceRegister = 1, .sourceSwizzle = CoordSwizzle("z"),
           .predicated = true, .predicateCondition = true}),
      Tex({.destRegister = 2, .sourceRegister = 0, .fetchConstant = 4, .dimension = kTexture2D,
           .useComputedLod = true, .filter = 2}),
      Tex({.destRegister = 3, .sourceRegister = 0, .fetchConstant = 4, .dimension = kTexture2D,
           .useComputedLod = false, .filter = 2}),
      Tex({.destRegister = 4, .sourceRegister = 0, .fetchConstant = 5, .dimension = kTexture2D,
           .useComputedLod = true, .useRegisterLod = true, .filter = 2}),
      Tex({.destRegister = 5, .sourceRegister = 0, .fetchConstant = 5, .dimension = kTexture3D,
           .useComputedLod = false, .useRegisterLod = true, .filter = 2}),
      Tex({.opcode = 24, .sourceRegister = 2, .sourceSwizzle = CoordSwizzle("x"),
           .predicated = true, .predicateCondition = false}),
  };
}

// The biases are whole sixteenths: -64, 63, 8 and -1 of them make -4, 3.9375, 0.5 and -0.0625. The
// offsets are whole halves, and the first two samples swap X and Y so that each axis gets both -8
// and 7.5. Constants 22 and 23 are each sampled with several filters, so the filter cannot be tied
// to the constant.
std::vector<ClauseInstruction> PixelBiasFilter() {
  return {
      Tex({.destRegister = 1, .sourceRegister = 0, .fetchConstant = 22, .dimension = kTexture2D,
           .lodBias = -4.0f, .useComputedLod = true, .filter = 0, .texelOffsetX = -8.0f,
           .texelOffsetY = 7.5f}),
      Tex({.destRegister = 2, .sourceRegister = 0, .fetchConstant = 22, .dimension = kTexture2D,
           .lodBias = 3.9375f, .useComputedLod = true, .filter = 1, .texelOffsetX = 7.5f,
           .texelOffsetY = -8.0f}),
      Tex({.destRegister = 3, .sourceRegister = 0, .fetchConstant = 23, .dimension = kTexture2D,
           .lodBias = 0.5f, .useComputedLod = false, .filter = 0, .texelOffsetX = 0.5f}),
      Tex({.destRegister = 4, .sourceRegister = 0, .fetchConstant = 23, .dimension = kTextureCube,
           .lodBias = -0.0625f, .useComputedLod = true, .filter = 1}),
      Tex({.destRegister = 5, .sourceRegister = 0, .fetchConstant = 23, .dimension = kTexture2D,
           .useComputedLod = true, .filter = 3, .predicated = true, .predicateCondition = true}),
  };
}

// The first gradient result, in register 1, supplies the coordinates of the sample into register
// 3, so those two must keep their order. The second get gradients reads its source reversed, as
// "wz".
std::vector<ClauseInstruction> PixelGradientsZero() {
  return {
      Tex({.opcode = 18, .destRegister = 1, .sourceRegister = 0,
           .sourceSwizzle = CoordSwizzle("xy")}),
      Tex({.opcode = 18, .destRegister = 2, .destSwizzle = FetchSwizzle("zw__"),
           .sourceRegister = 0, .sourceSwizzle = CoordSwizzle("wz")}),
      Tex({.destRegister = 3, .sourceRegister = 1, .sourceSwizzle = CoordSwizzle("xzy"),
           .fetchConstant = 8, .dimension = kTexture2D, .useComputedLod = true, .filter = 2}),
      Tex({.opcode = 17, .destRegister = 4, .destSwizzle = FetchSwizzle("x01_")}),
      Tex({.opcode = 26, .destRegister = 5, .destSwizzle = FetchSwizzle("____"),
           .predicated = true, .predicateCondition = false}),
  };
}

// Five opcodes, none with a fetch constant, each into its own register. Opcode 18 is the same get
// gradients as in PixelGradientsZero; 2 and 31 occur in no other list.
std::vector<ClauseInstruction> VertexZero() {
  return {
      Tex({.opcode = 18, .destRegister = 1, .sourceRegister = 0}),
      Tex({.opcode = 16, .destRegister = 2, .destSwizzle = FetchSwizzle("wzyx")}),
      Tex({.opcode = 25, .destRegister = 3, .destSwizzle = FetchSwizzle("10_?")}),
      Tex({.opcode = 2, .destRegister = 4, .destSwizzle = FetchSwizzle("____")}),
      Tex({.opcode = 31, .destRegister = 5, .destSwizzle = FetchSwizzle("x___"),
           .predicated = true, .predicateCondition = true}),
  };
}

}  // namespace

// Wraps each list in clauses and names it. The suffix repeats the shader type, _vs with kVertex
// and _ps with kPixel; nothing here compares them, so change both together.
std::vector<CorpusProgram> FetchCorpus() {
  std::vector<CorpusProgram> corpus;
  corpus.push_back(MakeCorpusProgram("fetch_vertex_formats_vs", kVertex, InClauses(VertexFormats())));
  corpus.push_back(MakeCorpusProgram("fetch_vertex_exponents_vs", kVertex, InClauses(VertexExponents())));
  corpus.push_back(MakeCorpusProgram("fetch_vertex_mini_vs", kVertex, InClauses(VertexMini())));
  corpus.push_back(MakeCorpusProgram("fetch_vertex_mini_index_vs", kVertex, InClauses(VertexMiniIndex())));
  corpus.push_back(MakeCorpusProgram("fetch_vertex_predicated_vs", kVertex, InClauses(VertexPredicated())));
  corpus.push_back(MakeCorpusProgram("fetch_texture_vs", kVertex, InClauses(VertexTextures())));
  corpus.push_back(MakeCorpusProgram("fetch_texture_dims_ps", kPixel, InClauses(PixelDimensions())));
  corpus.push_back(MakeCorpusProgram("fetch_texture_lod_ps", kPixel, InClauses(PixelLod())));
  corpus.push_back(MakeCorpusProgram("fetch_texture_bias_filter_ps", kPixel, InClauses(PixelBiasFilter())));
  corpus.push_back(MakeCorpusProgram("fetch_gradients_zero_ps", kPixel, InClauses(PixelGradientsZero())));
  corpus.push_back(MakeCorpusProgram("fetch_zero_vs", kVertex, InClauses(VertexZero())));
  return corpus;
}

}  // namespace movratest

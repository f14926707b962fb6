// Programs of a chosen length assembled from a seed, shaped like a game's shaders: a vertex
// shader fetches its vertex, transforms it through float constants and exports a position and
// interpolators; a pixel shader samples textures, combines the samples and exports colour 0.
// Opcodes, operand forms, masks and predication are drawn from the seed, so many seeds reach
// most of the emitters' cases. The benchmark times them; the text dumps compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/ucode_assembler.h"
#include "xenos/ucode_program.h"

namespace movratest {

namespace generated_detail {

// xorshift32: the same numbers from a seed on every compiler and library.
class Draw {
 public:
  explicit Draw(uint32_t seed) : state_(seed * 2654435761u + 0x6D2B79F5u) {
    if (state_ == 0) state_ = 1;
  }
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
  bool Percent(uint32_t p) { return Below(100) < p; }

 private:
  uint32_t state_;
};

inline const char* Swizzle(Draw& draw) {
  static const char* const kSwizzles[] = {"xyzw", "xyzw", "xyzw", "xxxx", "yyyy", "zzzz",
                                          "wwww", "xyzx", "wzyx", "yzxw", "zwxy", "xy"};
  return kSwizzles[draw.Below(sizeof kSwizzles / sizeof kSwizzles[0])];
}

inline const char* Mask(Draw& draw) {
  static const char* const kMasks[] = {"xyzw", "xyzw", "xyzw", "xyz", "xy", "x", "w", "zw", "xz"};
  return kMasks[draw.Below(sizeof kMasks / sizeof kMasks[0])];
}

inline ucode::AluOperand Operand(Draw& draw, uint32_t temporaries) {
  ucode::AluOperand operand;
  if (draw.Percent(35)) {
    operand = ucode::Const(draw.Below(256));
  } else {
    const uint32_t index = draw.Below(temporaries);
    operand = ucode::Temp(index, draw.Percent(4));
  }
  operand = operand.Swizzled(Swizzle(draw));
  if (draw.Percent(12)) operand = operand.Negated();
  return operand;
}

inline uint32_t VectorOp(Draw& draw) {
  // The everyday operations most of the time, any defined one now and then.
  static const char* const kCommon[] = {"mad", "mad", "mul", "mul", "add", "dp4", "dp4",
                                        "dp3", "max", "min", "frc", "floor", "cndge", "dp2add"};
  if (draw.Percent(85)) return ucode::VectorOpcode(kCommon[draw.Below(sizeof kCommon /
                                                                      sizeof kCommon[0])]);
  return draw.Below(30);
}

inline uint32_t ScalarOp(Draw& draw) {
  static const char* const kCommon[] = {"rcp", "rsq", "exp", "log", "muls", "adds", "maxs",
                                        "sqrt", "frcs", "mulsc0", "addsc1", "sin", "cos"};
  const uint32_t kRetainPrevious = ucode::ScalarOpcode("retain_prev");
  if (draw.Percent(55)) return kRetainPrevious;
  if (draw.Percent(80)) return ucode::ScalarOpcode(kCommon[draw.Below(sizeof kCommon /
                                                                      sizeof kCommon[0])]);
  uint32_t op = draw.Below(51);
  return op == 41 ? kRetainPrevious : op;  // 41 is undefined
}

inline ucode::ClauseInstruction AluStep(Draw& draw, uint32_t temporaries) {
  ucode::AluFields f;
  f.vectorOpcode = VectorOp(draw);
  f.scalarOpcode = ScalarOp(draw);
  f.vectorDest = draw.Below(temporaries);
  f.scalarDest = draw.Below(temporaries);
  f.vectorWriteMask = draw.Percent(90) ? ucode::WriteMask(Mask(draw)) : 0;
  f.scalarWriteMask = f.scalarOpcode != ucode::ScalarOpcode("retain_prev") && draw.Percent(80)
                          ? ucode::WriteMask(draw.Percent(70) ? "x" : Mask(draw))
                          : 0;
  f.vectorSaturate = draw.Percent(8);
  f.scalarSaturate = draw.Percent(4);
  f.predicated = draw.Percent(5);
  f.predicateCondition = draw.Percent(50);
  f.constantAbsolute = draw.Percent(3);
  f.slot0Relative = draw.Percent(4);
  f.slot1Relative = draw.Percent(2);
  f.relativeToA0 = draw.Percent(50);
  f.a = Operand(draw, temporaries);
  f.b = Operand(draw, temporaries);
  f.c = Operand(draw, temporaries);
  return ucode::AluOp(f);
}

inline ucode::ClauseInstruction Export(Draw& draw, uint32_t reg, uint32_t temporaries) {
  ucode::AluFields f;
  f.vectorOpcode = draw.Percent(70) ? ucode::VectorOpcode("max") : ucode::VectorOpcode("mul");
  f.scalarOpcode = ucode::ScalarOpcode("retain_prev");
  f.vectorDest = reg;
  f.vectorWriteMask = ucode::WriteMask("xyzw");
  f.exportData = true;
  f.a = ucode::Temp(draw.Below(temporaries));
  f.b = draw.Percent(70) ? f.a : ucode::Const(draw.Below(256));
  f.c = f.a;
  return ucode::AluOp(f);
}

inline ucode::ClauseInstruction VertexFetchStep(Draw& draw, bool mini, uint32_t temporaries) {
  static const uint32_t kFormats[] = {6, 7, 25, 26, 31, 32, 33, 36, 37, 38, 57};
  return ucode::VertexFetchOp(
      {.destRegister = 1 + draw.Below(temporaries - 1),
       .destSwizzle = draw.Percent(70) ? ucode::kFetchSwizzleXyzw : ucode::FetchSwizzle("xyz1"),
       .sourceRegister = 0,
       .sourceComponent = 0,
       .fetchConstant = draw.Below(96),
       .format = kFormats[draw.Below(sizeof kFormats / sizeof kFormats[0])],
       .stride = 4 + draw.Below(16),
       .offset = draw.Below(16),
       .isSigned = draw.Percent(30),
       .normalized = draw.Percent(60),
       .mini = mini,
       .expAdjust = draw.Percent(90) ? 0 : static_cast<int32_t>(draw.Below(64)) - 32,
       .roundIndex = draw.Percent(20),
       .predicated = draw.Percent(3),
       .predicateCondition = draw.Percent(50)});
}

inline ucode::ClauseInstruction TextureStep(Draw& draw, bool pixel, uint32_t temporaries) {
  if (draw.Percent(6)) {
    // Now and then a set-LOD or a get-gradients (pixel shaders) in place of a sample.
    return ucode::TextureFetchOp({.opcode = pixel && draw.Percent(50) ? 18u : 24u,
                                  .destRegister = draw.Below(temporaries),
                                  .sourceRegister = draw.Below(temporaries)});
  }
  return ucode::TextureFetchOp(
      {.destRegister = draw.Below(temporaries),
       .destSwizzle = draw.Percent(75) ? ucode::kFetchSwizzleXyzw : ucode::FetchSwizzle("xyz1"),
       .sourceRegister = draw.Below(temporaries),
       .sourceSwizzle = draw.Percent(80) ? ucode::kCoordSwizzleXyz : ucode::CoordSwizzle("zwx"),
       .fetchConstant = draw.Below(32),
       .unnormalized = draw.Percent(5),
       .dimension = draw.Percent(80) ? ucode::kTexture2D : draw.Below(4),
       .lodBias = draw.Percent(85) ? 0.0f : 0.0625f * static_cast<float>(draw.Below(64)),
       .useComputedLod = pixel ? draw.Percent(85) : false,
       .useRegisterLod = draw.Percent(8),
       .filter = draw.Below(4),
       .texelOffsetX = draw.Percent(90) ? 0.0f : 0.5f * static_cast<float>(draw.Below(8)),
       .texelOffsetY = 0.0f,
       .predicated = draw.Percent(3),
       .predicateCondition = draw.Percent(50)});
}

// Words of a program of `count` clause instructions (clauses of at most six).
inline uint32_t ProgramWords(uint32_t count) {
  const uint32_t clauses = (count + 5) / 6;
  return 3 * ((clauses + 1) / 2) + 3 * count;
}

}  // namespace generated_detail

// A program of `type` (0 vertex, 1 pixel) of at most `dwords` dwords (at least 12), from
// `seed`. Exec clauses of six instructions, now and then one under a boolean constant or the
// predicate; the last one ends the program.
inline quab2gpu::UcodeProgram GeneratedProgram(uint8_t type, uint32_t dwords, uint32_t seed) {
  using namespace generated_detail;
  Draw draw(seed ^ (type != 0 ? 0x5EED0001u : 0u));
  const bool pixel = type != 0;
  const uint32_t temporaries = 8 + draw.Below(24);
  uint32_t count = 1;
  while (ProgramWords(count + 1) <= dwords) ++count;

  // The exports close the program: position and interpolators, or colour 0 (and now and then
  // more colours or the depth).
  std::vector<uint32_t> exports;
  if (pixel) {
    exports.push_back(0);
    if (draw.Percent(20)) exports.push_back(1 + draw.Below(3));
    if (draw.Percent(10)) exports.push_back(61);
  } else {
    exports.push_back(62);
    for (uint32_t n = 0, interpolators = 1 + draw.Below(8); n < interpolators; ++n)
      exports.push_back(n);
  }
  while (exports.size() >= count) exports.pop_back();
  const uint32_t body = count - static_cast<uint32_t>(exports.size());

  std::vector<ucode::ClauseInstruction> instructions;
  // A vertex shader starts with its vertex: one full fetch and a few mini fetches.
  uint32_t leadingFetches = pixel ? 0 : 1 + draw.Below(4);
  for (uint32_t i = 0; i < body; ++i) {
    if (i < leadingFetches) {
      instructions.push_back(VertexFetchStep(draw, i != 0, temporaries));
    } else if (pixel ? draw.Percent(18) : draw.Percent(4)) {
      instructions.push_back(!pixel && draw.Percent(60) ? VertexFetchStep(draw, false, temporaries)
                                                        : TextureStep(draw, pixel, temporaries));
    } else {
      instructions.push_back(AluStep(draw, temporaries));
    }
  }
  for (uint32_t reg : exports) instructions.push_back(Export(draw, reg, temporaries));

  ucode::ProgramBuilder builder;
  for (size_t first = 0; first < instructions.size(); first += 6) {
    const size_t end = first + 6 < instructions.size() ? first + 6 : instructions.size();
    const bool last = end == instructions.size();
    ucode::ExecFields fields{.kind = last ? quab2gpu::kCfExecEnd : quab2gpu::kCfExec};
    if (!last && first != 0 && draw.Percent(10)) {
      fields.kind = draw.Percent(50) ? quab2gpu::kCfCondExec : quab2gpu::kCfCondExecPred;
      fields.boolConstant = draw.Below(256);
      fields.condition = draw.Below(2);
    }
    builder.Clause(fields, {instructions.begin() + static_cast<ptrdiff_t>(first),
                            instructions.begin() + static_cast<ptrdiff_t>(end)});
  }
  return builder.Parse(type);
}

}  // namespace movratest

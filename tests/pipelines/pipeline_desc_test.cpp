/*
 * Checks how a pipeline key, a packed set of blend, depth, mode and flag words plus depth-offset
 * floats, turns into a D3D12 graphics pipeline description. Tests build a key with Key, pass it
 * through Describe to PipelineDescFromKey, and compare fields of the result with expected D3D12
 * values; the last two tests call PipelineDescFromKey directly to supply their own inputs or
 * destination. Most tables isolate one part of the key and leave the other words at zero. Some
 * tests also turn on named switches through scoped objects, so a switch's place within its block
 * decides which checks it affects.
 */
#include "pipelines/pipeline_desc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/live_switch.h"
#include "support/scoped_switch.h"

namespace {

using quab2gpu::PipelineDescFromKey;
using quab2gpu::PipelineDescInputs;
using quab2gpu::PipelineKey;
using Desc = D3D12_GRAPHICS_PIPELINE_STATE_DESC;

constexpr uint32_t kMotion = quab2gpu::kPipelineFlagMotion;
// Flag bit 1. Without it the tests expect culling to be off and the back stencil face to copy the
// front, so any case about facing must set it.
constexpr uint32_t kFacing = 2;

// The first two key fields stay at 1 and 2, so results differ only through the six arguments.
// Scale and offset are raw float bits, not integers: 1.0f must be passed as 0x3F800000.
PipelineKey Key(uint32_t blend, uint32_t depth, uint32_t mode, uint32_t flags, uint32_t scale = 0,
                uint32_t offset = 0) {
  return {1, 2, blend, depth, mode, flags, scale, offset};
}

// Sets just the sample count; shaders and root signature keep the defaults of PipelineDescInputs.
// The description is returned by value, so callers that want a reference into it must first store
// it in a local.
Desc Describe(const PipelineKey& key, uint32_t samples = 1) {
  PipelineDescInputs inputs;
  inputs.sampleCount = samples;
  return PipelineDescFromKey(key, inputs);
}

// Compares raw bytes, padding included, so T must be trivially copyable and its padding must have
// been cleared too. D3D12_RENDER_TARGET_BLEND_DESC, for one, ends in a single-byte write mask
// followed by padding.
template <typename T>
bool AllZero(const T& value) {
  // Static storage is zero-initialised before anything else, which clears the padding of the
  // reference value as well; an automatic variable would not give that guarantee so plainly.
  static const T zero{};
  return std::memcmp(&value, &zero, sizeof(T)) == 0;
}

// Colour factors become their alpha counterparts in the alpha column because D3D12 does not accept
// _COLOR factors for alpha blending: guest 4 gives SRC_COLOR for colour but SRC_ALPHA for alpha.
// Values 2, 3, 17 and 31 show the fallback to ONE. Each factor has five bits, so 31 is the largest
// that leaves the operation bits alone.
TEST(PipelineDesc, GuestFactorsMapByColumn) {
  const struct {
    uint32_t guest;
    D3D12_BLEND colour;
    D3D12_BLEND alpha;
  } cases[] = {
      {0, D3D12_BLEND_ZERO, D3D12_BLEND_ZERO},
      {1, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
      {2, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
      {3, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
      {4, D3D12_BLEND_SRC_COLOR, D3D12_BLEND_SRC_ALPHA},
      {5, D3D12_BLEND_INV_SRC_COLOR, D3D12_BLEND_INV_SRC_ALPHA},
      {6, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_SRC_ALPHA},
      {7, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA},
      {8, D3D12_BLEND_DEST_COLOR, D3D12_BLEND_DEST_ALPHA},
      {9, D3D12_BLEND_INV_DEST_COLOR, D3D12_BLEND_INV_DEST_ALPHA},
      {10, D3D12_BLEND_DEST_ALPHA, D3D12_BLEND_DEST_ALPHA},
      {11, D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_INV_DEST_ALPHA},
      {12, D3D12_BLEND_BLEND_FACTOR, D3D12_BLEND_BLEND_FACTOR},
      {13, D3D12_BLEND_INV_BLEND_FACTOR, D3D12_BLEND_INV_BLEND_FACTOR},
      {14, D3D12_BLEND_ALPHA_FACTOR, D3D12_BLEND_ALPHA_FACTOR},
      {15, D3D12_BLEND_INV_ALPHA_FACTOR, D3D12_BLEND_INV_ALPHA_FACTOR},
      {16, D3D12_BLEND_SRC_ALPHA_SAT, D3D12_BLEND_SRC_ALPHA_SAT},
      {17, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
      {31, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    // The same factor as colour source, colour destination, alpha source, alpha destination.
    const uint32_t blend = c.guest | (c.guest << 8) | (c.guest << 16) | (c.guest << 24);
    // Copied by value, since the description it comes from is a temporary that dies at the end of
    // this statement.
    const D3D12_RENDER_TARGET_BLEND_DESC target =
        Describe(Key(blend, 0, 0, 0)).BlendState.RenderTarget[0];
    EXPECT_EQ(target.SrcBlend, c.colour);
    EXPECT_EQ(target.DestBlend, c.colour);
    EXPECT_EQ(target.SrcBlendAlpha, c.alpha);
    EXPECT_EQ(target.DestBlendAlpha, c.alpha);
  }
}

// Each half of the blend word holds a source factor in bits 0 to 4, an operation in bits 5 to 7
// and a destination factor in bits 8 to 12; colour is the low half, alpha the high half. For
// 0x00410021 the low byte 0x21 is source 1 with operation 1, subtract, and 0x41 in the upper half
// is source 1 with operation 2, min.
TEST(PipelineDesc, BlendEnableAndOperations) {
  const struct {
    const char* name;
    uint32_t blend;
    // Enabling depends on the raw fields, not on the mapped values. Colour source 2 maps to ONE
    // and operations 5 to 7 map to ADD, which equals the disabled state after mapping, yet those
    // rows still expect blending on.
    bool enabled;
    D3D12_BLEND_OP colourOp;
    D3D12_BLEND_OP alphaOp;
  } cases[] = {
      {"ONE, ZERO, ADD for both: off", 0x00010001, false, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD},
      {"bits outside the fields do not count", 0xE001E001, false, D3D12_BLEND_OP_ADD,
       D3D12_BLEND_OP_ADD},
      {"colour source 2", 0x00010002, true, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD},
      {"alpha destination 1", 0x01010001, true, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD},
      {"colour subtract, alpha min", 0x00410021, true, D3D12_BLEND_OP_SUBTRACT, D3D12_BLEND_OP_MIN},
      {"colour min, alpha max", 0x00610041, true, D3D12_BLEND_OP_MIN, D3D12_BLEND_OP_MAX},
      {"colour max, alpha reverse subtract", 0x00810061, true, D3D12_BLEND_OP_MAX,
       D3D12_BLEND_OP_REV_SUBTRACT},
      {"colour reverse subtract, alpha 5", 0x00A10081, true, D3D12_BLEND_OP_REV_SUBTRACT,
       D3D12_BLEND_OP_ADD},
      {"colour 7, alpha 6", 0x00C100E1, true, D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Desc desc = Describe(Key(c.blend, 0, 0x0F000000, 0));
    const D3D12_RENDER_TARGET_BLEND_DESC& target = desc.BlendState.RenderTarget[0];
    EXPECT_EQ(target.BlendEnable, c.enabled);
    EXPECT_EQ(target.BlendOp, c.colourOp);
    EXPECT_EQ(target.BlendOpAlpha, c.alphaOp);
    EXPECT_FALSE(target.LogicOpEnable);
    // Zero is a real logic operation, CLEAR, but it has no effect while LogicOpEnable is false.
    EXPECT_EQ(target.LogicOp, 0);
    EXPECT_EQ(target.RenderTargetWriteMask, 0xF);
  }
  // Factors by field: colour source 4, destination 5; alpha source 9, destination 10.
  const D3D12_RENDER_TARGET_BLEND_DESC target =
      Describe(Key(0x0A090504, 0, 0, 0)).BlendState.RenderTarget[0];
  EXPECT_EQ(target.SrcBlend, D3D12_BLEND_SRC_COLOR);
  EXPECT_EQ(target.DestBlend, D3D12_BLEND_INV_SRC_COLOR);
  EXPECT_EQ(target.SrcBlendAlpha, D3D12_BLEND_INV_DEST_ALPHA);
  EXPECT_EQ(target.DestBlendAlpha, D3D12_BLEND_DEST_ALPHA);
}

TEST(PipelineDesc, WriteMaskComesFromModeBits24To27) {
  // The neighbouring bits are set on purpose: 0x5A000000 must yield 0xA without the 5 above it,
  // and the next key sets every bit except 24 to 27 and must yield 0.
  EXPECT_EQ(Describe(Key(0, 0, 0x5A000000, 0)).BlendState.RenderTarget[0].RenderTargetWriteMask,
            0xA);
  EXPECT_EQ(Describe(Key(0, 0, 0xF0FFFFFF, 0)).BlendState.RenderTarget[0].RenderTargetWriteMask, 0);
}

// Depth control with stencil on: front function 3, fail 1, pass 2, depth fail 7; back function
// 5, fail 3, pass 4, depth fail 6; back-face stencil enabled.
constexpr uint32_t kStencilDepth = 1u | (1u << 7) | (3u << 8) | (1u << 11) | (2u << 14) |
                                   (7u << 17) | (5u << 20) | (3u << 23) | (4u << 26) | (6u << 29);
// D3D12 orders the members fail, depth fail, pass, function, while the key stores function, fail,
// pass, depth fail. Fail 1 is ZERO, depth fail 7 is DECR, pass 2 is REPLACE, and function 3 is
// LESS_EQUAL because D3D12 comparison values start at 1.
constexpr D3D12_DEPTH_STENCILOP_DESC kFront = {D3D12_STENCIL_OP_ZERO, D3D12_STENCIL_OP_DECR,
                                               D3D12_STENCIL_OP_REPLACE,
                                               D3D12_COMPARISON_FUNC_LESS_EQUAL};
// Every member differs from its counterpart in kFront, so a single field taken from the wrong face
// makes SameFace fail.
constexpr D3D12_DEPTH_STENCILOP_DESC kBack = {D3D12_STENCIL_OP_INCR_SAT, D3D12_STENCIL_OP_INCR,
                                              D3D12_STENCIL_OP_DECR_SAT,
                                              D3D12_COMPARISON_FUNC_NOT_EQUAL};

bool SameFace(const D3D12_DEPTH_STENCILOP_DESC& a, const D3D12_DEPTH_STENCILOP_DESC& b) {
  return a.StencilFailOp == b.StencilFailOp && a.StencilDepthFailOp == b.StencilDepthFailOp &&
         a.StencilPassOp == b.StencilPassOp && a.StencilFunc == b.StencilFunc;
}

TEST(PipelineDesc, StencilFacesFromTheDepthControl) {
  // The mode word carries the stencil read mask in bits 8 to 15 and the write mask in bits 16 to
  // 23, so 0x00C3A500 reads with 0xA5 and writes with 0xC3. kFacing is needed for the back face to
  // keep its own settings.
  const Desc desc = Describe(Key(0, kStencilDepth, 0x00C3A500, kFacing));
  const D3D12_DEPTH_STENCIL_DESC& depth = desc.DepthStencilState;
  EXPECT_TRUE(depth.StencilEnable);
  EXPECT_EQ(depth.StencilReadMask, 0xA5);
  EXPECT_EQ(depth.StencilWriteMask, 0xC3);
  EXPECT_TRUE(SameFace(depth.FrontFace, kFront));
  EXPECT_TRUE(SameFace(depth.BackFace, kBack));
}

TEST(PipelineDesc, StencilOperationsInGuestOrder) {
  const D3D12_STENCIL_OP expected[8] = {D3D12_STENCIL_OP_KEEP,     D3D12_STENCIL_OP_ZERO,
                                        D3D12_STENCIL_OP_REPLACE,  D3D12_STENCIL_OP_INCR_SAT,
                                        D3D12_STENCIL_OP_DECR_SAT, D3D12_STENCIL_OP_INVERT,
                                        D3D12_STENCIL_OP_INCR,     D3D12_STENCIL_OP_DECR};
  for (uint32_t op = 0; op < 8; ++op) {
    SCOPED_TRACE(op);
    // Puts the same value in the fail, pass, depth fail and function fields, so one loop covers
    // all eight values of each three-bit field. Bit 0 keeps stencil on; with it clear the faces
    // would be zeroed.
    const uint32_t depth = 1u | (op << 11) | (op << 14) | (op << 17) | (op << 8);
    const D3D12_DEPTH_STENCILOP_DESC front =
        Describe(Key(0, depth, 0, kFacing)).DepthStencilState.FrontFace;
    EXPECT_EQ(front.StencilFailOp, expected[op]);
    EXPECT_EQ(front.StencilPassOp, expected[op]);
    EXPECT_EQ(front.StencilDepthFailOp, expected[op]);
    // The guest comparison values run in D3D12 order but from 0, hence the offset of one: 0 is
    // NEVER (1) and 7 is ALWAYS (8).
    EXPECT_EQ(front.StencilFunc, static_cast<D3D12_COMPARISON_FUNC>(op + 1));
  }
}

TEST(PipelineDesc, BackFaceOfPointsAndRectanglesIsTheFront) {
  const Desc points = Describe(Key(0, kStencilDepth, 0, 0));
  EXPECT_TRUE(SameFace(points.DepthStencilState.BackFace, kFront));
  {
    // The same key that gave the front settings above now gives the back ones. The inner block
    // ends the switch's lifetime before the next case.
    movratest::LiveSwitchOn rectBack("MOVRA_RECT_BACK_STENCIL");
    EXPECT_TRUE(SameFace(Describe(Key(0, kStencilDepth, 0, 0)).DepthStencilState.BackFace, kBack));
  }
  // Without back-face stencil every primitive takes the front settings.
  const Desc single = Describe(Key(0, kStencilDepth & ~(1u << 7), 0, kFacing));
  EXPECT_TRUE(SameFace(single.DepthStencilState.BackFace, kFront));
}

// Tests the enable, both masks and both faces, but not the depth fields, which keep their own
// values when stencil is off.
bool StencilFieldsZero(const D3D12_DEPTH_STENCIL_DESC& depth) {
  return !depth.StencilEnable && depth.StencilReadMask == 0 && depth.StencilWriteMask == 0 &&
         AllZero(depth.FrontFace) && AllZero(depth.BackFace);
}

// The key keeps non-zero operations and both masks at 0xFF, so zeros in the result can come only
// from clearing. First bit 0 turns stencil off; then the switch does so although bit 0 is set,
// which is why it is created after the first check.
TEST(PipelineDesc, StencilOffZeroesEveryStencilField) {
  EXPECT_TRUE(StencilFieldsZero(
      Describe(Key(0, kStencilDepth & ~1u, 0x00FFFF00, kFacing)).DepthStencilState));
  movratest::LiveSwitchOn noStencil("MOVRA_NO_STENCIL");
  EXPECT_TRUE(
      StencilFieldsZero(Describe(Key(0, kStencilDepth, 0x00FFFF00, kFacing)).DepthStencilState));
}

// Bit 1 enables the test, bit 2 enables writes and bits 4 to 6 hold the function. The three are
// translated independently: 0x04 keeps the write mask at ALL with the test off, and 0x36 splits
// into test, write and function 3, LESS_EQUAL.
TEST(PipelineDesc, DepthTestWriteAndFunction) {
  const struct {
    uint32_t depth;
    BOOL enable;
    D3D12_DEPTH_WRITE_MASK write;
    D3D12_COMPARISON_FUNC func;
  } cases[] = {
      {0x00, FALSE, D3D12_DEPTH_WRITE_MASK_ZERO, D3D12_COMPARISON_FUNC_NEVER},
      {0x02, TRUE, D3D12_DEPTH_WRITE_MASK_ZERO, D3D12_COMPARISON_FUNC_NEVER},
      {0x04, FALSE, D3D12_DEPTH_WRITE_MASK_ALL, D3D12_COMPARISON_FUNC_NEVER},
      {0x16, TRUE, D3D12_DEPTH_WRITE_MASK_ALL, D3D12_COMPARISON_FUNC_LESS},
      {0x36, TRUE, D3D12_DEPTH_WRITE_MASK_ALL, D3D12_COMPARISON_FUNC_LESS_EQUAL},
      {0x76, TRUE, D3D12_DEPTH_WRITE_MASK_ALL, D3D12_COMPARISON_FUNC_ALWAYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const D3D12_DEPTH_STENCIL_DESC depth = Describe(Key(0, c.depth, 0, 0)).DepthStencilState;
    EXPECT_EQ(depth.DepthEnable, c.enable);
    EXPECT_EQ(depth.DepthWriteMask, c.write);
    EXPECT_EQ(depth.DepthFunc, c.func);
  }
}

// Bits 28 and 29 of the mode word select the culled face and bit 30 makes clockwise faces the
// front. Culling both faces maps to NONE because D3D12 has no mode that culls both.
TEST(PipelineDesc, CullAndFrontFace) {
  const struct {
    const char* name;
    uint32_t mode;
    uint32_t flags;
    D3D12_CULL_MODE cull;
    BOOL counterClockwise;
  } cases[] = {
      {"cull front", 1u << 28, kFacing, D3D12_CULL_MODE_FRONT, TRUE},
      {"cull back", 2u << 28, kFacing, D3D12_CULL_MODE_BACK, TRUE},
      {"both faces culled: none", 3u << 28, kFacing, D3D12_CULL_MODE_NONE, TRUE},
      {"no cull", 0, kFacing, D3D12_CULL_MODE_NONE, TRUE},
      {"points and rectangles are never culled", 2u << 28, 0, D3D12_CULL_MODE_NONE, TRUE},
      {"clockwise front faces", (1u << 30) | (2u << 28), kFacing, D3D12_CULL_MODE_BACK, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const D3D12_RASTERIZER_DESC raster = Describe(Key(0, 0, c.mode, c.flags)).RasterizerState;
    EXPECT_EQ(raster.CullMode, c.cull);
    EXPECT_EQ(raster.FrontCounterClockwise, c.counterClockwise);
    EXPECT_EQ(raster.FillMode, D3D12_FILL_MODE_SOLID);
    {
      // Lives in its own block so that it has ended before the flip check, which tests the winding
      // switch alone.
      movratest::LiveSwitchOn noCull("MOVRA_NO_CULL");
      EXPECT_EQ(Describe(Key(0, 0, c.mode, c.flags)).RasterizerState.CullMode,
                D3D12_CULL_MODE_NONE);
    }
    // Lasts until the end of this iteration; the next row expects unflipped winding again, so it
    // must not be moved outside the loop.
    movratest::LiveSwitchOn flip("MOVRA_CULL_FLIP");
    EXPECT_EQ(Describe(Key(0, 0, c.mode, c.flags)).RasterizerState.FrontCounterClockwise,
              !c.counterClockwise);
  }
}

// The slope is the scale divided by 16, and the constant bias is the offset times 2^24 (16777216).
// An offset of 2.5e-7 gives about 4.19, so 4; its negative gives -4, where rounding down would
// give -5. The lower limit is -2147483647, one above the smallest INT. Infinities reach the limits
// and NaN gives 0, as converting such values straight to an integer is undefined in C++.
TEST(PipelineDesc, DepthBiasTruncatesAndClamps) {
  const struct {
    const char* name;
    float scale;
    float offset;
    INT bias;
    float slope;
  } cases[] = {
      {"no offset", 0.0f, 0.0f, 0, 0.0f},
      {"slope only", 16.0f, 0.0f, 0, 1.0f},
      {"constant 1.0", 0.0f, 1.0f, 16777216, 0.0f},
      {"truncated toward zero", 2.0f, 2.5e-7f, 4, 0.125f},
      {"negative truncated toward zero", 0.0f, -2.5e-7f, -4, 0.0f},
      {"clamped above", 0.0f, 1000.0f, 2147483647, 0.0f},
      {"clamped below", 0.0f, -1000.0f, -2147483647, 0.0f},
      {"infinity clamped", 0.0f, std::bit_cast<float>(0x7F800000u), 2147483647, 0.0f},
      {"negative infinity clamped", 0.0f, std::bit_cast<float>(0xFF800000u), -2147483647, 0.0f},
      {"a NaN gives no bias", 0.0f, std::bit_cast<float>(0x7FC00000u), 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const D3D12_RASTERIZER_DESC raster = Describe(Key(0, 0, 0, 0, std::bit_cast<uint32_t>(c.scale),
                                                      std::bit_cast<uint32_t>(c.offset)))
                                             .RasterizerState;
    EXPECT_EQ(raster.DepthBias, c.bias);
    // Exact float comparison works here because the expected slopes, 0, 1 and 0.125, are all
    // represented exactly.
    EXPECT_EQ(raster.SlopeScaledDepthBias, c.slope);
    EXPECT_EQ(raster.DepthBiasClamp, 0.0f);
  }
}

TEST(PipelineDesc, DepthClipStripCutAndSamples) {
  EXPECT_TRUE(Describe(Key(0, 0, 0, 0)).RasterizerState.DepthClipEnable);
  // Flag bit 2 turns depth clipping off, so the flag has the opposite sense to the D3D12 field.
  EXPECT_FALSE(Describe(Key(0, 0, 0, 4)).RasterizerState.DepthClipEnable);
  EXPECT_EQ(Describe(Key(0, 0, 0, 0)).IBStripCutValue, D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED);
  // Flag bit 8 enables the strip cut, and the value is the 16-bit index 0xFFFF.
  EXPECT_EQ(Describe(Key(0, 0, 0, 1u << 8)).IBStripCutValue,
            D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF);
  const Desc four = Describe(Key(0, 0, 0, 0), 4);
  EXPECT_EQ(four.SampleDesc.Count, 4u);
  EXPECT_EQ(four.SampleDesc.Quality, 0u);
}

// Flag bit 0 requests alpha to coverage, but with one sample the request is dropped unless the
// switch is on. Four samples without the flag leave it off too.
TEST(PipelineDesc, AlphaToCoverageNeedsSamplesOrNoDither) {
  EXPECT_FALSE(Describe(Key(0, 0, 0, 1), 1).BlendState.AlphaToCoverageEnable);
  EXPECT_TRUE(Describe(Key(0, 0, 0, 1), 4).BlendState.AlphaToCoverageEnable);
  EXPECT_FALSE(Describe(Key(0, 0, 0, 0), 4).BlendState.AlphaToCoverageEnable);
  // Created last because it stays on to the end of the test; the first check uses the same key and
  // sample count and expects the opposite result.
  movratest::ScopedSwitch noDither("MOVRA_NO_ALPHA_DITHER", "1");
  EXPECT_TRUE(Describe(Key(0, 0, 0, 1), 1).BlendState.AlphaToCoverageEnable);
}

TEST(PipelineDesc, PlainKeyDrawsOneTarget) {
  const Desc desc = Describe(Key(0x00010001, 0, 0x0F000000, 0));
  EXPECT_FALSE(desc.BlendState.IndependentBlendEnable);
  // With independent blending off D3D12 reads only target 0, yet the other entries must still be
  // zero, padding included.
  for (int target = 1; target < 8; ++target)
    EXPECT_TRUE(AllZero(desc.BlendState.RenderTarget[target])) << target;
  EXPECT_EQ(desc.NumRenderTargets, 1u);
  EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R16G16B16A16_FLOAT);
  for (int target = 1; target < 8; ++target) EXPECT_EQ(desc.RTVFormats[target], 0) << target;
  EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
  // All bits must be set: a zero mask would discard every sample and nothing would be drawn.
  EXPECT_EQ(desc.SampleMask, 0xFFFFFFFFu);
  EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
  EXPECT_EQ(desc.InputLayout.NumElements, 0u);
  EXPECT_EQ(desc.NodeMask, 0u);
  EXPECT_EQ(desc.Flags, D3D12_PIPELINE_STATE_FLAG_NONE);
}

// The blend word decides which extra target receives data, while the target count and formats stay
// the same. 0x00010001 is ONE, ZERO, ADD, so vectors are written through mask 3, the two channels
// of R16G16. 0x00070006 has colour source 6 and counts as blended, so mask 1 writes the single R8
// channel instead.
TEST(PipelineDesc, MotionVariantDrawsThreeTargets) {
  const struct {
    const char* name;
    uint32_t blend;
    UINT8 vectorMask;
    UINT8 reactiveMask;
  } cases[] = {
      {"opaque: motion vectors", 0x00010001, 3, 0},
      {"blended: reactive mask", 0x00070006, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Desc desc = Describe(Key(c.blend, 0, 0x0F000000, kMotion | kFacing));
    // Needed because targets 1 and 2 use other blend states and masks than target 0; with it off
    // D3D12 would apply target 0's settings to all three.
    EXPECT_TRUE(desc.BlendState.IndependentBlendEnable);
    EXPECT_EQ(desc.NumRenderTargets, 3u);
    EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(desc.RTVFormats[1], DXGI_FORMAT_R16G16_FLOAT);
    EXPECT_EQ(desc.RTVFormats[2], DXGI_FORMAT_R8_UNORM);
    const D3D12_RENDER_TARGET_BLEND_DESC& vectors = desc.BlendState.RenderTarget[1];
    EXPECT_FALSE(vectors.BlendEnable);
    EXPECT_EQ(vectors.RenderTargetWriteMask, c.vectorMask);
    const D3D12_RENDER_TARGET_BLEND_DESC& reactive = desc.BlendState.RenderTarget[2];
    // Holds in both rows: the opaque case stops writes through the zero mask, not by disabling
    // blending. MAX keeps the larger value where draws overlap, so 0.3 followed by 0.7 leaves 0.7.
    EXPECT_TRUE(reactive.BlendEnable);
    EXPECT_EQ(reactive.SrcBlend, D3D12_BLEND_ONE);
    EXPECT_EQ(reactive.DestBlend, D3D12_BLEND_ONE);
    EXPECT_EQ(reactive.BlendOp, D3D12_BLEND_OP_MAX);
    EXPECT_EQ(reactive.SrcBlendAlpha, D3D12_BLEND_ONE);
    EXPECT_EQ(reactive.DestBlendAlpha, D3D12_BLEND_ONE);
    EXPECT_EQ(reactive.BlendOpAlpha, D3D12_BLEND_OP_MAX);
    EXPECT_EQ(reactive.RenderTargetWriteMask, c.reactiveMask);
    for (int target = 3; target < 8; ++target)
      EXPECT_TRUE(AllZero(desc.BlendState.RenderTarget[target])) << target;
  }
}

// The description borrows the caller's pointers: the shader addresses must come back unchanged, so
// the bytes have to outlive its use. The different lengths, 2 and 3, would reveal swapped stages,
// and both leave out the terminating null.
TEST(PipelineDesc, InputsPassThrough) {
  static const char vertexBytes[] = "vs";
  static const char pixelBytes[] = "ps!";
  PipelineDescInputs inputs;
  inputs.vertexShader = {vertexBytes, 2};
  inputs.pixelShader = {pixelBytes, 3};
  // Not a real object, just a recognisable address. This works as long as the conversion copies
  // the pointer without calling through it.
  inputs.rootSignature = reinterpret_cast<ID3D12RootSignature*>(0x1000);
  inputs.sampleCount = 2;
  const Desc desc = PipelineDescFromKey(Key(0, 0, 0, 0), inputs);
  EXPECT_EQ(desc.pRootSignature, inputs.rootSignature);
  EXPECT_EQ(desc.VS.pShaderBytecode, vertexBytes);
  EXPECT_EQ(desc.VS.BytecodeLength, 2u);
  EXPECT_EQ(desc.PS.pShaderBytecode, pixelBytes);
  EXPECT_EQ(desc.PS.BytecodeLength, 3u);
  EXPECT_TRUE(AllZero(desc.DS));
  EXPECT_TRUE(AllZero(desc.HS));
  EXPECT_TRUE(AllZero(desc.GS));
  EXPECT_TRUE(AllZero(desc.StreamOutput));
  EXPECT_TRUE(AllZero(desc.CachedPSO));
}

// Requires every byte to be determined by the key and inputs, padding included, so that
// descriptions can be compared with memcmp. The keys cover a plain draw, one with stencil, depth
// offset, coverage and strip cut, and the motion variant.
TEST(PipelineDesc, EqualInputsGiveEqualBytes) {
  const PipelineKey keys[] = {
      Key(0x00010001, 0, 0x0F000000, 0),
      Key(0x0A090504, kStencilDepth, 0x55AABB00, kFacing | 1 | (1u << 8), 0x3F800000, 0x3F800000),
      Key(0x00070006, kStencilDepth, 0x0F00FF00, kMotion | kFacing),
  };
  PipelineDescInputs inputs;
  inputs.sampleCount = 4;
  for (const PipelineKey& key : keys) {
    Desc first;
    Desc second;
    // The two buffers start with different patterns, so a byte that the conversion leaves
    // unwritten stays 0xAB in one and 0xCD in the other and fails the comparison. The overload
    // that fills a caller's description is used so that this prior content is really there.
    std::memset(&first, 0xAB, sizeof(first));
    std::memset(&second, 0xCD, sizeof(second));
    PipelineDescFromKey(key, inputs, first);
    PipelineDescFromKey(key, inputs, second);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(Desc)), 0);
  }
}

}  // namespace

/*
 * Turns the guest state packed in a pipeline key into a Direct3D 12 graphics pipeline description.
 * PipelineDescFromKey zeroes the whole description, copies in the shaders and root signature, then
 * lets FillBlend, FillRasterizer and FillDepthStencil each decode their part. Those helpers return
 * early and skip fields, so they depend on that zeroing. The motion flag has to be read alike in
 * FillBlend and in the target list, since one sets up the blending of the two extra targets and
 * the other their formats.
 */
#include "pipelines/pipeline_desc.h"

#include <cmath>
#include <cstring>

#include "common/environment.h"
#include "common/switches.h"

namespace quab2gpu {

namespace {

// Guest blend factors 0-16; anything above takes ONE. The alpha column reads the colour
// factors as their alpha counterparts.
constexpr D3D12_BLEND kColourFactors[17] = {
    D3D12_BLEND_ZERO,          D3D12_BLEND_ONE,
    D3D12_BLEND_ONE,           D3D12_BLEND_ONE,
    D3D12_BLEND_SRC_COLOR,     D3D12_BLEND_INV_SRC_COLOR,
    D3D12_BLEND_SRC_ALPHA,     D3D12_BLEND_INV_SRC_ALPHA,
    D3D12_BLEND_DEST_COLOR,    D3D12_BLEND_INV_DEST_COLOR,
    D3D12_BLEND_DEST_ALPHA,    D3D12_BLEND_INV_DEST_ALPHA,
    D3D12_BLEND_BLEND_FACTOR,  D3D12_BLEND_INV_BLEND_FACTOR,
    D3D12_BLEND_ALPHA_FACTOR,  D3D12_BLEND_INV_ALPHA_FACTOR,
    D3D12_BLEND_SRC_ALPHA_SAT,
};
// Direct3D takes no colour factors in the alpha slots, so 4, 5, 8 and 9 differ from the table
// above: 4 is SRC_COLOR there and SRC_ALPHA here.
constexpr D3D12_BLEND kAlphaFactors[17] = {
    D3D12_BLEND_ZERO,          D3D12_BLEND_ONE,
    D3D12_BLEND_ONE,           D3D12_BLEND_ONE,
    D3D12_BLEND_SRC_ALPHA,     D3D12_BLEND_INV_SRC_ALPHA,
    D3D12_BLEND_SRC_ALPHA,     D3D12_BLEND_INV_SRC_ALPHA,
    D3D12_BLEND_DEST_ALPHA,    D3D12_BLEND_INV_DEST_ALPHA,
    D3D12_BLEND_DEST_ALPHA,    D3D12_BLEND_INV_DEST_ALPHA,
    D3D12_BLEND_BLEND_FACTOR,  D3D12_BLEND_INV_BLEND_FACTOR,
    D3D12_BLEND_ALPHA_FACTOR,  D3D12_BLEND_INV_ALPHA_FACTOR,
    D3D12_BLEND_SRC_ALPHA_SAT,
};

// The factor fields are five bits wide, so 17 to 31 can arrive and must not index the table.
D3D12_BLEND ColourFactor(uint32_t factor) {
  return factor < 17 ? kColourFactors[factor] : D3D12_BLEND_ONE;
}
D3D12_BLEND AlphaFactor(uint32_t factor) {
  return factor < 17 ? kAlphaFactors[factor] : D3D12_BLEND_ONE;
}

D3D12_BLEND_OP BlendOp(uint32_t op) {
  switch (op) {
    case 1:
      return D3D12_BLEND_OP_SUBTRACT;
    case 2:
      return D3D12_BLEND_OP_MIN;
    case 3:
      return D3D12_BLEND_OP_MAX;
    case 4:
      return D3D12_BLEND_OP_REV_SUBTRACT;
    default:
      return D3D12_BLEND_OP_ADD;
  }
}

// `count` must stay below 32, or the shift that makes the mask is undefined. Bits(0x07060706, 8,
// 5) is 7.
uint32_t Bits(uint32_t word, uint32_t shift, uint32_t count) {
  return (word >> shift) & ((1u << count) - 1u);
}

// Guest stencil operations 0-7 are KEEP ... DECR in the order Direct3D numbers them from 1;
// guest comparison functions 0-7 (never ... always) likewise.
D3D12_STENCIL_OP StencilOp(uint32_t op) { return static_cast<D3D12_STENCIL_OP>(op + 1); }
D3D12_COMPARISON_FUNC CompareFunc(uint32_t func) {
  return static_cast<D3D12_COMPARISON_FUNC>(func + 1);
}

// Functions and operations of one face from the depth control, `shift` 8 (front) or 20 (back).
D3D12_DEPTH_STENCILOP_DESC StencilFace(uint32_t depthControl, uint32_t shift) {
  D3D12_DEPTH_STENCILOP_DESC face;
  // Four adjacent three-bit fields: the front face takes bits 8-19, the back face bits 20-31.
  // Three bits plus one always lands in 1-8, the values both enums define.
  face.StencilFunc = CompareFunc(Bits(depthControl, shift, 3));
  face.StencilFailOp = StencilOp(Bits(depthControl, shift + 3, 3));
  face.StencilPassOp = StencilOp(Bits(depthControl, shift + 6, 3));
  face.StencilDepthFailOp = StencilOp(Bits(depthControl, shift + 9, 3));
  return face;
}

// The guest's constant offset as a depth bias in units of 2^-24 (a 24-bit depth buffer's
// step), truncated toward zero within the range of the field.
INT DepthBiasOf(uint32_t offsetBits) {
  float offset;
  std::memcpy(&offset, &offsetBits, 4);
  // NaN would pass both range checks below, and converting it to an integer is undefined.
  if (std::isnan(offset)) return 0;
  // Double holds both the product and the limits exactly; as a float, 2147483647 would round up
  // past the INT range. An offset of 2^-20 gives 16, and infinities end at the limits.
  double bias = static_cast<double>(offset) * 16777216.0;
  if (bias > 2147483647.0) bias = 2147483647.0;
  if (bias < -2147483647.0) bias = -2147483647.0;
  return static_cast<INT>(bias);
}

void FillBlend(const PipelineKey& key, D3D12_BLEND_DESC& blend) {
  const uint32_t b = key.blendControl;
  const bool motion = (key.flags & kPipelineFlagMotion) != 0;
  blend.AlphaToCoverageEnable = (key.flags & 1u) != 0;  // completed by the caller
  // Without independent blending Direct3D applies target 0's settings to every target, and the
  // masks of targets 1 and 2 would have no effect.
  blend.IndependentBlendEnable = motion;
  D3D12_RENDER_TARGET_BLEND_DESC& target = blend.RenderTarget[0];
  // ONE, ZERO, ADD for colour and alpha writes the source as it is.
  const bool blends = (b & 0x1FFF1FFFu) != 0x00010001u;
  // The mask drops bits 13-15 and 29-31, which no field below reads. 0x07060706 blends: source
  // factor 6 (SRC_ALPHA), destination factor 7 (INV_SRC_ALPHA), operation 0 (ADD), in both halves.
  target.BlendEnable = blends;
  target.LogicOpEnable = FALSE;
  target.SrcBlend = ColourFactor(Bits(b, 0, 5));
  target.DestBlend = ColourFactor(Bits(b, 8, 5));
  target.BlendOp = BlendOp(Bits(b, 5, 3));
  target.SrcBlendAlpha = AlphaFactor(Bits(b, 16, 5));
  target.DestBlendAlpha = AlphaFactor(Bits(b, 24, 5));
  target.BlendOpAlpha = BlendOp(Bits(b, 21, 3));
  target.RenderTargetWriteMask = static_cast<UINT8>(Bits(key.mode, 24, 4));
  if (!motion) return;
  // Target 1 takes motion vectors (red, green) from opaque draws only; target 2 keeps the
  // largest value the blended draws write (red).
  D3D12_RENDER_TARGET_BLEND_DESC& vectors = blend.RenderTarget[1];
  // `blends` describes target 0, so a draw writes either vectors or the reactive value, never
  // both.
  vectors.RenderTargetWriteMask = blends ? 0 : 3;
  D3D12_RENDER_TARGET_BLEND_DESC& reactive = blend.RenderTarget[2];
  reactive.BlendEnable = TRUE;
  // MAX ignores the factors, but the zero left by the clearing is not a D3D12_BLEND value.
  reactive.SrcBlend = D3D12_BLEND_ONE;
  reactive.DestBlend = D3D12_BLEND_ONE;
  reactive.BlendOp = D3D12_BLEND_OP_MAX;
  reactive.SrcBlendAlpha = D3D12_BLEND_ONE;
  reactive.DestBlendAlpha = D3D12_BLEND_ONE;
  reactive.BlendOpAlpha = D3D12_BLEND_OP_MAX;
  reactive.RenderTargetWriteMask = blends ? 1 : 0;
}

void FillRasterizer(const PipelineKey& key, D3D12_RASTERIZER_DESC& raster) {
  static Switch cullFlip("MOVRA_CULL_FLIP");
  static Switch noCull("MOVRA_NO_CULL");
  raster.FillMode = D3D12_FILL_MODE_SOLID;
  raster.CullMode = D3D12_CULL_MODE_NONE;
  // Cull values 0 and 3 leave culling off, as does a clear flag bit 1.
  if ((key.flags & 2u) != 0 && !noCull.on) {
    const uint32_t cull = Bits(key.mode, 28, 2);
    if (cull == 1) raster.CullMode = D3D12_CULL_MODE_FRONT;
    if (cull == 2) raster.CullMode = D3D12_CULL_MODE_BACK;
  }
  const bool counterClockwise = (key.mode & (1u << 30)) == 0;
  // The inequality acts as an exclusive or: the switch reverses the winding that bit 30 selects.
  raster.FrontCounterClockwise = counterClockwise != static_cast<bool>(cullFlip.on);
  // Tests the raw float bits; when both are zero the biases keep their cleared zeros.
  if (key.polyOffsetScale != 0 || key.polyOffset != 0) {
    float slope;
    std::memcpy(&slope, &key.polyOffsetScale, 4);
    raster.DepthBias = DepthBiasOf(key.polyOffset);
    // One sixteenth of the guest's scale: 16.0 becomes a slope bias of 1.0.
    raster.SlopeScaledDepthBias = slope * 0.0625f;
  }
  // Zero means the bias is not clamped.
  raster.DepthBiasClamp = 0.0f;
  raster.DepthClipEnable = (key.flags & 4u) == 0;
}

void FillDepthStencil(const PipelineKey& key, D3D12_DEPTH_STENCIL_DESC& depth) {
  static Switch noStencil("MOVRA_NO_STENCIL");
  static Switch rectBackStencil("MOVRA_RECT_BACK_STENCIL");
  const uint32_t d = key.depthControl;
  // A depth control of 0x36 tests and writes depth with function 3, LESS_EQUAL.
  depth.DepthEnable = (d & 2u) != 0;
  depth.DepthWriteMask = (d & 4u) != 0 ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  depth.DepthFunc = CompareFunc(Bits(d, 4, 3));
  if ((d & 1u) == 0 || noStencil.on) return;  // every stencil field stays 0
  depth.StencilEnable = TRUE;
  depth.StencilReadMask = static_cast<UINT8>(Bits(key.mode, 8, 8));
  depth.StencilWriteMask = static_cast<UINT8>(Bits(key.mode, 16, 8));
  depth.FrontFace = StencilFace(d, 8);
  // Points and rectangles have no back face of their own unless asked for.
  const bool separateBack = (d & (1u << 7)) != 0 && ((key.flags & 2u) != 0 || rectBackStencil.on);
  // Direct3D takes a description for each face, so without a separate back the front one serves
  // both.
  depth.BackFace = separateBack ? StencilFace(d, 20) : depth.FrontFace;
}

}  // namespace

void PipelineDescFromKey(const PipelineKey& key, const PipelineDescInputs& inputs,
                         D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  // memset also clears padding, which member assignments need not touch.
  std::memset(&desc, 0, sizeof(desc));
  const bool motion = (key.flags & kPipelineFlagMotion) != 0;
  desc.pRootSignature = inputs.rootSignature;
  desc.VS = inputs.vertexShader;
  desc.PS = inputs.pixelShader;
  // Must precede the coverage line below, which narrows the flag this call sets.
  FillBlend(key, desc.BlendState);
  // Single-sample targets keep alpha to coverage off unless MOVRA_NO_ALPHA_DITHER asks for it.
  desc.BlendState.AlphaToCoverageEnable =
      desc.BlendState.AlphaToCoverageEnable &&
      (inputs.sampleCount > 1 || EnvironmentSet("MOVRA_NO_ALPHA_DITHER"));
  desc.SampleMask = 0xFFFFFFFFu;
  FillRasterizer(key, desc.RasterizerState);
  FillDepthStencil(key, desc.DepthStencilState);
  desc.IBStripCutValue = (key.flags & (1u << 8)) != 0 ? D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF
                                                      : D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  // Slots past this count keep the cleared format, DXGI_FORMAT_UNKNOWN, as Direct3D requires.
  desc.NumRenderTargets = motion ? 3 : 1;
  desc.RTVFormats[0] = DXGI_FORMAT_R16G16B16A16_FLOAT;
  if (motion) {
    desc.RTVFormats[1] = DXGI_FORMAT_R16G16_FLOAT;
    desc.RTVFormats[2] = DXGI_FORMAT_R8_UNORM;
  }
  desc.DSVFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
  desc.SampleDesc.Count = inputs.sampleCount;
  desc.SampleDesc.Quality = 0;
}

D3D12_GRAPHICS_PIPELINE_STATE_DESC PipelineDescFromKey(const PipelineKey& key,
                                                       const PipelineDescInputs& inputs) {
  // Left uninitialised because the in-place form clears it before use.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  PipelineDescFromKey(key, inputs, desc);
  return desc;
}

}  // namespace quab2gpu

// Descriptions of the pipelines the renderer's own passes use.
#pragma once

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// A pass that draws triangles into one colour target of `format`: no blending (the source
// replaces the target), no culling, no depth or stencil, one sample.
inline D3D12_GRAPHICS_PIPELINE_STATE_DESC OpaqueTrianglePassDesc(ID3D12RootSignature* root,
                                                                 D3D12_SHADER_BYTECODE vs,
                                                                 D3D12_SHADER_BYTECODE ps,
                                                                 DXGI_FORMAT format) {
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root;
  desc.VS = vs;
  desc.PS = ps;
  D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[0];
  blend.SrcBlend = D3D12_BLEND_ONE;
  blend.DestBlend = D3D12_BLEND_ZERO;
  blend.BlendOp = D3D12_BLEND_OP_ADD;
  blend.SrcBlendAlpha = D3D12_BLEND_ONE;
  blend.DestBlendAlpha = D3D12_BLEND_ZERO;
  blend.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  blend.LogicOp = D3D12_LOGIC_OP_NOOP;
  blend.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  desc.SampleMask = 0xFFFFFFFFu;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  desc.RTVFormats[0] = format;
  desc.DSVFormat = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  return desc;
}

// The same pass blending the source over the target by the source's alpha; the target's alpha
// becomes source alpha + target alpha x (1 - source alpha).
inline D3D12_GRAPHICS_PIPELINE_STATE_DESC AlphaBlendedTrianglePassDesc(ID3D12RootSignature* root,
                                                                       D3D12_SHADER_BYTECODE vs,
                                                                       D3D12_SHADER_BYTECODE ps,
                                                                       DXGI_FORMAT format) {
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = OpaqueTrianglePassDesc(root, vs, ps, format);
  D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[0];
  blend.BlendEnable = TRUE;
  blend.SrcBlend = D3D12_BLEND_SRC_ALPHA;
  blend.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
  blend.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
  return desc;
}

// The bytecode of a compiled blob.
inline D3D12_SHADER_BYTECODE Bytecode(ID3DBlob* blob) {
  return {blob->GetBufferPointer(), blob->GetBufferSize()};
}

}  // namespace quab2gpu

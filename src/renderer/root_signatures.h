// The layouts of the draw root signature and of its motion-vector form, with the eight static
// samplers both carry.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

constexpr uint32_t kTextureAreaBase = 24576;  // view-heap descriptor of texture index 0
constexpr uint32_t kTextureTableRange = 65536;
constexpr uint32_t kStaticSamplerCount = 8;

// The description and the storage it points into; not copyable, since desc points into it.
struct RootSignatureLayout {
  D3D12_DESCRIPTOR_RANGE perDrawViews = {};
  D3D12_DESCRIPTOR_RANGE textureViews[3] = {};
  D3D12_DESCRIPTOR_RANGE samplerBank = {};
  D3D12_ROOT_PARAMETER parameters[6] = {};
  D3D12_STATIC_SAMPLER_DESC samplers[kStaticSamplerCount] = {};
  D3D12_ROOT_SIGNATURE_DESC desc = {};

  RootSignatureLayout() = default;
  RootSignatureLayout(const RootSignatureLayout&) = delete;
  RootSignatureLayout& operator=(const RootSignatureLayout&) = delete;
};

// Parameters 0-3 (vertex and pixel constants at b0 and b1, two per-draw views at t0-t1, the
// texture area in spaces 1 to 3), with lean fetch the pixel-visible sampler table in space 1 as
// parameter 4, and the static samplers s0-s7; s0 is trilinear instead of anisotropic when
// `trilinearS0`.
void BuildDrawRootSignature(RootSignatureLayout& layout, bool leanFetch, bool trilinearS0);

// Appends the previous frame's vertex constants (b2, vertex stage) as the last parameter.
void AppendMotionParameter(RootSignatureLayout& layout);

// The sampler template of lean fetch: the static samplers as sampler descriptions, in register
// order.
void StaticSamplersToTemplate(const D3D12_STATIC_SAMPLER_DESC (&samplers)[kStaticSamplerCount],
                              D3D12_SAMPLER_DESC (&out)[kStaticSamplerCount]);

}  // namespace quab2gpu

/*
 * Describes root signatures for draws in plain D3D12 structures and creates no device object
 * itself. Small helpers return single parameters, ranges and samplers by value; the build step
 * stores them in the caller's layout and then points the description at that storage, so the
 * layout must outlive any use of its description. The motion parameter can only be added after the
 * build, since it goes in at the parameter count the build left. A separate step rewrites the
 * static samplers as ordinary sampler descriptions.
 */
#include "renderer/root_signatures.h"

#include <cstring>

namespace quab2gpu {
namespace {

constexpr float kLargestFloat = 3.402823466e+38f;

D3D12_ROOT_PARAMETER RootConstantBuffer(uint32_t reg, D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameter.Descriptor.ShaderRegister = reg;
  parameter.Descriptor.RegisterSpace = 0;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

// Register and table offset are both 0, so several ranges placed in one table cover the same
// descriptors and differ only in register space.
D3D12_DESCRIPTOR_RANGE Range(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t count, uint32_t space) {
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = type;
  range.NumDescriptors = count;
  range.BaseShaderRegister = 0;
  range.RegisterSpace = space;
  range.OffsetInDescriptorsFromTableStart = 0;
  return range;
}

// Only the pointer to the ranges is kept, so they must live in the layout and not in a local.
D3D12_ROOT_PARAMETER Table(const D3D12_DESCRIPTOR_RANGE* ranges, uint32_t count,
                           D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = count;
  parameter.DescriptorTable.pDescriptorRanges = ranges;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

D3D12_STATIC_SAMPLER_DESC Sampler(uint32_t reg, D3D12_FILTER filter,
                                  D3D12_TEXTURE_ADDRESS_MODE address, uint32_t anisotropy) {
  D3D12_STATIC_SAMPLER_DESC sampler = {};
  sampler.Filter = filter;
  sampler.AddressU = address;
  sampler.AddressV = address;
  sampler.AddressW = address;
  sampler.MipLODBias = 0.0f;
  sampler.MaxAnisotropy = anisotropy;
  sampler.ComparisonFunc = static_cast<D3D12_COMPARISON_FUNC>(0);
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = kLargestFloat;
  sampler.ShaderRegister = reg;
  sampler.RegisterSpace = 0;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return sampler;
}

}  // namespace

void BuildDrawRootSignature(RootSignatureLayout& layout, bool leanFetch, bool trilinearS0) {
  layout.perDrawViews = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 2, 0);
  // The three ranges take spaces 1, 2 and 3 but start at the same descriptor, so one texture index
  // reaches the same view through each space.
  for (uint32_t i = 0; i < 3; ++i)
    layout.textureViews[i] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, kTextureTableRange, i + 1);
  // Space 1 keeps these eight registers from clashing with the static samplers s0-s7 in space 0.
  layout.samplerBank = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 8, 1);

  layout.parameters[0] = RootConstantBuffer(0, D3D12_SHADER_VISIBILITY_ALL);
  layout.parameters[1] = RootConstantBuffer(1, D3D12_SHADER_VISIBILITY_ALL);
  layout.parameters[2] = Table(&layout.perDrawViews, 1, D3D12_SHADER_VISIBILITY_ALL);
  layout.parameters[3] = Table(layout.textureViews, 3, D3D12_SHADER_VISIBILITY_ALL);
  uint32_t count = 4;
  if (leanFetch) layout.parameters[count++] = Table(&layout.samplerBank, 1, D3D12_SHADER_VISIBILITY_PIXEL);

  layout.samplers[0] =
      trilinearS0 ? Sampler(0, D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 0)
                  : Sampler(0, D3D12_FILTER_ANISOTROPIC, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 16);
  layout.samplers[1] =
      Sampler(1, D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP, 0);
  layout.samplers[2] =
      Sampler(2, D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP, 0);
  layout.samplers[3] =
      Sampler(3, D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 0);
  // Registers 4 to 7 get anisotropy 2, 4, 8 and 16: register 6, for example, gives 2 << 2 = 8.
  for (uint32_t reg = 4; reg < kStaticSamplerCount; ++reg)
    layout.samplers[reg] =
        Sampler(reg, D3D12_FILTER_ANISOTROPIC, D3D12_TEXTURE_ADDRESS_MODE_WRAP, 2u << (reg - 4));

  layout.desc = {};
  layout.desc.NumParameters = count;
  layout.desc.pParameters = layout.parameters;
  layout.desc.NumStaticSamplers = kStaticSamplerCount;
  layout.desc.pStaticSamplers = layout.samplers;
  // No input layout: the shaders fetch their vertices themselves.
  layout.desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
}

// Takes index 4 after a plain build and index 5 after a lean fetch build. The array holds six, so
// call this at most once per build.
void AppendMotionParameter(RootSignatureLayout& layout) {
  layout.parameters[layout.desc.NumParameters++] =
      RootConstantBuffer(2, D3D12_SHADER_VISIBILITY_VERTEX);
}

void StaticSamplersToTemplate(const D3D12_STATIC_SAMPLER_DESC (&samplers)[kStaticSamplerCount],
                              D3D12_SAMPLER_DESC (&out)[kStaticSamplerCount]) {
  for (uint32_t i = 0; i < kStaticSamplerCount; ++i) {
    // The mip bias, border colour and lowest mip stay zero, which matches what Sampler sets.
    out[i] = {};
    out[i].Filter = samplers[i].Filter;
    out[i].AddressU = samplers[i].AddressU;
    out[i].AddressV = samplers[i].AddressV;
    out[i].AddressW = samplers[i].AddressW;
    out[i].MaxAnisotropy = samplers[i].MaxAnisotropy;
    out[i].ComparisonFunc = samplers[i].ComparisonFunc;
    out[i].MaxLOD = samplers[i].MaxLOD;
  }
}

}  // namespace quab2gpu

#include "upscaling/fsr1.h"

#include <wrl/client.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/config.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "renderer/renderer.h"
#include "upscaling/fsr1_shaders/fsr1_easu.h"
#include "upscaling/fsr1_shaders/fsr1_from_display.h"
#include "upscaling/fsr1_shaders/fsr1_gamma_curve.h"
#include "upscaling/fsr1_shaders/fsr1_offset_copy.h"
#include "upscaling/fsr1_shaders/fsr1_rcas.h"
#include "upscaling/fsr1_shaders/fsr1_sharpen.h"
#include "upscaling/fsr1_shaders/fsr1_to_display.h"
#include "upscaling/fsr1_shaders/fsr1_two_channel_view.h"

namespace quab2gpu {

namespace {

using Microsoft::WRL::ComPtr;

// Built by the first SetupFsr1 call; released at process exit. Not locked: the first call ends
// before any other thread reads it.
struct Fsr1Set {
  bool attempted = false;
  bool ready = false;
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12PipelineState> pipelines[kFsr1PipelineCount];
};

Fsr1Set& Set() {
  static Fsr1Set set;
  return set;
}

// The half float nearest `value` (ties to even); infinity past 65504, NaN as the quiet one.
uint32_t HalfBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u;
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;
  if (magnitude > 0x387FFFFFu)  // normal: rebias, round the 13 dropped bits to nearest even
    return sign | ((magnitude - 0x38000000u + 0xFFFu + ((bits >> 13) & 1u)) >> 13);
  float small;
  std::memcpy(&small, &magnitude, 4);
  return sign | static_cast<uint32_t>(std::nearbyint(static_cast<double>(small) * 16777216.0));
}

}  // namespace

Fsr1Constants Fsr1UpscaleConstants(uint32_t w0, uint32_t h0, uint32_t w, uint32_t h,
                                   float sharpness) {
  Fsr1Constants k{};
  const float inW = static_cast<float>(w0), inH = static_cast<float>(h0);
  const float outW = static_cast<float>(w), outH = static_cast<float>(h);
  const float scaleX = inW / outW, scaleY = inH / outH;
  const float con[4][4] = {{scaleX, scaleY, 0.5f * scaleX - 0.5f, 0.5f * scaleY - 0.5f},
                           {1.0f / inW, 1.0f / inH, 1.0f / inW, -1.0f / inH},
                           {-1.0f / inW, 2.0f / inH, 1.0f / inW, 2.0f / inH},
                           {0.0f, 4.0f / inH, 0.0f, 0.0f}};
  std::memcpy(k.con0, con[0], 16);
  std::memcpy(k.con1, con[1], 16);
  std::memcpy(k.con2, con[2], 16);
  std::memcpy(k.con3, con[3], 16);
  const float s = std::exp2(-2.0f * (1.0f - sharpness));
  std::memcpy(&k.rcasCon[0], &s, 4);
  const uint32_t half = HalfBits(s);
  k.rcasCon[1] = half | half << 16;
  k.outSize[0] = w;
  k.outSize[1] = h;
  return k;
}

// The FSR 1 upscale itself is not made yet.
void UpscaleImageFsr1(uint32_t) {}

const Fsr1ShaderObject* Fsr1ShaderObjects() {
  namespace o = shader_objects;
  static const Fsr1ShaderObject objects[kFsr1PipelineCount] = {
      {o::kFsr1Easu, sizeof o::kFsr1Easu},
      {o::kFsr1Rcas, sizeof o::kFsr1Rcas},
      {o::kFsr1OffsetCopy, sizeof o::kFsr1OffsetCopy},
      {o::kFsr1GammaCurve, sizeof o::kFsr1GammaCurve},
      {o::kFsr1Sharpen, sizeof o::kFsr1Sharpen},
      {o::kFsr1TwoChannelView, sizeof o::kFsr1TwoChannelView},
      {o::kFsr1ToDisplay, sizeof o::kFsr1ToDisplay},
      {o::kFsr1FromDisplay, sizeof o::kFsr1FromDisplay},
  };
  return objects;
}

ID3D12RootSignature* CreateFsr1RootSignature(ID3D12Device* device, std::string* error) {
  const D3D12_DESCRIPTOR_RANGE srv{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  const D3D12_DESCRIPTOR_RANGE uav{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, 24};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &srv};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[2].DescriptorTable = {1, &uav};
  for (D3D12_ROOT_PARAMETER& parameter : parameters)
    parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MipLODBias = 0;
  sampler.MaxAnisotropy = 0;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
  sampler.MinLOD = 0;
  sampler.MaxLOD = FLT_MAX;
  sampler.ShaderRegister = 0;
  sampler.RegisterSpace = 0;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  const D3D12_ROOT_SIGNATURE_DESC desc{3, parameters, 1, &sampler,
                                       D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, errors;
  HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
  ComPtr<ID3D12RootSignature> signature;
  if (SUCCEEDED(hr))
    hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                     IID_PPV_ARGS(&signature));
  if (FAILED(hr) || !signature) {
    if (errors && errors->GetBufferSize() > 0)
      error->assign(static_cast<const char*>(errors->GetBufferPointer()),
                    strnlen(static_cast<const char*>(errors->GetBufferPointer()),
                            errors->GetBufferSize()));
    else
      *error = "?";
    return nullptr;
  }
  return signature.Detach();
}

size_t CreateFsr1Pipelines(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                           const Fsr1ShaderObject* objects,
                           ID3D12PipelineState* pipelines[kFsr1PipelineCount]) {
  for (size_t i = 0; i < kFsr1PipelineCount; ++i) pipelines[i] = nullptr;
  for (size_t i = 0; i < kFsr1PipelineCount; ++i) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = rootSignature;
    desc.CS = {objects[i].bytes, objects[i].size};
    if (FAILED(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(&pipelines[i]))) ||
        pipelines[i] == nullptr) {
      pipelines[i] = nullptr;
      return i;
    }
  }
  return kFsr1PipelineCount;
}

bool SetupFsr1() {
  Fsr1Set& set = Set();
  if (set.attempted) return set.ready;
  // Before the renderer has its device there is nothing to make yet: a later call tries.
  ID3D12Device* device = RendererState().device;
  if (device == nullptr) return false;
  set.attempted = true;
  std::string error;
  set.rootSignature.Attach(CreateFsr1RootSignature(device, &error));
  if (!set.rootSignature) {
    LogPrintf("upscale: root signature failed: %s", error.c_str());
    return false;
  }
  // All eight are needed: the display-space pair too, since the passes that use them test only
  // this flag.
  ID3D12PipelineState* made[kFsr1PipelineCount];
  const size_t count = CreateFsr1Pipelines(device, set.rootSignature.Get(),
                                           Fsr1ShaderObjects(), made);
  for (size_t i = 0; i < kFsr1PipelineCount; ++i) set.pipelines[i].Attach(made[i]);
  if (count != kFsr1PipelineCount) return false;
  set.ready = true;
  LogPrintf("upscale: FSR 1 ready (scene at %.0f%% of %ux%u)",
            RenderScale(GetConfig()) * 100.0, OutputWidth(), OutputHeight());
  return true;
}

ID3D12RootSignature* Fsr1RootSignature() {
  return Set().ready ? Set().rootSignature.Get() : nullptr;
}

ID3D12PipelineState* Fsr1PipelineState(Fsr1Pipeline which) {
  const size_t index = static_cast<size_t>(which);
  if (!Set().ready || index >= kFsr1PipelineCount) return nullptr;
  return Set().pipelines[index].Get();
}

ID3D12PipelineState* Fsr1OffsetCopyPipeline() {
  return Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy);
}

}  // namespace quab2gpu

/*
 * Creates the root signature and pipelines that blit depth and colour surfaces into single-sampled
 * images, and settles the anti-aliasing level. CreateBlitPipelines has to run first: it lowers the
 * configured sample count to one the device takes, then compiles the shader texts and fills a
 * process-wide table by kind and sample count. BlitPipeline and BlitRootSignature read that table
 * without a lock, so creation must be over before they are used. A failed compilation or creation
 * ends the process, so a null entry means a combination that was not built.
 */
#include "edram/blit_pipelines.h"

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/environment.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/pipeline_desc.h"
#include "edram/blit_texts.h"
#include "pipelines/shader_compilers.h"
#include "platform/wine.h"
#include "presenter/device.h"
#include "renderer/device_failures.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Multisampled blits exist for these counts, where the device supports them.
constexpr uint32_t kMsCounts[] = {2, 4, 8};
// The column order of BlitState::ms. CreateBlitPipelines writes and BlitPipeline reads by these
// positions, so both must change together; depth packing has no multisampled column.
constexpr uint32_t kMsKinds = 3;  // depth, colour 8, colour 16

struct BlitState {
  // 1 means no anti-aliasing and holds until CreateBlitPipelines stores the real level. It is
  // atomic because it can change later through SetAntiAliasingLevel, while the pointers below are
  // written during creation.
  std::atomic<uint32_t> level{1};
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12PipelineState> single[4];  // by BlitKind
  // Rows follow kMsCounts. A row stays null when the device refuses its count, and all rows do
  // under Wine.
  ComPtr<ID3D12PipelineState> ms[std::size(kMsCounts)][kMsKinds];
};

// Never destroyed: the pipelines live for the process, also while it runs its at-exit
// destructors.
BlitState& Blits() {
  static BlitState* state = new BlitState;
  return *state;
}

// The device-removed report comes first because Fatal does not return, and a removed device is a
// common reason for a creation to fail.
[[noreturn]] void CreationFailed(const char* call, HRESULT hr) {
  ReportDeviceRemoved();
  Fatal("renderer: %s failed (%08lX)", call, static_cast<unsigned long>(hr));
}

void CheckCreated(const char* call, HRESULT hr) {
  if (FAILED(hr)) CreationFailed(call, hr);
}

bool UpscalerIsTemporal(uint32_t upscaler) {
  return upscaler == kUpscalerFsr3 || upscaler == kUpscalerDlss || upscaler == kUpscalerFsr4;
}

bool FormatTakesSamples(ID3D12Device* device, DXGI_FORMAT format, uint32_t samples) {
  D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels{};
  levels.Format = format;
  levels.SampleCount = samples;
  levels.Flags = D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE;
  HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels,
                                           sizeof(levels));
  // The query can succeed and still report zero quality levels, which means the format does not
  // take this count, so both results are tested.
  return SUCCEEDED(hr) && levels.NumQualityLevels != 0;
}

// The surfaces' colour and depth formats both take `samples` samples.
bool SurfacesTakeSamples(ID3D12Device* device, uint32_t samples) {
  // Both formats are asked because colour and depth targets bound together must have the same
  // sample count.
  return FormatTakesSamples(device, DXGI_FORMAT_R16G16B16A16_FLOAT, samples) &&
         FormatTakesSamples(device, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, samples);
}

ComPtr<ID3DBlob> Compile(std::string_view text, const char* entry, const char* target,
                         const char* call) {
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  HRESULT hr = CallD3DCompile(text.data(), text.size(), nullptr, nullptr, nullptr, entry, target,
                              0, 0, &code, &errors);
  // The compiler's messages are logged only on failure; CreationFailed then ends the process, so
  // callers always get bytecode.
  if (FAILED(hr) || code == nullptr) {
    if (errors != nullptr && errors->GetBufferSize() != 0) {
      std::string message(static_cast<const char*>(errors->GetBufferPointer()),
                          errors->GetBufferSize());
      LogPrintf("renderer: %s: %s", call, message.c_str());
    }
    // When the call succeeded but gave no bytecode, its result holds no error code, so E_FAIL
    // stands in for the fatal line.
    CreationFailed(call, FAILED(hr) ? hr : E_FAIL);
  }
  return code;
}

ComPtr<ID3D12RootSignature> CreateRootSignature(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range{};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  // Two neighbouring descriptors, seen by the pixel shader as t0 and t1. A caller's table must
  // have room for both.
  range.NumDescriptors = 2;
  range.BaseShaderRegister = 0;
  range.RegisterSpace = 0;
  range.OffsetInDescriptorsFromTableStart = 0;

  D3D12_ROOT_PARAMETER parameters[2]{};
  // The two parameter constants index this array of two, so they must be 0 and 1 in either order;
  // draws that set root arguments have to use the same numbers.
  parameters[kBlitTableParameter].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[kBlitTableParameter].DescriptorTable.NumDescriptorRanges = 1;
  parameters[kBlitTableParameter].DescriptorTable.pDescriptorRanges = &range;
  parameters[kBlitTableParameter].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[kBlitConstantsParameter].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[kBlitConstantsParameter].Constants.ShaderRegister = 0;
  parameters[kBlitConstantsParameter].Constants.RegisterSpace = 0;
  // The constants are stored in the root arguments themselves and read as register b0, so a blit
  // needs no constant buffer of its own.
  parameters[kBlitConstantsParameter].Constants.Num32BitValues = kBlitConstantCount;
  parameters[kBlitConstantsParameter].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;

  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = 2;
  desc.pParameters = parameters;
  // Without any sampler in the signature, the shaders have to read texels by position rather than
  // sample them.
  desc.NumStaticSamplers = 0;
  // Input layouts are not allowed by these flags, so the vertex shader must make its positions
  // without vertex buffers.
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;

  ComPtr<ID3DBlob> serialized;
  ComPtr<ID3DBlob> errors;
  HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialized,
                                           &errors);
  // Ends the process here rather than through CheckCreated, so the serializer's own message
  // reaches the fatal line.
  if (FAILED(hr)) {
    std::string message = "?";
    if (errors != nullptr && errors->GetBufferSize() != 0)
      message.assign(static_cast<const char*>(errors->GetBufferPointer()),
                     errors->GetBufferSize());
    Fatal("renderer: blit root signature: %s", message.c_str());
  }
  ComPtr<ID3D12RootSignature> rootSignature;
  CheckCreated("CreateRootSignature(blit)",
               device->CreateRootSignature(0, serialized->GetBufferPointer(),
                                           serialized->GetBufferSize(),
                                           IID_PPV_ARGS(&rootSignature)));
  return rootSignature;
}

ComPtr<ID3D12PipelineState> CreatePipeline(ID3D12Device* device, ID3D12RootSignature* root,
                                           ID3DBlob* vs, ID3DBlob* ps, DXGI_FORMAT format,
                                           const char* call) {
  // The target is a resolved image, never multisampled.
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
      OpaqueTrianglePassDesc(root, Bytecode(vs), Bytecode(ps), format);
  ComPtr<ID3D12PipelineState> pipeline;
  CheckCreated(call, device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)));
  return pipeline;
}

// The enumeration's values are positions in BlitState::single, so they must stay within 0 to 3.
size_t KindIndex(BlitKind kind) { return static_cast<size_t>(kind); }

}  // namespace

uint32_t SupportedSampleCount(uint32_t setting) { return SupportedSampleCount(GetDevice(), setting); }

uint32_t SupportedSampleCount(ID3D12Device* device, uint32_t setting) {
  // Read once per process; a later change of the variable has no effect.
  static const bool temporalMsaa = EnvironmentSet("MOVRA_TEMPORAL_MSAA");
  // A temporal upscaler turns anti-aliasing off before the device is even asked, unless the
  // variable above is set.
  if (!temporalMsaa && UpscalerIsTemporal(GetConfig().upscaler)) return 1;
  if (setting < 2) return 1;
  uint32_t n = std::min<uint32_t>(setting, 8);
  // Halves the count until both surface formats take it. A setting of 16 is capped to 8; on a
  // device that takes 4 but not 8, the second round returns 4. When 2 is refused as well, the
  // result is 1.
  for (;;) {
    if (SurfacesTakeSamples(device, n)) return n;
    if (n < 4) return 1;
    n /= 2;
  }
}

void CreateBlitPipelines() { CreateBlitPipelines(GetDevice()); }

void CreateBlitPipelines(ID3D12Device* device) {
  BlitState& blits = Blits();
  uint32_t setting = GetConfig().msaaSamples;
  uint32_t level = SupportedSampleCount(device, setting);
  blits.level.store(level);
  LogPrintf("renderer: anti-aliasing %ux (setting %u)", level, setting);

  blits.rootSignature = CreateRootSignature(device);
  ID3D12RootSignature* root = blits.rootSignature.Get();

  // One text holds the vertex shader and the three pixel shaders, told apart by their entry
  // points.
  std::string_view single = BlitShaderText();
  ComPtr<ID3DBlob> vs = Compile(single, "vs", "vs_5_0", "D3DCompile(blit vs)");
  ComPtr<ID3DBlob> ps = Compile(single, "ps", "ps_5_0", "D3DCompile(blit ps)");
  ComPtr<ID3DBlob> psPack = Compile(single, "psPack", "ps_5_0", "D3DCompile(blit psPack)");
  ComPtr<ID3DBlob> psColor = Compile(single, "psColor", "ps_5_0", "D3DCompile(blit psColor)");
  blits.single[KindIndex(BlitKind::kDepth)] =
      CreatePipeline(device, root, vs.Get(), ps.Get(), DXGI_FORMAT_R32_FLOAT,
                     "CreateGraphicsPipelineState(depth blit)");
  blits.single[KindIndex(BlitKind::kDepthPack)] =
      CreatePipeline(device, root, vs.Get(), psPack.Get(), DXGI_FORMAT_R8G8B8A8_UNORM,
                     "CreateGraphicsPipelineState(depth pack blit)");
  // Both colour kinds share one pixel shader, but a pipeline fixes the format of its target, so
  // each format needs its own.
  blits.single[KindIndex(BlitKind::kColour8)] =
      CreatePipeline(device, root, vs.Get(), psColor.Get(), DXGI_FORMAT_R8G8B8A8_UNORM,
                     "CreateGraphicsPipelineState(colour blit 8)");
  blits.single[KindIndex(BlitKind::kColour16)] =
      CreatePipeline(device, root, vs.Get(), psColor.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT,
                     "CreateGraphicsPipelineState(colour blit 16)");

  // Wine's compiler has no multisampled textures; and since anti-aliasing stays off under Wine,
  // no multisampled blit would ever run there.
  if (RunningUnderWine()) {
    LogPrintf("renderer: no multisampled blits under Wine (anti-aliasing stays off)");
    return;
  }
  // Builds each listed count the device takes, not just the level chosen above, so a later switch
  // to one of them finds its pipelines ready.
  for (size_t i = 0; i < std::size(kMsCounts); ++i) {
    if (!SurfacesTakeSamples(device, kMsCounts[i])) continue;
    // The shader text is made for one sample count, so everything is compiled again for each
    // count.
    std::string text = BlitMsShaderText(kMsCounts[i]);
    ComPtr<ID3DBlob> msVs = Compile(text, "vs", "vs_5_0", "D3DCompile(blit ms vs)");
    ComPtr<ID3DBlob> msDepth = Compile(text, "ps", "ps_5_0", "D3DCompile(blit ms depth)");
    ComPtr<ID3DBlob> msColor = Compile(text, "psColor", "ps_5_0", "D3DCompile(blit ms colour)");
    blits.ms[i][0] = CreatePipeline(device, root, msVs.Get(), msDepth.Get(), DXGI_FORMAT_R32_FLOAT,
                                    "CreateGraphicsPipelineState(depth blit ms)");
    blits.ms[i][1] =
        CreatePipeline(device, root, msVs.Get(), msColor.Get(), DXGI_FORMAT_R8G8B8A8_UNORM,
                       "CreateGraphicsPipelineState(colour blit ms 8)");
    blits.ms[i][2] =
        CreatePipeline(device, root, msVs.Get(), msColor.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT,
                       "CreateGraphicsPipelineState(colour blit ms 16)");
  }
}

uint32_t AntiAliasingLevel() { return Blits().level.load(); }

// Stores the level as given, without asking the device or building pipelines, so the caller has to
// pass a count that is supported.
void SetAntiAliasingLevel(uint32_t level) { Blits().level.store(level); }

// The table keeps its reference, so the caller must not release the pointer. It is null before
// CreateBlitPipelines.
ID3D12RootSignature* BlitRootSignature() { return Blits().rootSignature.Get(); }

// Counts of 0 and 1 take the single-sampled pipeline. Otherwise kind and count pick column and
// row: kColour16 at 4 samples is ms[1][2]. The result is null for multisampled depth packing, a
// count outside kMsCounts or a row that was not built, so callers must be ready for null.
ID3D12PipelineState* BlitPipeline(BlitKind kind, uint32_t samples) {
  BlitState& blits = Blits();
  if (samples < 2) return blits.single[KindIndex(kind)].Get();
  size_t column = 0;
  switch (kind) {
    case BlitKind::kDepth: column = 0; break;
    case BlitKind::kColour8: column = 1; break;
    case BlitKind::kColour16: column = 2; break;
    case BlitKind::kDepthPack: return nullptr;
  }
  for (size_t i = 0; i < std::size(kMsCounts); ++i)
    if (kMsCounts[i] == samples) return blits.ms[i][column].Get();
  return nullptr;
}

}  // namespace quab2gpu

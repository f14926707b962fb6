#include "renderer/front_image_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/pipeline_desc.h"
#include "pipelines/shader_compilers.h"
#include "renderer/command_recorder.h"
#include "renderer/display_pass_texts.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "renderer/upscaler_frame.h"
#include "uploads/texture_heap.h"
#include "uploads/texture_lock.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kTableEntries = 256;
constexpr uint32_t kPwlSegments = 128;
constexpr uint32_t kPwlWords = 3;
constexpr uint32_t kFrontFormat2101010 = 7;
constexpr uint32_t kLoggedRamps = 4;
constexpr uint32_t kViewsLeftNeeded = 2;
constexpr uint32_t kSlotViewLimit = 8190;
constexpr uint32_t kConstantWords = sizeof(DisplayPassConstants) / 4;
constexpr uint32_t kConstantsParameter = 0;
constexpr uint32_t kSourceParameter = 1;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr float kIdentityTolerance = 0.002f;
constexpr float kMotionScale = 0.0625f;

constexpr D3D12_RESOURCE_STATES kStateCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;
constexpr D3D12_RESOURCE_STATES kStateUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_STATES kStateTarget = D3D12_RESOURCE_STATE_RENDER_TARGET;
constexpr D3D12_RESOURCE_STATES kStatePixelRead = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;

// The guest's display gamma. The command processor stores words while the frame end reads them
// without a lock: each word and flag is a relaxed atomic, so a ramp built meanwhile may mix old
// and new entries for one frame, never tear a word.
struct GammaStore {
  std::atomic<uint32_t> table[kTableEntries] = {};
  std::atomic<bool> tableWritten{false};
  std::atomic<uint32_t> pwl[kPwlSegments][kPwlWords] = {};
  std::atomic<bool> pwlWritten{false};
  std::atomic<uint64_t> lastHash{0};
  std::atomic<uint32_t> notices{0};
};

GammaStore& Gamma() {
  static GammaStore* store = new GammaStore;
  return *store;
}

// The passes' own pipelines, made at the first pass that needs them; a failure is remembered and
// logged once, and the passes are skipped from then on. The output images live until a size
// change replaces them. Frame-ending thread only.
struct PassObjects {
  bool tried = false;
  bool ready = false;
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12PipelineState> gamma;
  ComPtr<ID3D12PipelineState> view;
  ComPtr<ID3D12DescriptorHeap> rtvHeap;  // 0 the gamma image, 1 the view image
  uint32_t rtvSize = 0;
  ComPtr<ID3D12Resource> gammaImage;
  ComPtr<ID3D12Resource> viewImage;
  bool outputFailed = false;
};

PassObjects& Passes() {
  static PassObjects* passes = new PassObjects;
  return *passes;
}

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

ComPtr<ID3DBlob> CompilePass(const char* entry, const char* target, bool gamma, HRESULT& hr) {
  const std::string_view text = DisplayPassShaderText();
  const D3D_SHADER_MACRO defines[] = {{"GAMMA_PASS", "1"}, {nullptr, nullptr}};
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  hr = CallD3DCompile(text.data(), text.size(), "display_passes.hlsl",
                      gamma ? defines : nullptr, nullptr, entry, target, 0, 0, &code, &errors);
  if (SUCCEEDED(hr) && code == nullptr) hr = E_FAIL;
  if (FAILED(hr) && errors != nullptr && errors->GetBufferSize() != 0) {
    const std::string message(static_cast<const char*>(errors->GetBufferPointer()),
                              errors->GetBufferSize());
    LogPrintf("gamma: %s: %s", entry, message.c_str());
  }
  return code;
}

HRESULT CreateRootSignature(ID3D12Device* device, ComPtr<ID3D12RootSignature>& out) {
  D3D12_DESCRIPTOR_RANGE range{};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  range.NumDescriptors = 1;
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[kConstantsParameter].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[kConstantsParameter].Constants.Num32BitValues = kConstantWords;
  parameters[kConstantsParameter].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[kSourceParameter].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[kSourceParameter].DescriptorTable.NumDescriptorRanges = 1;
  parameters[kSourceParameter].DescriptorTable.pDescriptorRanges = &range;
  parameters[kSourceParameter].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = 2;
  desc.pParameters = parameters;
  ComPtr<ID3DBlob> serialized;
  ComPtr<ID3DBlob> errors;
  HRESULT hr =
      D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialized, &errors);
  if (FAILED(hr)) return hr;
  return device->CreateRootSignature(0, serialized->GetBufferPointer(),
                                     serialized->GetBufferSize(), IID_PPV_ARGS(&out));
}

HRESULT CreatePipeline(ID3D12Device* device, ID3D12RootSignature* root, ID3DBlob* vs,
                       ID3DBlob* ps, ComPtr<ID3D12PipelineState>& out) {
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
      OpaqueTrianglePassDesc(root, Bytecode(vs), Bytecode(ps), DXGI_FORMAT_R8G8B8A8_UNORM);
  return device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&out));
}

// The passes' root signature, pipelines and target views; true when all exist.
bool PassesReady() {
  PassObjects& passes = Passes();
  if (passes.tried) return passes.ready;
  passes.tried = true;
  ID3D12Device* device = RendererState().device;
  const char* call = "D3DCompile(vs)";
  HRESULT hr = device != nullptr ? S_OK : E_POINTER;
  ComPtr<ID3DBlob> vs, psGamma, psView;
  if (SUCCEEDED(hr)) vs = CompilePass("vs", "vs_5_0", false, hr);
  if (SUCCEEDED(hr)) {
    call = "D3DCompile(psGamma)";
    psGamma = CompilePass("psGamma", "ps_5_0", true, hr);
  }
  if (SUCCEEDED(hr)) {
    call = "D3DCompile(psView)";
    psView = CompilePass("psView", "ps_5_0", false, hr);
  }
  if (SUCCEEDED(hr)) {
    call = "CreateRootSignature(display passes)";
    hr = CreateRootSignature(device, passes.rootSignature);
  }
  if (SUCCEEDED(hr)) {
    call = "CreateGraphicsPipelineState(gamma)";
    hr = CreatePipeline(device, passes.rootSignature.Get(), vs.Get(), psGamma.Get(), passes.gamma);
  }
  if (SUCCEEDED(hr)) {
    call = "CreateGraphicsPipelineState(view)";
    hr = CreatePipeline(device, passes.rootSignature.Get(), vs.Get(), psView.Get(), passes.view);
  }
  if (SUCCEEDED(hr)) {
    call = "CreateDescriptorHeap(display passes)";
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    desc.NumDescriptors = 2;
    hr = device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&passes.rtvHeap));
  }
  if (FAILED(hr)) {
    LogPrintf("gamma: the display passes are off: %s failed (%08lX)", call,
              static_cast<unsigned long>(hr));
    return false;
  }
  passes.rtvSize = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  passes.ready = true;
  return true;
}

D3D12_CPU_DESCRIPTOR_HANDLE OutputView(uint32_t index) {
  PassObjects& passes = Passes();
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(passes.rtvHeap.Get());
  at.ptr += static_cast<SIZE_T>(index) * passes.rtvSize;
  return at;
}

// Makes `image` for an input of description `input` when it is missing or of another size: the
// input's description with one mip, RGBA8 and unordered access, and (for the pixel passes) render
// target use. The old image goes to the slot's deferred releases. False when it cannot be made.
bool EnsureOutput(ComPtr<ID3D12Resource>& image, const D3D12_RESOURCE_DESC& input,
                  D3D12_RESOURCE_STATES state, const char* name, uint32_t viewIndex) {
  if (image != nullptr) {
    const D3D12_RESOURCE_DESC had = ResourceDesc(image.Get());
    if (had.Width == input.Width && had.Height == input.Height) return true;
  }
  D3D12_RESOURCE_DESC desc = input;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS | D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  desc.DepthOrArraySize = 1;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Alignment = 0;
  {
    std::lock_guard<std::mutex> hold(TextureLock);
    ReleaseTexture(image);
  }
  RendererObjects& objects = RendererState();
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  // Committed: the texture heaps take no render targets.
  const HRESULT hr = objects.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&image));
  if (FAILED(hr)) {
    PassObjects& passes = Passes();
    if (!passes.outputFailed)
      LogPrintf("gamma: the %s image %llux%u could not be made (%08lX): pass skipped", name,
                static_cast<unsigned long long>(desc.Width), desc.Height,
                static_cast<unsigned long>(hr));
    passes.outputFailed = true;
    image.Reset();
    return false;
  }
  CountResourceCreated(name);
  objects.device->CreateRenderTargetView(image.Get(), nullptr, OutputView(viewIndex));
  return true;
}

// Common step 3: the two views of the pass at the slot's next free pair; false when fewer than
// two are left.
bool TakePassViews(ID3D12Resource* input, DXGI_FORMAT format, ID3D12Resource* output,
                   uint64_t* sourceView) {
  uint32_t first = 0;
  if (!TakeSlotViews(kViewsLeftNeeded, first)) return false;
  RendererObjects& objects = RendererState();
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(objects.viewHeap.Get());
  at.ptr += static_cast<SIZE_T>(first) * objects.viewDescriptorSize;
  D3D12_SHADER_RESOURCE_VIEW_DESC source{};
  source.Format = format;
  source.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  source.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  source.Texture2D.MostDetailedMip = 0;
  source.Texture2D.MipLevels = 1;
  objects.device->CreateShaderResourceView(input, &source, at);
  at.ptr += objects.viewDescriptorSize;
  D3D12_UNORDERED_ACCESS_VIEW_DESC target{};
  target.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  target.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  objects.device->CreateUnorderedAccessView(output, nullptr, &target, at);
  *sourceView = GpuHeapStart(objects.viewHeap.Get()).ptr +
                uint64_t{first} * objects.viewDescriptorSize;
  return true;
}

// Common step 5: one covering triangle into the output's view, then the draw state forgotten so
// the next draw records all of its own again.
void RecordPassDraw(DrawContext& context, ID3D12PipelineState* pipeline, uint32_t viewIndex,
                    uint64_t sourceView, const DisplayPassConstants& constants, uint32_t width,
                    uint32_t height) {
  RendererObjects& objects = RendererState();
  PassObjects& passes = Passes();
  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
  const uint32_t heapCount = heaps[1] != nullptr ? 2 : 1;
  recorder.Append(kOpHeaps, rec::Count{heapCount}, heaps, heapCount * sizeof(heaps[0]));
  recorder.SetGraphicsRootSignature(passes.rootSignature.Get());
  recorder.Append(kOpRoot32, rec::Root32{kConstantsParameter, kConstantWords, 0}, &constants,
                  sizeof(constants));
  recorder.Append(kOpPipeline, rec::Pipeline{pipeline});
  recorder.lastPipeline = pipeline;
  recorder.Append(kOpTable, rec::Table{kSourceParameter, sourceView});
  rec::Targets targets{};
  targets.count = 1;
  targets.targets[0] = OutputView(viewIndex).ptr;
  recorder.Append(kOpTargets, targets);
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(width),
                                static_cast<float>(height), 0.0f, 1.0f};
  recorder.Append(kOpViewport, rec::Count{1}, &viewport, sizeof(viewport));
  const D3D12_RECT scissor{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  recorder.Append(kOpScissor, rec::Count{1}, &scissor, sizeof(scissor));
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
  recorder.Append(kOpDraw, rec::Draw{3, 1, 0, 0});
  context.cache = CachedDrawState{};
}

void Snapshot(uint32_t (&table)[kTableEntries]) {
  GammaStore& store = Gamma();
  for (uint32_t i = 0; i < kTableEntries; ++i)
    table[i] = store.table[i].load(std::memory_order_relaxed);
}

void Snapshot(uint32_t (&pwl)[kPwlSegments][kPwlWords]) {
  GammaStore& store = Gamma();
  for (uint32_t i = 0; i < kPwlSegments; ++i)
    for (uint32_t w = 0; w < kPwlWords; ++w)
      pwl[i][w] = store.pwl[i][w].load(std::memory_order_relaxed);
}

}  // namespace

void StoreGammaLut(uint32_t index, uint32_t value) {
  if (index >= kTableEntries) return;
  GammaStore& store = Gamma();
  store.table[index].store(value, std::memory_order_relaxed);
  store.tableWritten.store(true, std::memory_order_relaxed);
}

void StoreGammaPwl(uint32_t segment, uint32_t channel, uint32_t value) {
  if (segment >= kPwlSegments || channel >= kPwlWords) return;
  GammaStore& store = Gamma();
  store.pwl[segment][channel].store(value, std::memory_order_relaxed);
  store.pwlWritten.store(true, std::memory_order_relaxed);
}

GammaSource ChooseGammaSource(uint32_t fmt, bool noPwl, bool pwlWritten, bool tableWritten) {
  if (fmt == kFrontFormat2101010 && !noPwl && pwlWritten) return GammaSource::kPwl;
  if (tableWritten) return GammaSource::kTable;
  return GammaSource::kNone;
}

GammaRamp RampFromPwl(const uint32_t (&pwl)[128][3]) {
  GammaRamp ramp;
  for (uint32_t i = 0; i <= 16; ++i) {
    const uint32_t x = i * 1023;
    const uint32_t segment = x >> 7;
    const uint32_t step = (x >> 4) & 7;
    const uint32_t w = pwl[segment][1];
    const uint32_t level = std::min<uint32_t>((w & 0xFFFF) + (((w >> 16) * step) >> 3), 65535);
    ramp.s[i] = static_cast<float>(level) / 65535.0f;
  }
  return ramp;
}

GammaRamp RampFromTable(const uint32_t (&table)[256]) {
  GammaRamp ramp;
  for (uint32_t i = 0; i <= 16; ++i) {
    const float t = static_cast<float>(i) * 255.0f * 0.0625f;
    const uint32_t j = std::min<uint32_t>(static_cast<uint32_t>(t), 254);
    const float f = t - static_cast<float>(j);
    const float a = static_cast<float>((table[j] >> 10) & 0x3FF) / 1023.0f;
    const float b = static_cast<float>((table[j + 1] >> 10) & 0x3FF) / 1023.0f;
    ramp.s[i] = a + (b - a) * f;
  }
  return ramp;
}

bool RampIsIdentity(const GammaRamp& ramp) {
  for (uint32_t i = 0; i <= 16; ++i)
    if (!(std::fabs(ramp.s[i] - static_cast<float>(i) / 16.0f) < kIdentityTolerance)) return false;
  return true;
}

uint64_t RampHash(const GammaRamp& ramp, GammaSource kind) {
  // Levels outside 0 to 1 cannot come from the stored words; the clamp keeps the conversion
  // defined all the same.
  auto level = [](float s) {
    return static_cast<uint32_t>(std::clamp(s, 0.0f, 1.0f) * 65535.0f);
  };
  uint64_t h = uint64_t{level(ramp.s[0]) ^ static_cast<uint32_t>(kind)} * kFnvPrime;
  for (uint32_t i = 1; i <= 16; ++i) h = (h ^ level(ramp.s[i])) * kFnvPrime;
  return h;
}

DisplayPassConstants GammaPassConstants(const GammaRamp& ramp, uint32_t width, uint32_t height) {
  DisplayPassConstants c{};
  uint32_t* samples[4] = {c.con0, c.con1, c.con2, c.con3};
  for (uint32_t i = 0; i < 16; ++i) samples[i / 4][i % 4] = Bits(ramp.s[i]);
  c.rcasCon[0] = Bits(ramp.s[16]);
  c.outSize[0] = width;
  c.outSize[1] = height;
  return c;
}

DisplayPassConstants ViewPassConstants(uint32_t mode, uint32_t sceneWidth, uint32_t sceneHeight,
                                       uint32_t width, uint32_t height, bool turned) {
  DisplayPassConstants c{};
  c.rcasCon[0] = mode;
  c.rcasCon[1] = Bits(static_cast<float>(sceneWidth) * kMotionScale);
  c.rcasCon[2] = sceneWidth;
  c.rcasCon[3] = sceneHeight;
  c.outSize[0] = width;
  c.outSize[1] = height;
  c.outSize[2] = turned ? 1 : 0;
  return c;
}

GammaRamp BuildCurrentRamp(GammaSource source) {
  GammaRamp ramp;
  if (source == GammaSource::kPwl) {
    uint32_t pwl[kPwlSegments][kPwlWords];
    Snapshot(pwl);
    ramp = RampFromPwl(pwl);
  } else if (source == GammaSource::kTable) {
    uint32_t table[kTableEntries];
    Snapshot(table);
    ramp = RampFromTable(table);
  } else {
    return ramp;
  }
  GammaStore& store = Gamma();
  const uint64_t hash = RampHash(ramp, source);
  if (store.lastHash.exchange(hash, std::memory_order_relaxed) != hash &&
      store.notices.fetch_add(1, std::memory_order_relaxed) < kLoggedRamps)
    LogPrintf("gamma: display ramp (%s): %.3f %.3f %.3f %.3f %.3f ... %.3f",
              source == GammaSource::kPwl ? "PWL" : "table", ramp.s[0], ramp.s[1], ramp.s[2],
              ramp.s[4], ramp.s[8], ramp.s[16]);
  return ramp;
}

ID3D12Resource* RunGammaPass(DrawContext& context, ID3D12Resource* front, uint32_t fmt) {
  static Switch noGamma("MOVRA_NO_GAMMA");
  static Switch noGammaPwl("MOVRA_NO_GAMMA_PWL");
  if (noGamma.on || front == nullptr) return nullptr;
  GammaStore& store = Gamma();
  const GammaSource source =
      ChooseGammaSource(fmt, noGammaPwl.on, store.pwlWritten.load(std::memory_order_relaxed),
                        store.tableWritten.load(std::memory_order_relaxed));
  if (source == GammaSource::kNone || !PassesReady()) return nullptr;
  const GammaRamp ramp = BuildCurrentRamp(source);
  if (RampIsIdentity(ramp)) return nullptr;

  const D3D12_RESOURCE_DESC desc = ResourceDesc(front);
  PassObjects& passes = Passes();
  if (CurrentFrameSlot().viewCount.load(std::memory_order_relaxed) > kSlotViewLimit) return nullptr;
  if (!EnsureOutput(passes.gammaImage, desc, kStateUnordered, "gamma", 0)) return nullptr;
  ID3D12Resource* image = passes.gammaImage.Get();
  uint64_t sourceView = 0;
  if (!TakePassViews(front, DXGI_FORMAT_R8G8B8A8_UNORM, image, &sourceView)) return nullptr;
  const uint32_t width = static_cast<uint32_t>(desc.Width);
  // The front image is already a shader resource (pixel and non-pixel) for the draw.
  CommandRecorder::Barrier(context, image, kStateUnordered, kStateTarget);
  RecordPassDraw(context, passes.gamma.Get(), 0, sourceView,
                 GammaPassConstants(ramp, width, desc.Height), width, desc.Height);
  CommandRecorder::Barrier(context, image, kStateTarget, kStateCopySource);
  return image;
}

ID3D12Resource* RunDebugViews(DrawContext& context, ID3D12Resource* shown, uint32_t* state) {
  static Switch viewMotion("MOVRA_VIEW_MOTION");
  static Switch viewDepth("MOVRA_VIEW_DEPTH");
  static Switch viewReactive("MOVRA_VIEW_REACTIVE");
  static Switch viewTurned("MOVRA_VIEW_TURNED");
  TemporalFrameState& temporal = TemporalFrame();
  if (shown == nullptr || !temporal.evaluated) return shown;
  if (!viewMotion.on && !viewDepth.on && !viewReactive.on) return shown;
  if (!PassesReady()) return shown;
  ID3D12Resource* motion = UpscalerMotionVectors();
  ID3D12Resource* reactive = UpscalerReactiveMask();
  ID3D12Resource* depth = UpscalerDepth();
  if (motion == nullptr || reactive == nullptr || depth == nullptr) return shown;
  temporal.evaluated = 0;

  ID3D12Resource* source = depth;
  DXGI_FORMAT format = DXGI_FORMAT_R32_FLOAT;
  uint32_t mode = 1;
  D3D12_RESOURCE_STATES resting = kStateUnordered;
  if (viewMotion.on) {
    source = motion;
    format = DXGI_FORMAT_R16G16_FLOAT;
    mode = 0;
    resting = kStateTarget;
  } else if (viewReactive.on) {
    source = reactive;
    format = DXGI_FORMAT_R8_UNORM;
    resting = kStateTarget;
  }

  const D3D12_RESOURCE_DESC desc = ResourceDesc(shown);
  PassObjects& passes = Passes();
  if (CurrentFrameSlot().viewCount.load(std::memory_order_relaxed) > kSlotViewLimit) return shown;
  if (!EnsureOutput(passes.viewImage, desc, kStateCopySource, "view", 1)) return shown;
  ID3D12Resource* image = passes.viewImage.Get();
  uint64_t sourceView = 0;
  if (!TakePassViews(source, format, image, &sourceView)) return shown;
  const uint32_t width = static_cast<uint32_t>(desc.Width);
  CommandRecorder::Barrier(context, source, resting, kStatePixelRead);
  CommandRecorder::Barrier(context, image, kStateCopySource, kStateTarget);
  RecordPassDraw(context, passes.view.Get(), 1, sourceView,
                 ViewPassConstants(mode, temporal.sceneWidth, temporal.sceneHeight, width,
                                   desc.Height, viewTurned.on),
                 width, desc.Height);
  CommandRecorder::Barrier(context, image, kStateTarget, kStateCopySource);
  CommandRecorder::Barrier(context, source, kStatePixelRead, resting);
  if (state != nullptr) *state = kStateCopySource;
  return image;
}

void ResetDisplayGammaForTest() {
  GammaStore& store = Gamma();
  for (auto& word : store.table) word.store(0, std::memory_order_relaxed);
  for (auto& segment : store.pwl)
    for (auto& word : segment) word.store(0, std::memory_order_relaxed);
  store.tableWritten.store(false);
  store.pwlWritten.store(false);
  store.lastHash.store(0);
  store.notices.store(0);
}

ID3D12Resource* GammaImageForTest() { return Passes().gammaImage.Get(); }
ID3D12Resource* ViewImageForTest() { return Passes().viewImage.Get(); }

}  // namespace quab2gpu

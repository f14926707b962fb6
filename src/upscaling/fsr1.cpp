/*
 * Enlarges resolved images in place with two compute dispatches, and owns the root signature and
 * compute pipelines that other compute passes reach through RunComputePass and RecordFsr1Pass.
 * SetupFsr1 has to succeed first: it fills the one Fsr1Set, and until then the accessors give null
 * and UpscaleImageFsr1 returns at once. An upscale swaps the image's texture under the lock, then
 * records EASU from the old texture into an intermediate one and RCAS from there into the new one.
 * A pass ends by resetting the thread's cached draw state, since the pipeline that state knew is
 * no longer the current one.
 */
#include "upscaling/fsr1.h"

#include <wrl/client.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/pass_placement.h"
#include "edram/resolved_images.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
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

// 24 words. CreateFsr1RootSignature declares the same number as a literal, so a change to
// Fsr1Constants has to be made there too.
constexpr uint32_t kConstantWords = sizeof(Fsr1Constants) / 4;
// Root parameter indices: they follow the order of the parameters array in
// CreateFsr1RootSignature.
constexpr uint32_t kConstantsParameter = 0;
constexpr uint32_t kSourceTable = 1;
constexpr uint32_t kTargetTable = 2;
// A tile must equal the shader's thread group size: with a larger value too few groups would be
// dispatched and part of the target left unwritten.
constexpr uint32_t kUpscaleTile = 16;  // EASU and RCAS: 16 x 16 pixels a group
constexpr uint32_t kPassTile = 8;      // the other pipelines: 8 x 8
// A source and a target view for each of the two dispatches.
constexpr uint32_t kUpscaleViews = 4;
constexpr uint32_t kPassViews = 2;
constexpr uint32_t kSizeNotices = 8;
constexpr DXGI_FORMAT kUpscaleTargetFormat = DXGI_FORMAT_R16G16B16A16_FLOAT;
// Where resolved images rest: a shader resource of every stage.
constexpr D3D12_RESOURCE_STATES kShaderRead = static_cast<D3D12_RESOURCE_STATES>(static_cast<int>(
    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE) | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);

// Built by the first SetupFsr1 call; released at process exit. Not locked: the first call ends
// before any other thread reads it. The upscale's intermediate texture lives across frames and is
// replaced at a new target size; only one thread upscales at a time.
struct Fsr1Set {
  // Set once a device was there to build on, so a failed build is not tried again.
  bool attempted = false;
  // True only with the root signature and the whole pipeline set made; the accessors test this
  // flag, not the pointers.
  bool ready = false;
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12PipelineState> pipelines[kFsr1PipelineCount];
  ComPtr<ID3D12Resource> upscaleTarget;
  // The size upscaleTarget was made at; 0 before the first one.
  uint32_t upscaleWidth = 0;
  uint32_t upscaleHeight = 0;
  uint32_t sizeNotices = 0;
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
  // 0x477FF000 is 65520, half way between 65504, the largest half, and the next step of 32. That
  // tie goes to infinity; 65519 still takes the branch below and rounds down to 65504.
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;
  // Subtracting 0x38000000 moves the exponent bias from 127 to 15: 1.0 is 0x3F800000, becomes
  // 0x07800000 and shifts down to 0x3C00. Adding the lowest kept bit to 0xFFF sends an exact tie
  // up only when that bit is 1. A carry out of the mantissa raises the exponent, as it should.
  if (magnitude > 0x387FFFFFu)  // normal: rebias, round the 13 dropped bits to nearest even
    return sign | ((magnitude - 0x38000000u + 0xFFFu + ((bits >> 13) & 1u)) >> 13);
  float small;
  std::memcpy(&small, &magnitude, 4);
  // Below 2^-14 halves are 2^-24 apart, so the value times 2^24 (16777216) is the mantissa itself.
  // One that rounds up to 1024 gives 0x400, which is the smallest normal half, so it needs no case
  // of its own. Ties go to even under the default rounding mode, which nearbyint follows.
  return sign | static_cast<uint32_t>(std::nearbyint(static_cast<double>(small) * 16777216.0));
}

}  // namespace

Fsr1Constants Fsr1UpscaleConstants(uint32_t w0, uint32_t h0, uint32_t w, uint32_t h,
                                   float sharpness) {
  Fsr1Constants k{};
  const float inW = static_cast<float>(w0), inH = static_cast<float>(h0);
  const float outW = static_cast<float>(w), outH = static_cast<float>(h);
  const float scaleX = inW / outW, scaleY = inH / outH;
  // con0 maps an output pixel to a source position with the pixel centres lined up. From 1280 to
  // 1920 wide the scale is 0.6667 and the offset 0.5 x 0.6667 - 0.5 = -0.1667, so output pixel 1
  // lands at source 0.5. The other rows are steps of one, two or four source pixels as fractions
  // of the source size.
  const float con[4][4] = {{scaleX, scaleY, 0.5f * scaleX - 0.5f, 0.5f * scaleY - 0.5f},
                           {1.0f / inW, 1.0f / inH, 1.0f / inW, -1.0f / inH},
                           {-1.0f / inW, 2.0f / inH, 1.0f / inW, 2.0f / inH},
                           {0.0f, 4.0f / inH, 0.0f, 0.0f}};
  std::memcpy(k.con0, con[0], 16);
  std::memcpy(k.con1, con[1], 16);
  std::memcpy(k.con2, con[2], 16);
  std::memcpy(k.con3, con[3], 16);
  // Sharpness 1 gives s = 1 and sharpness 0 gives s = 0.25. The bits are copied, not converted,
  // because rcasCon is an integer array.
  const float s = std::exp2(-2.0f * (1.0f - sharpness));
  std::memcpy(&k.rcasCon[0], &s, 4);
  const uint32_t half = HalfBits(s);
  // The same half in both 16-bit halves: s = 1 gives 0x3C003C00.
  k.rcasCon[1] = half | half << 16;
  k.outSize[0] = w;
  k.outSize[1] = h;
  return k;
}

Fsr1UpscaleSize Fsr1TargetSize(DrawContext& context, uint32_t width, uint32_t rows) {
  // The output size itself, not the reduced one the frame renders at.
  const float renderScale = RenderScaleFactor();
  // The scale is changed for the calls below that depend on it and put back at the end. A return
  // added in between would leave the frame rendering at full scale.
  SetRenderScaleFactor(1.0f);
  const PassSizes sizes = CurrentPassSizes();
  Fsr1UpscaleSize size;
  size.width = ScaleGuestX(context, width);
  // The scale in single precision, the rows and the rounding in double.
  const float factor =
      PassScale(context, sizes) * (static_cast<float>(sizes.outputHeight) / 720.0f);
  // With a pass scale of 1 and an output height of 1080 the factor is 1.5, so 720 rows become
  // 1080. A negative result is held at 0 before the cast to unsigned.
  size.height = static_cast<uint32_t>(
      std::max<long>(0, std::lround(static_cast<double>(factor) * rows)));
  SetRenderScaleFactor(renderScale);
  return size;
}

ID3D12Resource* EnlargeResolvedImage(ResolvedImage& image, const Fsr1UpscaleSize& size) {
  // Saved across CreateResolveTarget and written back after it: the new texture stands for the
  // same resolve, so its age and channel order must not change.
  const int64_t lastResolvedFrame = image.lastResolvedFrame;
  const uint8_t swapRedBlue = image.swapRedBlue;
  // The guest size and format go in unchanged; only the host size is new.
  CreateResolveTarget(image, image.width, image.rows, size.width, size.height, image.format);
  image.lastResolvedFrame = lastResolvedFrame;
  image.swapRedBlue = swapRedBlue;
  return image.resource.Get();
}

uint64_t SlotViewHandle(uint32_t index) {
  RendererObjects& objects = RendererState();
  // The index is widened before the multiplication, so the byte offset is computed in 64 bits.
  // WriteComputeView uses the same index on the heap's CPU side, which keeps both handles on one
  // descriptor.
  return GpuHeapStart(objects.viewHeap.Get()).ptr + uint64_t{index} * objects.viewDescriptorSize;
}

void WriteComputeView(uint32_t index, ID3D12Resource* resource, DXGI_FORMAT format, bool target) {
  RendererObjects& objects = RendererState();
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(objects.viewHeap.Get());
  at.ptr += static_cast<SIZE_T>(index) * objects.viewDescriptorSize;
  if (target) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = format;
    view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    objects.device->CreateUnorderedAccessView(resource, nullptr, &view, at);
    return;
  }
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // The description starts zeroed, and zero is neither the identity channel mapping nor a usable
  // mip count, so both are set.
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  objects.device->CreateShaderResourceView(resource, &view, at);
}

namespace {

void RecordFsr1Constants(CommandRecorder& recorder, const Fsr1Constants& constants) {
  // The root signature goes first: setting a different one makes the root arguments bound before
  // it stale.
  recorder.Append(kOpCsRootSignature, rec::RootSignature{Fsr1RootSignature()});
  recorder.Append(kOpCsRoot32, rec::Root32{kConstantsParameter, kConstantWords, 0}, &constants,
                  sizeof(constants));
}

void RecordFsr1Dispatch(CommandRecorder& recorder, ID3D12PipelineState* pipeline,
                        uint64_t sourceView, uint64_t targetView, uint32_t width,
                        uint32_t height, uint32_t tile) {
  recorder.Append(kOpPipeline, rec::Pipeline{pipeline});
  // Keeps the recorder's note of the current pipeline in step with the command just appended.
  recorder.lastPipeline = pipeline;
  recorder.Append(kOpCsTable, rec::Table{kSourceTable, sourceView});
  recorder.Append(kOpCsTable, rec::Table{kTargetTable, targetView});
  // Rounds up so that a partial tile gets a group: 1080 rows in tiles of 16 give 1095 / 16 = 68
  // groups, which cover 1088 rows. The shader skips the 8 rows past outSize.
  recorder.Append(kOpDispatch,
                  rec::Dispatch{(width + tile - 1) / tile, (height + tile - 1) / tile, 1});
}

// The intermediate texture EASU writes and RCAS reads, made again at a new size; the old one is
// released after the slot's fence.
void EnsureUpscaleTarget(uint32_t width, uint32_t height) {
  Fsr1Set& set = Set();
  if (set.upscaleTarget != nullptr && set.upscaleWidth == width && set.upscaleHeight == height)
    return;
  if (set.upscaleTarget != nullptr) DeferRelease(std::move(set.upscaleTarget));
  // No request matches a size of 0, so the old size does not outlive its texture.
  set.upscaleWidth = set.upscaleHeight = 0;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, kUpscaleTargetFormat, 1,
                                                 D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // Created in UNORDERED_ACCESS, the state UpscaleImageFsr1 expects at its first dispatch and
  // restores after its last.
  const HRESULT hr = RendererState().device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
      IID_PPV_ARGS(&set.upscaleTarget));
  if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(upscale)", hr);
  CountResourceCreated("upscale");
  set.upscaleWidth = width;
  set.upscaleHeight = height;
}

}  // namespace

void RecordFsr1Pass(DrawContext& context, ID3D12PipelineState* pipeline,
                    const Fsr1Constants& constants, uint64_t sourceView, uint64_t targetView) {
  // outSize serves both as the shader's bound and as the dispatch size. No barriers are recorded
  // here: the caller has both textures in the right states beforehand.
  CommandRecorder& recorder = CurrentRecorder(context);
  RecordFsr1Constants(recorder, constants);
  RecordFsr1Dispatch(recorder, pipeline, sourceView, targetView, constants.outSize[0],
                     constants.outSize[1], kPassTile);
  CurrentDrawCache(context).Reset();
}

void UpscaleImageFsr1(DrawContext& context, uint32_t address) {
  // The image as it is now and the texture it gets; null when it is left as it is.
  ComPtr<ID3D12Resource> source;
  ComPtr<ID3D12Resource> enlarged;
  uint32_t format = 0, sourceWidth = 0, sourceHeight = 0, first = 0;
  Fsr1UpscaleSize size;
  if (!SetupFsr1()) return;
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    ResolvedImage* image = FindResolvedImageLocked(address);
    if (image == nullptr || image->resource == nullptr) return;
    if (image->format != kResolveFormatRgba8 && image->format != kResolveFormatRgba16F) return;
    size = Fsr1TargetSize(context, image->width, image->rows);
    // Both directions must grow: 1280x720 to 1920x1080 goes on, 1920x720 to 1920x1080 does not.
    if (size.width <= image->hostWidth || size.height <= image->hostHeight) return;
    // The views are taken before the image's texture changes: with none left it keeps the one
    // it has, never an enlarged texture nothing has filled.
    if (!TakeSlotViews(kUpscaleViews, first)) return;
    // Holds a reference to the old texture, because the image points to another one after
    // EnlargeResolvedImage and the views are written after the lock is released.
    source = image->resource;
    format = image->format;
    sourceWidth = image->hostWidth;
    sourceHeight = image->hostHeight;
    enlarged = EnlargeResolvedImage(*image, size);
  }
  Fsr1Set& set = Set();
  // The first upscale to each new size is logged, a few in all.
  if ((set.upscaleWidth != size.width || set.upscaleHeight != size.height) &&
      set.sizeNotices < kSizeNotices) {
    // The comparison has to come before EnsureUpscaleTarget, which overwrites the sizes it reads.
    // Going back to an earlier size counts as new again.
    ++set.sizeNotices;
    LogPrintf("upscale: FSR 1 enlarges %ux%u to %ux%u", sourceWidth, sourceHeight, size.width,
              size.height);
  }
  EnsureUpscaleTarget(size.width, size.height);
  ID3D12Resource* target = set.upscaleTarget.Get();
  const DXGI_FORMAT imageFormat = static_cast<DXGI_FORMAT>(format);
  // Views in dispatch order: EASU's source and target, then RCAS's source and target. The
  // intermediate texture has one of each kind.
  WriteComputeView(first, source.Get(), imageFormat, false);
  WriteComputeView(first + 1, target, kUpscaleTargetFormat, true);
  WriteComputeView(first + 2, target, kUpscaleTargetFormat, false);
  WriteComputeView(first + 3, enlarged.Get(), imageFormat, true);

  CommandRecorder& recorder = CurrentRecorder(context);
  // Recorded once for both dispatches: RecordFsr1Dispatch changes only the pipeline and the
  // tables, so RCAS reads the same 24 words.
  RecordFsr1Constants(recorder, Fsr1UpscaleConstants(sourceWidth, sourceHeight, size.width,
                                                     size.height, GetConfig().sharpness));
  RecordFsr1Dispatch(recorder, Fsr1PipelineState(Fsr1Pipeline::kEasu), SlotViewHandle(first),
                     SlotViewHandle(first + 1), size.width, size.height, kUpscaleTile);
  // Makes EASU's writes visible before RCAS samples them, and opens the image's new texture for
  // writing.
  const D3D12_RESOURCE_BARRIER toRcas[2] = {
      TransitionBarrier(target, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderRead),
      TransitionBarrier(enlarged.Get(), kShaderRead, D3D12_RESOURCE_STATE_UNORDERED_ACCESS)};
  recorder.ResourceBarrier(2, toRcas);
  RecordFsr1Dispatch(recorder, Fsr1PipelineState(Fsr1Pipeline::kRcas), SlotViewHandle(first + 2),
                     SlotViewHandle(first + 3), size.width, size.height, kUpscaleTile);
  // The image returns to the state resolved images rest in, and the intermediate to the one the
  // next upscale starts from.
  const D3D12_RESOURCE_BARRIER back[2] = {
      TransitionBarrier(enlarged.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderRead),
      TransitionBarrier(target, kShaderRead, D3D12_RESOURCE_STATE_UNORDERED_ACCESS)};
  recorder.ResourceBarrier(2, back);
  CurrentDrawCache(context).Reset();
}

bool RunComputePass(DrawContext& context, ID3D12PipelineState* pipeline, ID3D12Resource* source,
                    ID3D12Resource* destination, const D3D12_RESOURCE_DESC& description,
                    float con0x) {
  uint32_t first = 0;
  // TakeSlotViews is tested last, so a missing pipeline or root signature uses up none of the
  // slot's views.
  if (pipeline == nullptr || Fsr1RootSignature() == nullptr || !TakeSlotViews(kPassViews, first))
    return false;
  WriteComputeView(first, source, description.Format, false);
  WriteComputeView(first + 1, destination, description.Format, true);
  Fsr1Constants constants{};
  // The bits of the float are copied into root constant 0; the other con words stay zero.
  std::memcpy(&constants.con0[0], &con0x, 4);
  constants.outSize[0] = static_cast<uint32_t>(description.Width);
  constants.outSize[1] = description.Height;
  RendererObjects& objects = RendererState();
  // Both heaps are named because setting descriptor heaps replaces the whole binding: with the
  // view heap alone, later draws would lose their sampler heap. The passes themselves use the
  // static sampler, so a null sampler heap is simply left out.
  ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
  const uint32_t heapCount = heaps[1] != nullptr ? 2 : 1;
  CurrentRecorder(context).Append(kOpHeaps, rec::Count{heapCount}, heaps,
                                  heapCount * sizeof(heaps[0]));
  RecordFsr1Pass(context, pipeline, constants, SlotViewHandle(first), SlotViewHandle(first + 1));
  return true;
}

const Fsr1ShaderObject* Fsr1ShaderObjects() {
  namespace o = shader_objects;
  // Must stay in Fsr1Pipeline order: CreateFsr1Pipelines works by index, and a swapped row would
  // put the wrong shader behind an enum value without any error.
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
  // Clamping makes a lookup past the border return the edge texel.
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
    // The text exists only when serialising failed with a message; a failure of
    // CreateRootSignature ends in "?". strnlen stops at the blob's end if there is no terminator.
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
  // Cleared first so that after a failure at index 3, say, entries 3 to 7 are null and the caller
  // can attach the whole array.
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
  // Later calls repeat the first real attempt's answer, failure included.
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
  // Attach takes over the references without adding one. After a partial failure the pipelines
  // that were made are still owned here, but ready stays false and none is handed out.
  for (size_t i = 0; i < kFsr1PipelineCount; ++i) set.pipelines[i].Attach(made[i]);
  if (count != kFsr1PipelineCount) return false;
  set.ready = true;
  LogPrintf("upscale: FSR 1 ready (scene at %.0f%% of %ux%u)",
            RenderScale(GetConfig()) * 100.0, OutputWidth(), OutputHeight());
  return true;
}

ID3D12RootSignature* Fsr1RootSignature() {
  // Null after a failed pipeline build too, even though the root signature itself may exist.
  return Set().ready ? Set().rootSignature.Get() : nullptr;
}

ID3D12PipelineState* Fsr1PipelineState(Fsr1Pipeline which) {
  const size_t index = static_cast<size_t>(which);
  if (!Set().ready || index >= kFsr1PipelineCount) return nullptr;
  return Set().pipelines[index].Get();
}

ID3D12PipelineState* Fsr1OffsetCopyPipeline() {
  // A null from before the set-up passes through; RunComputePass answers it with false.
  return Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy);
}

}  // namespace quab2gpu

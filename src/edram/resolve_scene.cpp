/*
 * Follows colour resolves to find the one that completes the 1280 x 720 scene, and copies scene
 * depth for the upscaler. ResolveSceneStep classifies each resolve by its rectangle and copy
 * width, then either notes the scene's address in the temporal frame state or runs the upscale
 * step at once. For temporal upscaling it first calls CopySceneDepth, which checks its resources
 * and writes two views before RecordSceneDepthCopy records the compute dispatch.
 */
#include "edram/resolve_scene.h"

#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "edram/pass_placement.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_path.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/upscaler_frame.h"
#include "upscaling/fsr1.h"

namespace quab2gpu {
namespace {

// A scene covers the 1280 x 720 screen.
constexpr int32_t kSceneWidth = 1280;
constexpr int32_t kSceneHeight = 720;

// The offset copy's root constants: the source offset in words 0 and 1, the size it writes in
// words 20 and 21 of 24.
constexpr uint32_t kComputeConstantWords = 24;
constexpr uint32_t kWordSourceX = 0;
constexpr uint32_t kWordSourceY = 1;
constexpr uint32_t kWordWidth = 20;
constexpr uint32_t kWordHeight = 21;
constexpr uint32_t kTableSource = 1;
constexpr uint32_t kTableTarget = 2;
// The dispatch size is divided by this, so it has to agree with the thread group size of the copy
// shader.
constexpr uint32_t kGroupSide = 8;

struct SceneSwitches {
  Switch firstResolve{"MOVRA_SCENE_FIRST_RESOLVE"};
  Switch noTiles{"MOVRA_NO_SCENE_TILES"};
};

SceneSwitches& Switches() {
  static SceneSwitches switches;
  return switches;
}

// Relaxed order is enough, as the counters only tally events and guard no other data.
void Count(std::atomic<uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Two views of the slot's area: the depth surface's depth plane as R32 and the upscaler's depth.
void WriteDepthCopyViews(ID3D12Resource* depth, ID3D12Resource* target, uint32_t first) {
  RendererObjects& objects = RendererState();
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(objects.viewHeap.Get());
  // Uses slots first and first + 1, so the caller must have reserved two neighbouring descriptors.
  at.ptr += static_cast<SIZE_T>(first) * objects.viewDescriptorSize;
  D3D12_SHADER_RESOURCE_VIEW_DESC source = {};
  // This format reads the 32-bit float depth plane of a depth and stencil surface and leaves the
  // stencil out.
  source.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
  source.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  source.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  source.Texture2D.MipLevels = 1;
  objects.device->CreateShaderResourceView(depth, &source, at);
  at.ptr += objects.viewDescriptorSize;
  D3D12_UNORDERED_ACCESS_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT_R32_FLOAT;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  objects.device->CreateUnorderedAccessView(target, nullptr, &view, at);
}

uint64_t GpuView(uint32_t index) {
  RendererObjects& objects = RendererState();
  return GpuHeapStart(objects.viewHeap.Get()).ptr +
         uint64_t{index} * objects.viewDescriptorSize;
}

}  // namespace

std::atomic<uint32_t>& FirstFullResolve() {
  static std::atomic<uint32_t> key{kNoFirstFullResolve};
  return key;
}

ResolveSceneCounts& ResolveSceneStats() {
  static ResolveSceneCounts counts;
  return counts;
}

void ResolveSceneStep(DrawContext& context, const ResolveCall& call, uint32_t copyWidth) {
  SceneSwitches& switches = Switches();
  TemporalFrameState& temporal = TemporalFrame();
  ResolveSceneCounts& stats = ResolveSceneStats();
  const GuestRect& r = call.rect;
  const uint32_t key = call.destination.key;
  const bool colour = !call.depth;
  const bool upscaling = temporal.upscalePending != 0;
  const bool wide = copyWidth >= static_cast<uint32_t>(kSceneWidth);
  const bool fullWidth = wide && r.left == 0 && r.right >= kSceneWidth;
  // Tests the right edge and the copy width, not the rectangle's own width, so the last tile of a
  // scene, starting at a left edge above 0, can count as full.
  const bool full = colour && wide && r.right >= kSceneWidth && r.bottom >= kSceneHeight;

  if (full && r.left == 0) {
    uint32_t none = kNoFirstFullResolve;
    // The exchange succeeds only while no key is stored, so later full resolves leave the first
    // one in place.
    FirstFullResolve().compare_exchange_strong(none, key, std::memory_order_relaxed);
  }
  if (temporal.temporal && upscaling && colour) {
    Count(stats.colourResolves);
    // The bottom edge is not tested, so a scene resolved in full-width strips, such as 1280 x 256,
    // has its depth copied strip by strip.
    if (fullWidth) {
      Count(stats.fullWidth);
      CopySceneDepth(context, r);
    }
  }
  // A multisampled scene drawn in tiles is whole once its last tile, the one that reaches the
  // right edge, is resolved.
  if (full && r.left > 0 && r.top == 0 && MsaaFieldOf(call.surfaceInfo) != 0) {
    // Only the address is noted here; the upscale step is not run for a tiled scene.
    if (upscaling && !switches.noTiles.on && !switches.firstResolve.on) {
      temporal.sceneAddress = key;
      temporal.sceneFromMsaaTiles = 1;
    }
    return;
  }
  if (!upscaling || !full || r.left != 0) return;
  if (switches.firstResolve.on) {
    // The scene step runs here; a scene left pending earlier in the frame is superseded, so the
    // step does not run twice.
    temporal.sceneAddress = kNoSceneAddress;
    // Pending state is cleared before the hook runs, so the hook already sees no scene waiting.
    temporal.sceneFromMsaaTiles = 0;
    if (temporal.temporal) Count(TemporalDrawStats().scenesDone);
    DrawPathStepHooks().temporalUpscaleScene(context, key);
    return;
  }
  // A later full resolve overwrites this, so the last one noted is the pending scene.
  temporal.sceneAddress = key;
  temporal.sceneFromMsaaTiles = 0;
}

void CopySceneDepth(DrawContext& context, const GuestRect& rect) {
  ResolveSceneCounts& stats = ResolveSceneStats();
  GuestRect host;
  ScaleGuestRect(context, CurrentPassSizes(), host, rect);
  ID3D12Resource* target = UpscalerDepth();
  ID3D12Resource* depth = CurrentRecordingState(context).depthResource.Get();
  ID3D12RootSignature* rootSignature = Fsr1RootSignature();
  ID3D12PipelineState* pipeline = Fsr1OffsetCopyPipeline();
  // Until the FSR 1 set-up has made the copy's pipeline there is nothing to copy with either.
  if (target == nullptr || depth == nullptr || rootSignature == nullptr || pipeline == nullptr) {
    Count(stats.skippedNoTarget);
    return;
  }
  uint32_t first = 0;
  // The rectangle is tested before the views are taken, so an empty one uses up no descriptors.
  // Running out of descriptors is counted under the same statistic.
  if (host.right <= host.left || host.bottom <= host.top || !TakeSlotViews(2, first)) {
    Count(stats.skippedEmpty);
    return;
  }
  WriteDepthCopyViews(depth, target, first);
  RecordSceneDepthCopy(context, SceneDepthCopy{.depth = depth,
                                               .rootSignature = rootSignature,
                                               .pipeline = pipeline,
                                               .sourceView = GpuView(first),
                                               .targetView = GpuView(first + 1),
                                               .host = host});
  Count(stats.depthCopies);
}

void RecordSceneDepthCopy(DrawContext& context, const SceneDepthCopy& copy) {
  CommandRecorder& recorder = CurrentRecorder(context);
  // The edges must be in order, as CopySceneDepth ensures; a negative size would turn into a huge
  // unsigned one.
  const uint32_t width = static_cast<uint32_t>(copy.host.right - copy.host.left);
  const uint32_t height = static_cast<uint32_t>(copy.host.bottom - copy.host.top);
  uint32_t words[kComputeConstantWords] = {};
  words[kWordSourceX] = static_cast<uint32_t>(copy.host.left);
  words[kWordSourceY] = static_cast<uint32_t>(copy.host.top);
  words[kWordWidth] = width;
  words[kWordHeight] = height;

  // The shader reads the depth surface, so it must leave the depth write state before the
  // dispatch.
  CommandRecorder::Barrier(context, copy.depth, D3D12_RESOURCE_STATE_DEPTH_WRITE,
                           D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  recorder.Append(kOpCsRootSignature, rec::RootSignature{copy.rootSignature});
  recorder.Append(kOpCsRoot32, rec::Root32{0, kComputeConstantWords, 0}, words, sizeof(words));
  recorder.Append(kOpPipeline, rec::Pipeline{copy.pipeline});
  // Keeps the recorder's note of the current pipeline in step with the command just appended.
  recorder.lastPipeline = copy.pipeline;
  recorder.Append(kOpCsTable, rec::Table{kTableSource, copy.sourceView});
  recorder.Append(kOpCsTable, rec::Table{kTableTarget, copy.targetView});
  // Rounds up so a partial group still covers the edge: 1280 x 720 takes 160 x 90 groups, and a
  // width of 1283 takes 161.
  recorder.Append(kOpDispatch, rec::Dispatch{(width + kGroupSide - 1) / kGroupSide,
                                             (height + kGroupSide - 1) / kGroupSide, 1});
  // Back to depth write, the state the first barrier expects when the next strip is copied.
  CommandRecorder::Barrier(context, copy.depth, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                           D3D12_RESOURCE_STATE_DEPTH_WRITE);
  // The compute pipeline has replaced the graphics one on the list, so cached draw state no longer
  // holds and the next draw must set its own again.
  CurrentDrawCache(context).Reset();
}

}  // namespace quab2gpu

/*
 * Runs at frame begin to settle how the frame is scaled and to prepare what a temporal upscaler
 * needs. The configuration, sample count and shared frame state go into a decision function that
 * touches the GPU objects only through its prerequisites. Its answer sets the render scale and the
 * flags that the draw path and scene step read. Only a temporal frame goes on to compute a render
 * size and jitter and to record clears of its targets. Those targets persist across frames until
 * an output-size change releases them, after which the next eligible frame makes them again.
 */
#include "renderer/upscaler_frame.h"

#include <cmath>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_placement.h"
#include "edram/resolve_scene.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "renderer/temporal_stats.h"
#include "uploads/upload_ring.h"
#include "upscaling/active_upscaler.h"
#include "upscaling/fsr1.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Caps the log lines for target creation, which is tried again on each eligible frame while it
// keeps failing.
constexpr uint32_t kNoticeLimit = 4;

// The two views are raw CPU handle values inside `rtvHeap`: motion in descriptor 0, reactive in
// descriptor 1. They mean nothing once that heap is gone, so heap and views are replaced and reset
// together. Depth is written through unordered access and has no view here.
struct TemporalTargets {
  ComPtr<ID3D12Resource> motion;
  ComPtr<ID3D12DescriptorHeap> rtvHeap;
  ComPtr<ID3D12Resource> reactive;
  ComPtr<ID3D12Resource> depth;
  uint64_t motionView = 0;
  uint64_t reactiveView = 0;
  LogBudget failures;
};

// Never destroyed: the targets may still be in a list the GPU runs at exit.
TemporalTargets& Targets() {
  static TemporalTargets* targets = new TemporalTargets;
  return *targets;
}

// A kind left out of this list is handled like FSR 1: it upscales only below scale 1 and never
// asks for the temporal targets.
bool UpscalerKindIsTemporal(uint32_t upscaler) {
  return upscaler == kUpscalerFsr3 || upscaler == kUpscalerDlss || upscaler == kUpscalerFsr4;
}


HRESULT CreateTarget(ID3D12Device* device, uint32_t width, uint32_t height, DXGI_FORMAT format,
                     bool renderTarget, ComPtr<ID3D12Resource>& out) {
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc =
      Texture2DDesc(width, height, format, 1,
                    renderTarget ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET
                                 : D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // The optimized clear value is zero in every channel, the same colour the frame set-up clears
  // with. D3D12 accepts one only for render-target or depth-stencil resources, hence the null for
  // the unordered-access case below.
  D3D12_CLEAR_VALUE clear{};
  clear.Format = format;
  return device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc,
      renderTarget ? D3D12_RESOURCE_STATE_RENDER_TARGET : D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
      renderTarget ? &clear : nullptr, IID_PPV_ARGS(out.ReleaseAndGetAddressOf()));
}

// The system's prerequisites: the FSR 1 set-up and the targets on the renderer's device at the
// cached output size.
class SystemPrerequisites final : public TemporalPrerequisites {
 public:
  bool Fsr1Ready() override { return SetupFsr1(); }
  // An existing set is accepted without comparing its size to the output, so an output-size change
  // must go through ReleaseTemporalTargets first.
  bool TargetsReady() override {
    return TemporalTargetsPresent() ||
           CreateTemporalTargets(RendererState().device, OutputWidth(), OutputHeight());
  }
};

}  // namespace

TemporalFrameState& TemporalFrame() {
  static TemporalFrameState state;
  return state;
}


UpscaleFrameDecision DecideUpscaleFrame(const UpscaleFrameInputs& in,
                                        TemporalPrerequisites& prerequisites) {
  UpscaleFrameDecision out;
  const bool temporalKind = UpscalerKindIsTemporal(in.upscaler);
  out.msaaNotice = temporalKind && in.samples > 1;
  const float r = in.upscaler == kUpscalerOff ? 1.0f : in.scale;
  const bool temporalUsable = temporalKind && in.samples == 1;
  bool upscale = false;
  if (in.upscaler != kUpscalerOff && (r < 1.0f || temporalUsable)) {
    // The hold-off is inclusive: with a hold-off of 100, frame 99 renders at full scale and frame
    // 100 may be reduced.
    upscale = in.frame >= in.fsr1HoldOffFrame;
    // Left to right: the targets are made only when the set-up stands.
    if (upscale && temporalUsable)
      upscale = (in.temporalOn || in.anyFrame) && prerequisites.Fsr1Ready() &&
                prerequisites.TargetsReady();
  }
  out.upscale = upscale;
  out.temporal = temporalUsable && upscale;
  out.renderScale = upscale ? r : 1.0f;
  return out;
}

// Peels digits off the low end and gives each the next smaller weight. Index 6 in base 2 has
// digits 0, 1, 1, so the result is 0.25 + 0.125 = 0.375. Bases below 2 are turned away because
// base 0 would divide by zero and base 1 would never shrink the index.
double RadicalInverse(uint32_t index, uint32_t base) {
  if (base < 2) return 0.0;
  double result = 0.0;
  double digitWeight = 1.0 / base;
  while (index != 0) {
    result += static_cast<double>(index % base) * digitWeight;
    index /= base;
    digitWeight /= base;
  }
  return result;
}

// A 1920 output over a 1280 render width has q = 1.5 and gets 18 phases; q = 2 gets 32, and q = 3
// would need 72 and is held to 64. Both limits are applied before the cast, so the conversion to
// an integer stays in range.
uint32_t JitterPhases(uint32_t outputWidth, uint32_t renderWidth) {
  const double q = static_cast<double>(outputWidth) / static_cast<double>(renderWidth > 1 ? renderWidth : 1);
  const double phases = std::ceil(8.0 * q * q);
  if (!(phases >= 8.0)) return 8;  // also a NaN
  if (phases > 64.0) return 64;
  return static_cast<uint32_t>(phases);
}

FrameJitter JitterForFrame(uint64_t frame, uint32_t phases, uint32_t renderWidth,
                           uint32_t renderHeight, bool off) {
  FrameJitter jitter;
  if (off || phases == 0) return jitter;
  // The modulo is taken on the 64-bit frame number before narrowing. Adding 1 skips index 0, whose
  // inverse is 0 on both axes and would put the offset at exactly -0.5. Frame 0 uses index 1: x =
  // 0.5 - 0.5 = 0 and y = 1/3 - 0.5, about -0.167.
  const uint32_t i = static_cast<uint32_t>(frame % phases) + 1;
  jitter.pixel[0] = static_cast<float>(RadicalInverse(i, 2) - 0.5);
  jitter.pixel[1] = static_cast<float>(RadicalInverse(i, 3) - 0.5);
  const float width = static_cast<float>(renderWidth > 1 ? renderWidth : 1);
  const float height = static_cast<float>(renderHeight > 1 ? renderHeight : 1);
  jitter.clip[0] = jitter.pixel[0] * 2.0f / width;
  // Y is negated because clip space points up while pixel rows count down.
  jitter.clip[1] = jitter.pixel[1] * -2.0f / height;
  return jitter;
}

bool CreateTemporalTargets(ID3D12Device* device, uint32_t width, uint32_t height) {
  TemporalTargets& targets = Targets();
  // Built aside and taken over whole: a failure leaves no object of the set behind, so the next
  // frame that wants the upscaler makes all of them anew and no frame sees a partial set.
  ComPtr<ID3D12Resource> motion;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Resource> reactive;
  ComPtr<ID3D12Resource> depth;
  // Updated before each later attempt, so the log names the step that failed. A null device is
  // reported under this first name with E_POINTER.
  const char* call = "CreateCommittedResource(motion vectors)";
  HRESULT hr = device == nullptr ? E_POINTER
                                 : CreateTarget(device, width, height, DXGI_FORMAT_R16G16_FLOAT,
                                                true, motion);
  D3D12_CPU_DESCRIPTOR_HANDLE start{};
  uint32_t increment = 0;
  if (SUCCEEDED(hr)) {
    call = "CreateDescriptorHeap(temporal RTV)";
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    desc.NumDescriptors = 2;
    hr = device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap));
  }
  if (SUCCEEDED(hr)) {
    heap->GetCPUDescriptorHandleForHeapStart(&start);
    increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    device->CreateRenderTargetView(motion.Get(), nullptr, start);
    call = "CreateCommittedResource(reactive mask)";
    hr = CreateTarget(device, width, height, DXGI_FORMAT_R8_UNORM, true, reactive);
  }
  if (SUCCEEDED(hr)) {
    device->CreateRenderTargetView(reactive.Get(), nullptr,
                                   D3D12_CPU_DESCRIPTOR_HANDLE{start.ptr + increment});
    call = "CreateCommittedResource(scene depth)";
    hr = CreateTarget(device, width, height, DXGI_FORMAT_R32_FLOAT, false, depth);
  }
  if (FAILED(hr)) {
    if (targets.failures.Take(kNoticeLimit))
      LogPrintf("upscale: temporal targets %ux%u: %s failed (%08lX): no temporal upscaler this "
                "frame",
                width, height, call, static_cast<unsigned long>(hr));
    return false;
  }
  // The moves release whatever the set held before, so replacing a live set requires the GPU to be
  // done with it.
  targets.motion = std::move(motion);
  targets.rtvHeap = std::move(heap);
  targets.reactive = std::move(reactive);
  targets.depth = std::move(depth);
  targets.motionView = start.ptr;
  targets.reactiveView = start.ptr + increment;
  return true;
}

bool TemporalTargetsPresent() {
  const TemporalTargets& targets = Targets();
  return targets.motion != nullptr && targets.rtvHeap != nullptr &&
         targets.reactive != nullptr && targets.depth != nullptr;
}

void SetupUpscalerFrame(DrawContext& context) {
  SystemPrerequisites prerequisites;
  SetupUpscalerFrameWith(context, prerequisites);
}

void SetupUpscalerFrameWith(DrawContext& context, TemporalPrerequisites& prerequisites) {
  static Switch anyFrame("MOVRA_TEMPORAL_ANY_FRAME");
  TemporalFrameState& temporal = TemporalFrame();
  const Config& config = GetConfig();
  const uint32_t samples = AntiAliasingLevel();

  // The frame's resolves look for its scene afresh.
  temporal.sceneStepRan = 0;
  temporal.sceneAddress = kNoSceneAddress;
  temporal.sceneFromMsaaTiles = 0;
  FirstFullResolve().store(kNoFirstFullResolve, std::memory_order_relaxed);

  const UpscaleFrameInputs in{.upscaler = config.upscaler,
                              .scale = RenderScale(config),
                              .samples = samples,
                              .frame = FrameCounter(),
                              .fsr1HoldOffFrame = temporal.fsr1HoldOffFrame,
                              .temporalOn = temporal.temporalOn != 0,
                              .anyFrame = anyFrame.on};
  const UpscaleFrameDecision decision = DecideUpscaleFrame(in, prerequisites);
  // Latched so the notice appears once instead of on every frame with MSAA on; nothing in this
  // function clears the latch.
  if (decision.msaaNotice && !temporal.msaaNoticeGiven) {
    temporal.msaaNoticeGiven = 1;
    LogPrintf("upscale: a temporal upscaler needs MSAA off (%ux now): FSR 1 until the "
              "anti-aliasing is set again",
              samples);
  }
  temporal.upscalePending = decision.upscale ? 1 : 0;
  temporal.temporal = decision.temporal ? 1 : 0;
  if (config.upscaler == kUpscalerOff) PublishActiveUpscaler("");
  // Set before the early return so that a frame without upscaling goes back to 1.0. Past that
  // return, render size and jitter keep the last temporal frame's values, so readers must check
  // `temporal` first.
  SetRenderScaleFactor(decision.renderScale);
  if (!decision.temporal) return;

  TemporalUpscalerStats().temporalFrames.fetch_add(1, std::memory_order_relaxed);
  temporal.cameraCutComparisons = 0;
  temporal.cameraCutChanges = 0;
  TakeTemporalStatistics();
  const double scale = decision.renderScale;
  const uint32_t outputWidth = OutputWidth();
  const uint32_t outputHeight = OutputHeight();
  // Rounds to the nearest pixel: 1080 rows at scale 0.67 are 723.6 and become 724. The jitter
  // below divides by these rounded sizes.
  temporal.renderSize[0] = static_cast<uint32_t>(std::lround(scale * outputWidth));
  temporal.renderSize[1] = static_cast<uint32_t>(std::lround(scale * outputHeight));
  // Registered at the first temporal frame.
  static Switch noJitter("MOVRA_NO_JITTER");
  const FrameJitter jitter =
      JitterForFrame(FrameCounter(), JitterPhases(outputWidth, temporal.renderSize[0]),
                     temporal.renderSize[0], temporal.renderSize[1], noJitter.on);
  temporal.pixelJitter[0] = jitter.pixel[0];
  temporal.pixelJitter[1] = jitter.pixel[1];
  temporal.jitterPair[0] = jitter.clip[0];
  temporal.jitterPair[1] = jitter.clip[1];
  // The draw path's per-frame occurrence map starts again when it sees the new counter.
  ++temporal.constantFrame;
  // Needs the counter already advanced for this frame, so it stays after the increment.
  PruneConstantReuse(temporal.constantFrame);

  const TemporalTargets& targets = Targets();
  CommandRecorder& recorder = CurrentRecorder(context);
  for (uint64_t view : {targets.motionView, targets.reactiveView})
    recorder.Append(kOpClearRtv, rec::ClearRtv{view, {0.0f, 0.0f, 0.0f, 0.0f}, 0});
}

// Clearing the pointers makes TemporalTargetsPresent false, which is what lets the next eligible
// frame build a set at the new size.
void ReleaseTemporalTargets() {
  TemporalTargets& targets = Targets();
  targets.motion.Reset();
  targets.rtvHeap.Reset();
  targets.reactive.Reset();
  targets.depth.Reset();
  targets.motionView = 0;
  targets.reactiveView = 0;
  TemporalFrameState& temporal = TemporalFrame();
  temporal.renderSize[0] = 0;
  temporal.renderSize[1] = 0;
}

ID3D12Resource* UpscalerDepth() { return Targets().depth.Get(); }
ID3D12Resource* UpscalerMotionVectors() { return Targets().motion.Get(); }
ID3D12Resource* UpscalerReactiveMask() { return Targets().reactive.Get(); }
// Creating the targets again yields a new heap, so fetch the view anew instead of keeping it
// across frames.
uint64_t UpscalerMotionVectorView() { return Targets().motionView; }
uint64_t UpscalerReactiveMaskView() { return Targets().reactiveView; }

}  // namespace quab2gpu

/*
 * Ends one guest frame: background pipeline work first, then the upscaler's state, the front image
 * with its passes and copies, execution, presentation, the fence and the slot advance.
 * SwapFrameImpl runs the sequence and reaches other components largely through a table of function
 * pointers, which holds the system's own functions until another set is installed. What lasts from
 * one frame to the next sits in a single FrameEndState, parts of which the accessors hand out. The
 * order carries meaning: the frame counter moves in the middle of the sequence, barriers enclose
 * the copies, and files are written only after the fence wait.
 */
#include "renderer/frame_end.h"

#include <windows.h>

#include <algorithm>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "diagnostics/debug_server.h"
#include "edram/pass_placement.h"
#include "edram/resolve_scene.h"
#include "edram/resolved_images.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/progress_overlay.h"
#include "pipelines/shader_lookup.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "presenter/present.h"
#include "presenter/presenter.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_captures.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/front_image_passes.h"
#include "renderer/gpu_timing.h"
#include "renderer/index_preparation.h"
#include "renderer/occlusion_queries.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "renderer/upscaler_frame.h"
#include "upscaling/fsr1.h"
#include "uploads/content_hash_workers.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kFrontWidth = 1280;
constexpr uint32_t kFrontRows = 720;
constexpr uint32_t kFrontFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
// Values of D3D12_RESOURCE_STATES kept as plain integers, the form the host's record carries. 0xC0
// joins the non-pixel (0x40) and pixel (0x80) shader resource states.
constexpr uint32_t kStateShaderResource = 0xC0;
constexpr uint32_t kStateCopySource = 0x800;
constexpr uint32_t kStateUnorderedAccess = 8;
// Applies separately to each of the two upscaler notices, over the whole run, so a game that keeps
// switching cannot flood the log.
constexpr uint32_t kNoticeLimit = 20;

constexpr int64_t kSeedFastIntervalNs = 100'000'000;
constexpr int64_t kSeedSlowIntervalNs = 1'000'000'000;
constexpr size_t kSeedFastFrom = 49;
constexpr int64_t kWarmupSliceNs = 4'000'000;
constexpr int32_t kWarmupInFlightLimit = 11;
constexpr uint32_t kWarmupDeferralLimit = 64;

// The counts that are atomic are handed out by reference through the accessors below. The other
// fields have no locking of their own, so they rely on the thread rules stated in the header.
struct FrameEndState {
  std::vector<PipelineKey> seedWaiting;
  // In NowNs time; 0 means no check has run yet and makes the next pass over a non-empty list
  // check at once.
  int64_t lastSeedCheck = 0;
  // Index into the renderer's rebuild list. Entries before it are done with, and each frame's
  // slice resumes here.
  uint64_t warmupPosition = 0;
  std::atomic<uint32_t> warmupProgress{0};
  std::atomic<uint32_t> drawCount{0};
  std::atomic<uint32_t> skippedDrawCount{0};
  uint32_t lastDrawCount = 0;
  uint32_t temporalNotices = 0;
  uint32_t missingSceneNotices = 0;
  // Holds a reference, so the last front image stays alive even after the resolved-image record
  // replaces its texture.
  ComPtr<ID3D12Resource> retainedFront;
};

// Never destroyed: the retained front image outlives the device's users at exit.
FrameEndState& State() {
  static FrameEndState* state = new FrameEndState;
  return *state;
}

bool SystemReady() { return RendererReady(); }

ID3D12Resource* SystemPrepareOverlay(ID3D12GraphicsCommandList* list) {
  return RenderProgressOverlay(list, RingOverlayUpload, 0);
}

ID3D12GraphicsCommandList* SystemDirectList(DrawContext& context) {
  return CurrentRecorder(context).DirectList();
}

void SystemSignalFrameFence(uint64_t value) {
  RendererObjects& objects = RendererState();
  objects.queue->Signal(objects.frameFence.Get(), value);
}

// Waits on the event only if the fence has not reached the value yet. The wait has no time limit,
// so the value must already be signalled or certain to be.
void SystemWaitFrameFence(DrawContext&, uint64_t value) {
  RendererObjects& objects = RendererState();
  if (objects.frameFence->GetCompletedValue() >= value) return;
  objects.frameFence->SetEventOnCompletion(value, objects.fenceEvent);
  WaitForSingleObject(objects.fenceEvent, INFINITE);
}

// Built at first use from the system's steps, which is why the frame end works without any
// installation.
WiredTable<FrameEndSteps>& StepsTable() {
  static WiredTable<FrameEndSteps> table(SystemFrameEndSteps());
  return table;
}

void Transition(DrawContext& context, ID3D12Resource* resource, uint32_t before, uint32_t after) {
  const D3D12_RESOURCE_BARRIER barrier =
      TransitionBarrier(resource, static_cast<D3D12_RESOURCE_STATES>(before),
                        static_cast<D3D12_RESOURCE_STATES>(after), 0);
  CurrentRecorder(context).ResourceBarrier(1, &barrier);
}

// Steps 7 to 9: the temporal decision, the missing scene step and the FSR 1 fallback.
void UpscalerBookkeeping(const FrameEndSteps& steps, FrameEndState& state, DrawContext& context,
                         uint32_t frontBuffer) {
  TemporalFrameState& temporal = TemporalFrame();
  const uint64_t frame = FrameCounter();
  const uint32_t upscaler = GetConfig().upscaler;
  // With any other upscaler setting temporalOn keeps its value; the missing-scene notice and the
  // FSR 1 fallback below still run.
  if (upscaler >= 2 && upscaler <= 4) {
    // The frame has a scene of its own when a scene resolve other than the front buffer is
    // still pending, or when its first full-screen colour resolve was one: the pending address
    // is set only while the frame upscales and is used up by the scene step, so it alone would
    // never turn the upscaler on, and would turn it off again after every frame it ran.
    const uint32_t first = FirstFullResolve().load(std::memory_order_relaxed);
    const bool pendingScene =
        temporal.sceneAddress != kNoSceneAddress && temporal.sceneAddress != frontBuffer;
    const bool firstScene = first != kNoFirstFullResolve && first != frontBuffer;
    const uint8_t on = pendingScene || firstScene ? 1 : 0;
    // The frame has already been begun by the time this runs, so a change can only take effect
    // from the next one. Either direction also asks for a history reset, because the accumulated
    // history does not fit the new mode.
    if (on != temporal.temporalOn) {
      if (state.temporalNotices++ < kNoticeLimit)
        LogPrintf("temporal: frame %llu %s: the temporal upscaler is %s from the next frame",
                  static_cast<unsigned long long>(frame),
                  on ? "has a 3D scene of its own" : "draws straight into the front buffer",
                  on ? "on" : "off (full size)");
      temporal.historyReset = 1;
    }
    temporal.temporalOn = on;
  }
  // Remembered before the address is cleared, since the fallback below treats a frame with a noted
  // missing scene differently.
  const bool noted = temporal.missingSceneAddress != kNoSceneAddress;
  if (noted) {
    if (state.missingSceneNotices++ < kNoticeLimit)
      LogPrintf("upscale: frame %llu: no post-processing draw read the scene (%08X): no scene "
                "step this frame",
                static_cast<unsigned long long>(frame), temporal.missingSceneAddress);
    temporal.missingSceneAddress = kNoSceneAddress;
  }
  // The frame was to be upscaled but its scene step never ran, so the front buffer is upscaled
  // here instead. The render scale returns to 1 and the pending flag is cleared, so the work is
  // not done twice.
  if (temporal.upscalePending && !temporal.sceneStepRan) {
    steps.upscaleImageFsr1(context, frontBuffer);
    SetRenderScaleFactor(1.0f);
    temporal.upscalePending = 0;
    // Without a noted missing scene the fallback also sets a hold-off 120 frames ahead: at counter
    // 1000 it is 1120. The counter has not moved for this frame yet.
    if (!noted) {
      temporal.fsr1HoldOffFrame = frame + 120;
      temporal.historyReset = 1;
    }
  }
}

// Steps 25 and 26: the frame's closing pass marker and its timestamps.
void GpuTimingQueries(DrawContext& context) {
  const uint32_t slot = CurrentSlotIndex();
  CommandRecorder& recorder = CurrentRecorder(context);
  // The closing marker is recorded before the resolve, and the marker count is read again for the
  // resolve, so it reflects the markers recorded up to that point. Each slot has 32768 bytes of
  // the read-back buffer, room for 4096 timestamps of 8 bytes.
  if ((LoadSwitches().gpuPasses) && PassMarkerHeap() != nullptr && PassMarkerCount(slot) != 0) {
    GpuPassMarker(context, "frame end %u%u", 0, 0);
    recorder.Append(kOpResolveQuery,
                    rec::ResolveQuery{PassMarkerHeap(), D3D12_QUERY_TYPE_TIMESTAMP,
                                      slot * kPassMarkersPerSlot, PassMarkerCount(slot),
                                      PassMarkerReadback(), uint64_t{slot} * 32768});
  }
  // Each slot owns two neighbouring queries, and this ends the second. Slot 1 uses queries 2 and 3
  // and resolves both to byte 16 of the read-back buffer, as two timestamps take 16 bytes.
  if (ID3D12QueryHeap* heap = FrameTimestampHeap()) {
    recorder.Append(kOpEndQuery, rec::Query{heap, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slot + 1});
    recorder.Append(kOpResolveQuery,
                    rec::ResolveQuery{heap, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slot, 2,
                                      FrameTimestampReadback(), uint64_t{slot} * 16});
    // The values exist only once the GPU has executed the resolve, so the slot just notes that
    // they are outstanding.
    CurrentFrameSlot().timestampsPending = true;
  }
}

// The frame end's drains of the recorder, timed for MOVRA_FRAME_END_TIMES.
struct DrainTimes {
  bool on = false;
  int64_t ns = 0;
  uint32_t count = 0;
};

// Adds the time and count of each fetch of the direct list. With timing off no clock is read and
// both totals stay 0.
ID3D12GraphicsCommandList* DrainedList(const FrameEndSteps& steps, DrawContext& context,
                                       DrainTimes& times) {
  if (!times.on) return steps.directList(context);
  const int64_t start = NowNs();
  ID3D12GraphicsCommandList* list = steps.directList(context);
  times.ns += NowNs() - start;
  ++times.count;
  return list;
}

// The warm-up asks for pipelines outside the shader lock, which the pipeline map needs.
std::shared_ptr<PipelineEntry> LockedEnsurePipeline(CompiledShader* vertex, CompiledShader* pixel,
                                                    const PipelineKey& key) {
  std::lock_guard lock(ShaderLock());
  return EnsurePipeline(vertex, pixel, key);
}

}  // namespace

// The record gets a plain pointer without a reference, so the caller must keep the image alive
// while the record is in use. `state` is not checked against the image's real state.
void SetPresentedImage(PresentedImage& record, ID3D12Resource* image, uint32_t state) {
  const D3D12_RESOURCE_DESC desc = ResourceDesc(image);
  record.image = image;
  record.width = static_cast<uint32_t>(desc.Width);
  record.height = desc.Height;
  record.imageState = state;
}

// A null overlay leaves the record's overlay fields untouched, so the caller must have zeroed them
// beforehand.
void SetPresentedOverlay(PresentedImage& record, ID3D12Resource* overlay) {
  constexpr int32_t kOverlayWidth = 520;
  constexpr int32_t kOverlayHeight = 140;
  constexpr int32_t kOverlayMargin = 24;
  if (overlay == nullptr) return;
  record.overlay = overlay;
  record.overlayWidth = kOverlayWidth;
  record.overlayHeight = kOverlayHeight;
  record.overlayX = kOverlayMargin;
  record.overlayY = kOverlayMargin;
  record.overlayState = kStateCopySource;
}

// Designated initializers must follow the declaration order of FrameEndSteps. A step left out here
// would be a null pointer and crash when the frame end calls it, so a new member needs an entry in
// the matching place.
FrameEndSteps SystemFrameEndSteps() {
  return FrameEndSteps{
      .rendererReady = SystemReady,
      .precompile = Precompile,
      .compilePendingShaders = CompilePendingShaders,
      .seedListedPipeline = SeedListedPipeline,
      .knownPipeline = KnownPipeline,
      .loadShaderMicrocode = LoadShaderMicrocode,
      .getShaderCached = GetShaderCached,
      .ensurePipeline = LockedEnsurePipeline,
      .beginFrame = BeginFrame,
      .upscaleImageFsr1 = UpscaleImageFsr1,
      .findResolvedImage = FindResolvedImage,
      .gammaPass = RunGammaPass,
      .prepareOverlay = SystemPrepareOverlay,
      .debugViews = RunDebugViews,
      .hostPresents = HostPresents,
      .blitToBackBuffer = BlitToBackBuffer,
      .captureTriggers = CaptureTriggers,
      .startContentHashWorkers = StartContentHashWorkers,
      .handOffTexturePrehash = HandOffTexturePrehash,
      .debugOnFrame = DebugOnFrame,
      .takePendingShot = TakePendingShot,
      .timedDump = TimedDump,
      .readBackDecision = ReadBackDecision,
      .resolvedImageDumps = ResolvedImageDumps,
      .recordIndexCopies = RecordPendingIndexCopies,
      .endOcclusionQuery = EndOcclusionQuery,
      .resolveFrameQueries = ResolveFrameQueries,
      .directList = SystemDirectList,
      .executeLists = ExecuteLists,
      .presentFrame = PresentFrame,
      .signalFrameFence = SystemSignalFrameFence,
      .handOffUploadRanges = HandOffUploadRanges,
      .clearFrameOpen = ClearFrameOpen,
      .waitFrameFence = SystemWaitFrameFence,
      .writeFrameDumps = WriteFrameDumps,
  };
}

const FrameEndSteps& FrameEndStepHooks() { return StepsTable().Get(); }

void InstallFrameEndSteps(const FrameEndSteps& steps) { StepsTable().Install(steps); }

std::vector<PipelineKey>& SeedWaitingList() { return State().seedWaiting; }
std::atomic<uint32_t>& WarmupProgressCount() { return State().warmupProgress; }
std::atomic<uint32_t>& FrameDrawCount() { return State().drawCount; }
std::atomic<uint32_t>& FrameSkippedDrawCount() { return State().skippedDrawCount; }
uint32_t LastFrameDrawCount() { return State().lastDrawCount; }
// A borrowed pointer: the state drops its reference when a different front image is shown, so a
// caller that keeps it longer needs a reference of its own.
ID3D12Resource* RetainedFrontImage() { return State().retainedFront.Get(); }

uint32_t SeedListPass(std::vector<PipelineKey>& list, int64_t& lastCheck) {
  if (list.empty()) return 0;
  const int64_t now = NowNs();
  const int64_t interval = list.size() >= kSeedFastFrom ? kSeedFastIntervalNs : kSeedSlowIntervalNs;
  if (lastCheck != 0 && now - lastCheck < interval) return 0;
  // Noted before the keys are tried, so a pass that starts nothing also waits out the full
  // interval.
  lastCheck = now;
  uint32_t built = 0;
  const FrameEndSteps& steps = FrameEndStepHooks();
  // The step's result decides whether a key leaves the list, while the number of builds comes back
  // through `built`. The capture is by reference, so the count stays single even if the algorithm
  // copies the lambda.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const PipelineKey& key) {
                              return steps.seedListedPipeline(built, key);
                            }),
             list.end());
  if (built != 0)
    LogPrintf("seed pipelines: %zu started now their shaders exist (%zu still waiting)",
              static_cast<size_t>(built), list.size());
  return built;
}

void WarmupSlice(std::vector<PipelineKey>& rebuild, uint64_t& position) {
  const FrameEndSteps& steps = FrameEndStepHooks();
  std::atomic<uint32_t>& progress = WarmupProgressCount();
  const int64_t start = NowNs();
  uint32_t deferrals = 0;
  std::vector<uint32_t> vertexCode;
  std::vector<uint32_t> pixelCode;
  // The limits are tested only between keys, so one slow key can carry a slice past 4 ms. A slice
  // also ends early when 12 builds are in flight, leaving the rest for later frames.
  while (position < rebuild.size() &&
         PipelinesInFlight().load(std::memory_order_relaxed) <= kWarmupInFlightLimit &&
         NowNs() - start <= kWarmupSliceNs) {
    const PipelineKey key = rebuild[position];
    // A key whose pipeline is known, or whose microcode cannot be loaded for either stage, counts
    // as handled and is not tried again. The progress count therefore includes entries that built
    // nothing.
    if (steps.knownPipeline(key) ||
        !steps.loadShaderMicrocode(0, key.vsHash, vertexCode) ||
        !steps.loadShaderMicrocode(1, key.psHash, pixelCode)) {
      ++position;
      progress.fetch_add(1);
      continue;
    }
    CompiledShader* vertex = steps.getShaderCached(key.vsHash, vertexCode, false, false);
    CompiledShader* pixel = steps.getShaderCached(key.psHash, pixelCode, true, false);
    const int32_t vs = vertex->state.load();
    const int32_t ps = pixel->state.load();
    // State 0 means a shader is still compiling. The key moves to the end and `position` stays, so
    // the next key takes its place: at position 1, A B C D becomes A C D B. With one key left the
    // rotation changes nothing, and the limits end the loop.
    if (vs == 0 || ps == 0) {
      std::rotate(rebuild.begin() + static_cast<ptrdiff_t>(position),
                  rebuild.begin() + static_cast<ptrdiff_t>(position) + 1, rebuild.end());
      // Tested after the rotation, so the 65th deferred key is moved back too before the slice
      // stops.
      if (deferrals >= kWarmupDeferralLimit) break;
      ++deferrals;
      continue;
    }
    ++position;
    progress.fetch_add(1);
    // Only a pair with both shaders in state 1 is built. Any other finished state has already
    // moved the position on, so that key is dropped.
    if (vs == 1 && ps == 1) steps.ensurePipeline(vertex, pixel, key);
  }
}

void SwapFrameImpl(DrawContext& context, uint64_t frameNumber, uint32_t frontBuffer) {
  const FrameEndSteps& steps = FrameEndStepHooks();
  FrameEndState& state = State();
  // 1-2.
  if (auto setFrameCounter = GetHost().setFrameCounter) setFrameCounter(FrameCounter());
  // When the renderer is not ready nothing is recorded or presented and the counter stays put; the
  // host has only been told its present value.
  if (!steps.rendererReady()) return;
  DrainTimes drains;
  drains.on = LoadSwitches().frameEndTimes;
  const int64_t started = drains.on ? NowNs() : 0;
  // 3-5.
  steps.precompile();
  steps.compilePendingShaders(3.0, nullptr);
  SeedListPass(state.seedWaiting, state.lastSeedCheck);
  static Switch noWarmup("MOVRA_NO_WARMUP");
  if (!noWarmup.on) WarmupSlice(RendererState().rebuildList, state.warmupPosition);
  // 6-9.
  steps.beginFrame(context);
  UpscalerBookkeeping(steps, state, context, frontBuffer);

  // 10. The front image.
  const ResolvedImage* image = steps.findResolvedImage(frontBuffer);
  bool found = false;
  ID3D12Resource* front = nullptr;
  uint32_t frontGuestFormat = 0;
  if (image != nullptr) {
    // A resolve on another drawing thread may change the record meanwhile; a texture it replaces
    // stays alive in the record's earlier targets or the slot's deferred releases.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // Only a 1280 x 720 RGBA8 image counts as the front image. Anything else is handled like a
    // missing one: no gamma pass, overlay or blit, and a host record without an image.
    found = image->resource != nullptr && image->width == kFrontWidth &&
            image->rows == kFrontRows && image->format == kFrontFormat;
    front = found ? image->resource.Get() : nullptr;
    // Copied while the lock is held, because the gamma pass needs it after the lock is released.
    frontGuestFormat = image->guestFormat;
  }
  ID3D12Resource* gamma = nullptr;
  ID3D12Resource* overlay = nullptr;
  ID3D12Resource* shown = nullptr;
  // Names the state the shown image has once the list has run, not the one during recording; the
  // barriers further down bring it back to this before the host sees it.
  uint32_t shownState = kStateShaderResource;
  bool backBufferDrawn = false;
  const bool hostPresents = steps.hostPresents();
  if (found) {
    gamma = steps.gammaPass(context, front, frontGuestFormat);
    // Comes after the gamma pass, which gets the front image still as a shader resource. From here
    // until the matching barrier below it is a copy source for the blit and the read-back.
    Transition(context, front, kStateShaderResource, kStateCopySource);
    if (state.retainedFront.Get() != front) state.retainedFront = front;
    ID3D12GraphicsCommandList* list = DrainedList(steps, context, drains);
    overlay = steps.prepareOverlay(list);
    shown = gamma != nullptr ? gamma : front;
    if (gamma != nullptr) shownState = kStateUnorderedAccess;
    // A null result keeps the image chosen so far. The step gets the address of shownState so that
    // it can report the state of an image of its own.
    ID3D12Resource* viewed = steps.debugViews(context, shown, &shownState);
    shown = viewed != nullptr ? viewed : shown;
    if (!hostPresents)
      backBufferDrawn =
          steps.blitToBackBuffer(DrainedList(steps, context, drains), shown, overlay);
  }
  // 11.
  const uint64_t traced = DrawTraceFrame();
  // Must run before the counter advances, while the frame being ended is still counter + 1: with
  // 41 frames ended, traced frame 42 matches.
  if (traced != 0 && traced == FrameCounter() + 1)
    LogPrintf("swap: front buffer %08X, %s", frontBuffer,
              found ? "resolved" : "not resolved: showing the render target");
  // 12-19.
  steps.captureTriggers(frontBuffer);
  // From here on FrameCounter() is the number of the frame being ended. The capture triggers above
  // expect the old value; the timed dump and the read-back below expect the new one.
  AdvanceFrameCounter();
  steps.startContentHashWorkers();
  steps.handOffTexturePrehash();
  steps.debugOnFrame(FrameCounter());
  AdvanceDrawPairRequest();
  // Without a front image the request is not taken, so no screenshot is attached to a frame that
  // has nothing to show. SetShotPending also runs with false, which clears the previous frame's
  // request.
  if (found) {
    std::string shot;
    const bool pending = steps.takePendingShot(&shot);
    SetShotPending(pending, shot);
  }
  steps.timedDump(found);
  // 21-28.
  const bool readBack = steps.readBackDecision(context, shown);
  steps.resolvedImageDumps(context, readBack);
  // Only after the read-back and the resolved-image dumps, whose copies read these images as copy
  // sources.
  if (found) {
    Transition(context, front, kStateCopySource, kStateShaderResource);
    if (gamma != nullptr) Transition(context, gamma, kStateCopySource, kStateUnorderedAccess);
  }
  steps.recordIndexCopies(context);
  GpuTimingQueries(context);
  steps.endOcclusionQuery(context);
  static Switch resolveEachQuery("MOVRA_RESOLVE_EACH_QUERY");
  // Minus 1 gives back the number the counter had while the frame was recorded: 41 then, 42 now,
  // 41 passed.
  if (!resolveEachQuery.on) steps.resolveFrameQueries(context, FrameCounter() - 1);
  // 29-30.
  ID3D12GraphicsCommandList* list = DrainedList(steps, context, drains);
  list->Close();
  ID3D12CommandList* lists[] = {list};
  steps.executeLists(1, lists);
  // The host gets a record even when no front image was found, then with a null image. The record
  // lives on this stack frame, so its address is valid only during the call.
  if (hostPresents) {
    PresentedImage record{};
    record.kind = 0;
    record.frame = FrameCounter();
    if (found) SetPresentedImage(record, shown, shownState);
    SetPresentedOverlay(record, overlay);
    if (auto present = GetHost().presentImage) present(&record);
  } else if (backBufferDrawn) {
    steps.presentFrame();
  }
  // 31-33.
  const uint64_t fence = RendererGlobalValues().nextFenceValue.fetch_add(1);
  CurrentFrameSlot().fenceValue = fence;
  steps.signalFrameFence(fence);
  steps.handOffUploadRanges(fence, FrameCounter());
  steps.clearFrameOpen();
  // 34-36.
  if (readBack) {
    steps.waitFrameFence(context, fence);
    steps.writeFrameDumps(frameNumber);
  }
  if (frameNumber % 600 == 0)
    LogPrintf("renderer: frame %llu: %u draws, %u skipped, %zu shaders, %zu pipelines, %zu "
              "textures",
              static_cast<unsigned long long>(frameNumber), state.drawCount.load(),
              state.skippedDrawCount.load(), ShaderMapSize(), PipelineMapSize(),
              TextureMapSize());
  // Saved before the reset, so LastFrameDrawCount still gives this frame's draws while the next
  // frame counts from 0.
  state.lastDrawCount = state.drawCount.load();
  state.skippedDrawCount.exchange(0);
  state.drawCount.exchange(0);
  // Follows the last use of the current slot, whose fence value was set above; moving earlier
  // would put that value on the wrong slot.
  AdvanceFrameSlot();
  if (drains.on)
    LogPrintf("perf: frame end %llu: %.3f ms, of it %u drains of the recorder %.3f ms",
              static_cast<unsigned long long>(FrameCounter()),
              static_cast<double>(NowNs() - started) / 1e6, drains.count,
              static_cast<double>(drains.ns) / 1e6);
}

}  // namespace quab2gpu

/*
 * Opens a frame on the recording thread. BeginFrame waits until the GPU is done with the slot's
 * previous frame, releases what that frame retired, applies posted setting changes, then resets
 * the slot's allocator, ring and views and records the starting state. The order carries the
 * safety rule: nothing the GPU may still read is reset before the wait, and surfaces are replaced
 * before new commands can name them. The open flag makes further calls do nothing until
 * ClearFrameOpen.
 */
#include "renderer/frame_begin.h"

#include <windows.h>

#include <atomic>

#include "command_processor/draw_context.h"
#include "command_processor/live_mailboxes.h"
#include "common/config.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve_writeback.h"
#include "pipelines/pipeline_map.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "presenter/present.h"
#include "presenter/swap_chain.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_housekeeping.h"
#include "renderer/frame_slot.h"
#include "renderer/gpu_timing.h"
#include "renderer/occlusion_queries.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "renderer/upscaler_frame.h"
#include "renderer/writeback.h"
#include "uploads/guest_heap.h"
#include "uploads/upload_ring.h"
#include "upscaling/upscaler_client.h"

namespace quab2gpu {
namespace {

// The first frame begins are logged with their slot and fence, so a run shows the frames in
// flight.
constexpr uint32_t kLoggedFrameBegins = 10;

// One instance, built on first use by State. The generation is atomic, unlike the other two
// fields, so other threads can poll it through PipelineGeneration.
struct FrameState {
  bool open = false;  // recording thread only
  uint32_t begun = 0;
  std::atomic<uint32_t> pipelineGeneration{0};
};

FrameState& State() {
  static FrameState state;
  return state;
}

// Waits for the frame that used the slot three frames ago; adds the time to the report's total.
void WaitForSlot(DrawContext& context, const FrameSlot& slot) {
  ID3D12Fence* fence = RendererState().frameFence.Get();
  // A fence that has already passed returns before the clock is read, so only real waits enter the
  // report.
  if (fence->GetCompletedValue() >= slot.fenceValue) return;
  const int64_t start = NowNs();
  // The event is made once per context and reused. It resets itself, so each wait consumes exactly
  // one signal.
  if (!context.fenceWaitEventMade) {
    context.fenceWaitEvent = CreateAutoResetEvent();
    context.fenceWaitEventMade = true;
  }
  // Checked again because the fence may have passed while the event was being made.
  if (fence->GetCompletedValue() < slot.fenceValue) {
    fence->SetEventOnCompletion(slot.fenceValue, static_cast<HANDLE>(context.fenceWaitEvent));
    WaitForSingleObject(static_cast<HANDLE>(context.fenceWaitEvent), INFINITE);
  }
  Perf().fenceWaitSeconds += static_cast<double>(NowNs() - start) / 1e9;
}

// In the order they were retired; the list keeps its capacity.
void ReleaseDeferred(FrameSlot& slot) { ReleaseDeferredReleases(slot); }

void TakeOutputSizeChange(DrawContext& context) {
  uint32_t width = 0;
  uint32_t height = 0;
  if (!TakeOutputSize(&width, &height) || !RendererReady()) return;
  Config& config = GetConfig();
  if (width == config.outputWidth && height == config.outputHeight) return;
  // The surfaces and the read-back buffer are replaced at once instead of through a slot's
  // deferred releases, so no frame in flight may still use them.
  WaitForGpuIdle();
  config.outputWidth = width;
  config.outputHeight = height;
  uint32_t fitWidth = 0;
  uint32_t fitHeight = 0;
  GetOutputSize(&fitWidth, &fitHeight);
  // Stored before the read-back buffer is made, because its size comes from OutputWidth and
  // OutputHeight.
  StoreOutputSize(fitWidth, fitHeight);
  ReleaseAllSurfaces(context);
  // The GPU is idle: the old read-back buffer goes at once.
  CreateBufferResource(RendererState().outputReadback, ReadbackSize(OutputWidth(), OutputHeight()),
                       D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  ReleaseTemporalTargets();
  SetHistoryReset();
  ResizeSwapChain(config.outputWidth, config.outputHeight);
  LogPrintf("renderer: output %ux%u (live)", OutputWidth(), OutputHeight());
}

void TakeAntiAliasingChange(DrawContext& context) {
  const int32_t posted = TakeAntiAliasing();
  // 0 means no change was posted. A negative value is taken as 1 sample below.
  if (posted == 0 || !RendererReady()) return;
  const uint32_t samples = posted < 1 ? 1u : static_cast<uint32_t>(posted);
  GetConfig().msaaSamples = samples;
  const uint32_t count = SupportedSampleCount(samples);
  FrameState& state = State();
  // Compares the supported count, not the asked one: if 8 is asked, 4 is supported and 4 is in
  // use, nothing is rebuilt, though the config keeps the 8.
  if (count == AntiAliasingLevel()) return;
  WaitForGpuIdle();
  ReleaseAllSurfaces(context);
  RetireAllPipelines();
  SetAntiAliasingLevel(count);
  // Raised after the new level is set. The release half pairs with the acquire load in
  // PipelineGeneration, so a thread that sees the new number also sees the level.
  state.pipelineGeneration.fetch_add(1, std::memory_order_acq_rel);
  SetHistoryReset();
  LogPrintf("renderer: anti-aliasing %ux (live)", count);
}

// Runs every frame, so choosing an upscaler outside the three listed, or a kind found unavailable,
// turns frame generation off at the next frame begin.
void ApplyFrameGeneration() {
  const Config& config = GetConfig();
  const uint32_t asked = config.frameGeneration;
  const bool temporal = config.upscaler == kUpscalerFsr3 || config.upscaler == kUpscalerDlss ||
                        config.upscaler == kUpscalerFsr4;
  uint32_t wanted = kFrameGenOff;
  if ((asked == kFrameGenFsr || asked == kFrameGenDlss) && temporal && !FrameGenUnavailable(asked))
    wanted = asked;
  if (wanted != FrameGenKind() && RendererReady()) {
    WaitForGpuIdle();
    SetFrameGeneration(wanted);
    SetHistoryReset();
  }
  // After the switch, so the first frame with this kind is announced too.
  if (FrameGenKind() == kFrameGenDlss) DlssgNewFrame();
}

// A full ring asked for more: the slot takes a ring of the wanted size. The old one goes with the
// slot's deferred releases, like every resource retired during a frame.
void GrowRing(FrameSlot& slot) {
  const uint64_t wanted = RequestedRingSize();
  if (wanted <= slot.ringSize) return;
  // The list's reference keeps the old ring alive until this slot comes round again, because this
  // frame's releases have already run.
  slot.deferredReleases.push_back(slot.uploadRing);
  CreateBufferResource(slot.uploadRing, wanted, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ);
  // An empty read range tells D3D12 that the CPU only writes through this mapping.
  const D3D12_RANGE nothingRead = {0, 0};
  void* mapped = nullptr;
  slot.uploadRing->Map(0, &nothingRead, &mapped);
  slot.ringBase = static_cast<uint8_t*>(mapped);
  slot.ringSize = wanted;
  LogPrintf("renderer: upload ring grown to %llu MB", static_cast<unsigned long long>(wanted >> 20));
}

void WriteRawView(ID3D12Device* device, ID3D12Resource* buffer, uint64_t bytes,
                  D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT_R32_TYPELESS;
  view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Buffer.FirstElement = 0;
  // Raw views count 32-bit words, so a 64 MiB buffer has 16777216 elements.
  view.Buffer.NumElements = static_cast<UINT>(bytes / 4);
  view.Buffer.StructureByteStride = 0;
  view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  device->CreateShaderResourceView(buffer, &view, at);
}

// Root table 2: the ring, then guest memory (or the ring again in copy mode).
void WriteRingViews(FrameSlot& slot) {
  RendererObjects& objects = RendererState();
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(objects.viewHeap.Get());
  at.ptr += static_cast<SIZE_T>(slot.viewBase) * objects.viewDescriptorSize;
  WriteRawView(objects.device, slot.uploadRing.Get(), slot.ringSize, at);
  at.ptr += objects.viewDescriptorSize;
  // Without a guest buffer the second descriptor shows the ring again, so the table never holds an
  // unwritten entry.
  if (ID3D12Resource* guest = GuestBuffer())
    WriteRawView(objects.device, guest, ResourceDesc(guest).Width, at);
  else
    WriteRawView(objects.device, slot.uploadRing.Get(), slot.ringSize, at);
  // The two views above occupy the first places of the slot's range.
  slot.viewCount = 2;
}

void RecordInitialState(DrawContext& context) {
  RendererObjects& objects = RendererState();
  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
  // The sampler heap may be null; it comes second so that a count of 1 simply leaves it out.
  const uint32_t count = heaps[1] != nullptr ? 2 : 1;
  recorder.Append(kOpHeaps, rec::Count{count}, heaps, count * sizeof(heaps[0]));
  recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
  // A freshly reset command list has none of the earlier bindings, so the cache must forget them
  // too, or draws would skip state they need.
  context.cache = CachedDrawState{};
  context.cache.recorder = &recorder;
  context.cache.recorderEpoch = recorder.epoch;
  BindPassSurfaces(context, true);
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
}

}  // namespace

void WaitForGpuIdle() {
  RendererObjects& objects = RendererState();
  // nextFenceValue is the next value to hand out: at 8, the last one to wait for is 7.
  const uint64_t last = RendererGlobalValues().nextFenceValue.load(std::memory_order_acquire) - 1;
  if (objects.frameFence->GetCompletedValue() >= last) return;
  objects.frameFence->SetEventOnCompletion(last, objects.fenceEvent);
  WaitForSingleObject(objects.fenceEvent, INFINITE);
}

// Unlike WaitForGpuIdle, this gives up after ms and uses an event of its own. True means the GPU
// is idle or there was nothing to wait for; false means a timeout or a failed call.
bool WaitForGpuIdleAtExit(uint32_t ms) {
  RendererObjects& objects = RendererState();
  const uint64_t next = RendererGlobalValues().nextFenceValue.load(std::memory_order_acquire);
  // A next value of 0 would wrap to the largest 64-bit value in the subtraction below, which the
  // fence would not reach.
  if (objects.frameFence == nullptr || next == 0) return true;
  const uint64_t last = next - 1;
  if (objects.frameFence->GetCompletedValue() >= last) return true;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return false;
  if (FAILED(objects.frameFence->SetEventOnCompletion(last, event))) {
    CloseHandle(event);
    return false;
  }
  if (WaitForSingleObject(event, ms) != WAIT_OBJECT_0) {
    // The fence still holds the event and may set it later: the handle stays open rather than
    // let its number name another object.
    return false;
  }
  CloseHandle(event);
  return true;
}

void BeginFrame(DrawContext& context) {
  FrameState& state = State();
  if (state.open) return;
  static Switch perf("MOVRA_PERF");
  RendererObjects& objects = RendererState();
  const uint32_t slotIndex = CurrentSlotIndex();
  FrameSlot& slot = FrameSlotAt(slotIndex);

  if (state.begun < kLoggedFrameBegins) {
    LogPrintf("renderer: frame %u begins on slot %u (fence %llu, completed %llu, %zu releases)",
              state.begun, slotIndex, static_cast<unsigned long long>(slot.fenceValue),
              static_cast<unsigned long long>(objects.frameFence->GetCompletedValue()),
              slot.deferredReleases.size());
  }
  // Everything below that frees, reads back or overwrites the slot's memory depends on this wait.
  WaitForSlot(context, slot);
  ReleaseDeferred(slot);
  TakeOutputSizeChange(context);
  TakeAntiAliasingChange(context);
  ApplyFrameGeneration();
  // The write-backs changed guest memory under their images: each gets a new baseline, so
  // the texture side does not take its own write for a change by the game.
  RunSlotWritebacks(slotIndex, RebaselineWrittenImage);
  ReadSlotQueryResults(slotIndex);
  ReadSlotGpuTiming(context, slotIndex);

  // D3D12 allows this only once the GPU has finished the lists recorded from the allocator. The
  // list's own reset below then starts recording into it.
  slot.allocator->Reset();
  slot.pooledUsed = 0;
  MainRecorder().Bind(objects.mainList.Get());
  CurrentRecorder(context).DirectList()->Reset(slot.allocator.Get(), nullptr);

  SetupUpscalerFrame(context);
  GpuPassMarker(context, "frame start %u%u", 0, 0);
  if (perf.on) {
    if (ID3D12QueryHeap* heap = FrameTimestampHeap())
      CurrentRecorder(context).Append(
          kOpEndQuery, rec::Query{heap, D3D12_QUERY_TYPE_TIMESTAMP, 2 * slotIndex});
  }
  // Must come before ringUsed is cleared. The ring then grows before WriteRingViews, because a
  // view fixes both the buffer and its size.
  ReportRingPeak(slotIndex);
  GrowRing(slot);
  slot.ringUsed.store(0, std::memory_order_release);
  // Cached uploads point at ring offsets that this frame will overwrite, so they go together with
  // the used count.
  slot.uploadCache.clear();
  // Before the views, since a mapping that succeeds now decides what the second descriptor shows.
  RetryGuestMapping();
  WriteRingViews(slot);
  RunFrameHousekeeping(slotIndex);
  RecordInitialState(context);

  ++state.begun;
  AdvanceFrameIndex();
  state.open = true;
}

bool FrameOpen() { return State().open; }
void ClearFrameOpen() { State().open = false; }
// Sets only the flag; no slot, list or view is prepared.
void OpenFrameForTest() { State().open = true; }

uint32_t PipelineGeneration() {
  return State().pipelineGeneration.load(std::memory_order_acquire);
}

void SetHistoryReset() { TemporalFrame().historyReset = 1; }

// Reads and clears the request, so several requests made before one call count as a single reset
// and the next call returns false.
bool TakeHistoryReset() {
  TemporalFrameState& temporal = TemporalFrame();
  const bool reset = temporal.historyReset != 0;
  temporal.historyReset = 0;
  return reset;
}

}  // namespace quab2gpu

#include "renderer/submission.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "edram/pass_surfaces.h"
#include "platform/clock.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/draw_path.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/occlusion_queries.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/resource_counts.h"
#include "renderer/writeback.h"

namespace quab2gpu {
namespace {

// Closed lists waiting for the next execution. The lock is held across ExecuteCommandLists, so
// lists reach the queue in the order they were submitted.
struct DeferredBatch {
  std::mutex lock;
  std::vector<ID3D12CommandList*> lists;
};

DeferredBatch& Batch() {
  static DeferredBatch* batch = new DeferredBatch;  // used until the process ends
  return *batch;
}

std::mutex& PoolLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// What the last fence point saw; the drawing thread's.
struct FencePointMemory {
  uint64_t value = 0;
  uint64_t frame = 0;
  uint32_t draws = 0;
};

FencePointMemory& LastFencePoint() {
  static FencePointMemory memory;
  return memory;
}

bool NoDeferLists() {
  static const bool on = EnvironmentSet("MOVRA_NO_DEFER_LISTS");
  return on;
}

uint64_t CompletedFenceValue() {
  ID3D12Fence* fence = RendererState().frameFence.Get();
  return fence != nullptr ? fence->GetCompletedValue() : 0;
}

// The calling thread's event for WaitQueueFence, made on its first wait and closed when the
// thread ends. No drawing context reaches the wait, so the thread keeps the event itself.
struct ThreadWaitEvent {
  HANDLE event = nullptr;
  ~ThreadWaitEvent() {
    if (event != nullptr) CloseHandle(event);
  }
};

HANDLE ThreadEvent() {
  thread_local ThreadWaitEvent holder;
  if (holder.event == nullptr) holder.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return holder.event;
}

}  // namespace

void CreateBufferResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size,
                          D3D12_HEAP_TYPE heapType, D3D12_RESOURCE_STATES initialState) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heapType;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  out.Reset();
  const HRESULT hr = RendererState().device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, initialState, nullptr, IID_PPV_ARGS(&out));
  if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(buffer)", hr);
  CountResourceCreated("buffer");
}

void SubmitLists(uint32_t count, ID3D12CommandList* const* lists) {
  if (NoDeferLists()) {
    ExecuteLists(count, lists);
    return;
  }
  DeferredBatch& batch = Batch();
  std::lock_guard<std::mutex> hold(batch.lock);
  batch.lists.insert(batch.lists.end(), lists, lists + count);
}

void ExecuteLists(uint32_t count, ID3D12CommandList* const* lists) {
  DeferredBatch& batch = Batch();
  std::lock_guard<std::mutex> hold(batch.lock);
  if (count != 0) batch.lists.insert(batch.lists.end(), lists, lists + count);
  if (batch.lists.empty()) return;
  RendererState().queue->ExecuteCommandLists(static_cast<UINT>(batch.lists.size()),
                                             batch.lists.data());
  batch.lists.clear();
}

void SetupDrawList(CommandRecorder& recorder) {
  RendererObjects& objects = RendererState();
  ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
  const uint32_t heapCount = heaps[1] != nullptr ? 2 : 1;
  recorder.Append(kOpHeaps, rec::Count{heapCount}, heaps, heapCount * sizeof(heaps[0]));
  recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
}

ID3D12GraphicsCommandList* AcquirePooledList() {
  std::lock_guard<std::mutex> hold(PoolLock());
  FrameSlot& slot = CurrentFrameSlot();
  if (slot.pooledUsed == slot.pooledLists.size()) {
    ID3D12Device* device = RendererState().device;
    PooledList& pair = slot.pooledLists.emplace_back();
    HRESULT hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                IID_PPV_ARGS(&pair.allocator));
    if (FAILED(hr)) RendererCreationFailed("CreateCommandAllocator(piece)", hr);
    hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, pair.allocator.Get(),
                                   nullptr, IID_PPV_ARGS(&pair.list));
    if (FAILED(hr)) RendererCreationFailed("CreateCommandList(piece)", hr);
  } else {
    PooledList& pair = slot.pooledLists[slot.pooledUsed];
    pair.allocator->Reset();
    pair.list->Reset(pair.allocator.Get(), nullptr);
  }
  return slot.pooledLists[slot.pooledUsed++].list.Get();
}

void SplitCommandList(DrawContext& ctx) {
  // An open occlusion query ends with the list and goes on under a new host index after it.
  EndQueryBeforeSplit(ctx);
  CommandRecorder& recorder = MainRecorder();
  ID3D12GraphicsCommandList* list = recorder.DirectList();
  list->Close();
  ID3D12CommandList* closed[] = {list};
  SubmitLists(1, closed);
  // Binding a new list starts a new epoch, so every thread's cached draw state for the main
  // recorder is out of date and the next draw records it all again.
  recorder.Bind(AcquirePooledList());
  SetupDrawList(recorder);
  BindPassSurfaces(ctx, true);
  ContinueQueryAfterSplit(ctx);
}

void WaitQueueFence(uint64_t value, uint32_t milliseconds) {
  ID3D12Fence* fence = RendererState().frameFence.Get();
  if (fence == nullptr || fence->GetCompletedValue() >= value) return;
  HANDLE event = ThreadEvent();
  const int64_t start = NowNs();
  for (;;) {
    fence->SetEventOnCompletion(value, event);
    uint32_t left = milliseconds;
    if (milliseconds != INFINITE) {
      const int64_t spent = (NowNs() - start) / 1'000'000;
      left = spent >= milliseconds ? 0 : milliseconds - static_cast<uint32_t>(spent);
    }
    const DWORD result = WaitForSingleObject(event, left);
    if (fence->GetCompletedValue() >= value) return;
    // Set by an earlier wait's value, which completed after that wait had given up: wait on.
    if (result == WAIT_OBJECT_0) continue;
    LogPrintf("perf: a fence wait timed out after %lu ms (value %llu, completed %llu)",
              static_cast<unsigned long>(milliseconds), static_cast<unsigned long long>(value),
              static_cast<unsigned long long>(fence->GetCompletedValue()));
    return;
  }
}

uint64_t SignalFence(DrawContext& ctx) {
  static const bool early = EnvironmentSet("MOVRA_EARLY_FENCES") && !TruthfulFences();
  if (!RendererReady()) return 0;
  static const bool noWritebackFences = early && EnvironmentSet("MOVRA_NO_WRITEBACK_FENCES");
  static const bool noFenceWritebacks = EnvironmentSet("MOVRA_NO_FENCE_WRITEBACKS");
  const uint32_t slot = CurrentSlotIndex();
  const bool waiting = WritebacksWaiting(slot);
  if (early && (noWritebackFences || noFenceWritebacks || !waiting)) return 0;
  const bool pending = !noFenceWritebacks && waiting;

  FencePointMemory& last = LastFencePoint();
  const uint64_t frame = FrameCounter();
  const uint32_t draws = FrameDrawCount().load(std::memory_order_acquire);
  if (frame == last.frame && draws == last.draws && !pending) return last.value;
  last.frame = frame;
  last.draws = draws;

  BeginFrame(ctx);
  SplitCommandList(ctx);
  ExecuteLists(0, nullptr);
  RendererObjects& objects = RendererState();
  const uint64_t value = RendererGlobalValues().nextFenceValue.fetch_add(1);
  last.value = value;
  objects.queue->Signal(objects.frameFence.Get(), value);
  if (!noFenceWritebacks) QueueSlotWritebacks(slot, value);
  return value;
}

uint64_t SignalFence() {
  // Fenced writes come between draws, so no occlusion query is open on this context and the
  // main recorder's new epoch tells the drawing thread to record its state again.
  static DrawContext* fencePoints = new DrawContext;
  return SignalFence(*fencePoints);
}

void WaitFence(uint64_t value, void* event) {
  ID3D12Fence* fence = RendererState().frameFence.Get();
  if (fence == nullptr || fence->GetCompletedValue() >= value) return;
  fence->SetEventOnCompletion(value, static_cast<HANDLE>(event));
  WaitForSingleObject(static_cast<HANDLE>(event), 2000);
}

void DrainWritebacks(uint64_t value) {
  const uint64_t completed = CompletedFenceValue();
  if (completed < value && WritebacksDueBy(value)) {
    // The wait ran out: only what the GPU has finished may be copied; BeginFrame runs the rest
    // once the slot's fence has passed.
    static LogBudget shortDrains;
    if (shortDrains.Take(4))
      LogPrintf("renderer: fence %llu not reached (completed %llu); its write-backs wait for "
                "their frame slot",
                static_cast<unsigned long long>(value), static_cast<unsigned long long>(completed));
  }
  if (completed < value) value = completed;
  RunQueuedWritebacks(value);
}

}  // namespace quab2gpu

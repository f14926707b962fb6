// The command recorder: a byte stream of command-list operations in front of one
// ID3D12GraphicsCommandList. A drawing thread appends small fixed-form records; filled 64 KiB
// buffers go to the "command list replay" thread, which issues them to the list in stream order.
// In immediate mode every record is issued at once on the appending thread instead.
//
// A record is {u32 op, u32 size, argument block, payload, filler}: size is the length of the
// argument block plus the payload rounded up to 8, and the next record starts 8 + size bytes
// after this one. The argument blocks are the structures of namespace rec below; a payload
// follows its argument block directly, with no alignment of its own.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CachedDrawState;
struct DrawContext;

// Op numbers: the same at every recording site.
enum RecorderOp : uint32_t {
  kOpBarrier = 0,          // ResourceBarrier: rec::Count + count D3D12_RESOURCE_BARRIER
  kOpCopy = 1,             // CopyTextureRegion: rec::Copy
  kOpRootSignature = 2,    // SetGraphicsRootSignature: rec::RootSignature
  kOpTable = 3,            // SetGraphicsRootDescriptorTable: rec::Table
  kOpCbv = 4,              // SetGraphicsRootConstantBufferView: rec::Cbv
  kOpRoot32 = 5,           // SetGraphicsRoot32BitConstants: rec::Root32 + count u32
  kOpTargets = 6,          // OMSetRenderTargets: rec::Targets
  kOpPipeline = 7,         // SetPipelineState: rec::Pipeline
  kOpViewport = 8,         // RSSetViewports: rec::Count + count D3D12_VIEWPORT
  kOpScissor = 9,          // RSSetScissorRects: rec::Count + count D3D12_RECT
  kOpStencilRef = 10,      // OMSetStencilRef: rec::Value
  kOpBlendFactor = 11,     // OMSetBlendFactor: rec::BlendFactor
  kOpTopology = 12,        // IASetPrimitiveTopology: rec::Value
  kOpHeaps = 13,           // SetDescriptorHeaps: rec::Count + count heap pointers
  kOpDraw = 14,            // DrawInstanced: rec::Draw
  kOpEndQuery = 15,        // EndQuery: rec::Query
  kOpResolveQuery = 16,    // ResolveQueryData: rec::ResolveQuery
  kOpClearRtv = 17,        // ClearRenderTargetView: rec::ClearRtv + rectCount D3D12_RECT
  kOpClearDsv = 18,        // ClearDepthStencilView: rec::ClearDsv + rectCount D3D12_RECT
  kOpCreateRtv = 19,       // device CreateRenderTargetView: rec::CreateRtv
  kOpCreateDsv = 20,       // device CreateDepthStencilView: rec::CreateDsv
  kOpDrawIndexed = 21,     // DrawIndexedInstanced: rec::DrawIndexed
  kOpIndexBuffer = 22,     // IASetIndexBuffer: rec::IndexBuffer
  kOpCopyBuffer = 23,      // CopyBufferRegion: rec::CopyBuffer
  kOpCsRootSignature = 24, // SetComputeRootSignature: rec::RootSignature
  kOpCsTable = 25,         // SetComputeRootDescriptorTable: rec::Table
  kOpCsRoot32 = 26,        // SetComputeRoot32BitConstants: rec::Root32 + count u32
  kOpDispatch = 27,        // Dispatch: rec::Dispatch
  kOpBeginQuery = 28,      // BeginQuery: rec::Query
  kOpCall = 29,            // a function on the replaying thread, with an optional list switch
};
constexpr uint32_t kRecorderOpCount = 30;

// An open buffer goes to the replay thread once it holds this many bytes; buffers are reserved
// with 4 KiB more, so the append that crosses the mark does not grow them.
constexpr size_t kRecorderFlushBytes = 65536;
constexpr size_t kRecorderBufferReserve = 0x11000;
// Records up to this length (header included) are written with streaming stores; how far ahead
// of a longer record the appending thread claims the buffer's lines.
constexpr size_t kRecorderStreamBytes = 128;
constexpr size_t kRecorderPrefetchBytes = 1024;
// The line size the recorder keeps the two threads' fields apart by.
constexpr size_t kCacheLineBytes = 64;

// The argument blocks of the ops, in the order of their fields. Handles and addresses are u64.
namespace rec {

struct Count {  // ops 0, 8, 9, 13
  uint32_t count;
};
struct Copy {  // op 1; hasBox 0 copies the whole source
  D3D12_TEXTURE_COPY_LOCATION dst;
  D3D12_TEXTURE_COPY_LOCATION src;
  uint32_t dstX, dstY, dstZ;
  uint32_t hasBox;
  D3D12_BOX box;
};
struct RootSignature {  // ops 2, 24
  ID3D12RootSignature* rootSignature;
};
struct Table {  // ops 3, 25
  uint32_t index;
  uint64_t handle;
};
struct Cbv {  // op 4
  uint32_t index;
  uint64_t address;
};
struct Root32 {  // ops 5, 26
  uint32_t index;
  uint32_t count;
  uint32_t destOffset;
};
struct Targets {  // op 6
  uint32_t count;  // 0-3
  uint32_t singleRange;
  uint32_t hasDepthStencil;
  uint64_t targets[3];
  uint64_t depthStencil;
};
struct Pipeline {  // op 7
  ID3D12PipelineState* pipeline;
};
struct Value {  // ops 10, 12
  uint32_t value;
};
struct BlendFactor {  // op 11
  float factor[4];
};
struct Draw {  // op 14
  uint32_t vertices, instances, startVertex, startInstance;
};
struct Query {  // ops 15, 28
  ID3D12QueryHeap* heap;
  uint32_t type;
  uint32_t index;
};
struct ResolveQuery {  // op 16
  ID3D12QueryHeap* heap;
  uint32_t type;
  uint32_t start;
  uint32_t count;
  ID3D12Resource* destination;
  uint64_t offset;
};
struct ClearRtv {  // op 17
  uint64_t handle;
  float color[4];
  uint32_t rectCount;
};
struct ClearDsv {  // op 18
  uint64_t handle;
  uint32_t flags;
  float depth;
  uint8_t stencil;
  uint32_t rectCount;
};
struct CreateRtv {  // op 19: no view description
  ID3D12Device* device;
  ID3D12Resource* resource;
  uint64_t handle;
};
struct CreateDsv {  // op 20
  ID3D12Device* device;
  ID3D12Resource* resource;
  D3D12_DEPTH_STENCIL_VIEW_DESC desc;
  uint64_t handle;
};
struct DrawIndexed {  // op 21
  uint32_t indices, instances, startIndex;
  int32_t baseVertex;
  uint32_t startInstance;
};
struct IndexBuffer {  // op 22
  uint64_t address;
  uint32_t size;
  uint32_t format;
};
struct CopyBuffer {  // op 23
  ID3D12Resource* destination;
  uint64_t destinationOffset;
  ID3D12Resource* source;
  uint64_t sourceOffset;
  uint64_t bytes;
};
struct Dispatch {  // op 27
  uint32_t x, y, z;
};
// Op 29: the function gets (the list in use when newList is non-null, else null; argument);
// then a non-null newList becomes the list of the rest of the stream.
using CallFunction = void (*)(ID3D12GraphicsCommandList* list, uint64_t argument);
struct Call {
  ID3D12GraphicsCommandList* newList;
  CallFunction function;
  uint64_t argument;
};

static_assert(sizeof(Copy) == 136);
static_assert(sizeof(DrawIndexed) == 20);

}  // namespace rec

// A growable byte buffer that never initialises what it grows into and keeps its storage when
// emptied.
struct RecordBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;

  // At least `bytes` of capacity, keeping the contents.
  void Reserve(size_t bytes);
  // Makes room for `bytes` more and returns where they start; a buffer's first storage is
  // already of the reserve size.
  uint8_t* Grow(size_t bytes) {
    if (size + bytes > capacity) {
      size_t grown = 2 * capacity > kRecorderBufferReserve ? 2 * capacity : kRecorderBufferReserve;
      Reserve(size + bytes > grown ? size + bytes : grown);
    }
    uint8_t* at = data.get() + size;
    size += bytes;
    return at;
  }
};

// A buffer on its way between the appending thread and the replay thread: queued, recycled or
// spare; one list at a time holds it through `next`.
struct QueuedBuffer {
  RecordBuffer buffer;
  QueuedBuffer* next = nullptr;
};

// Any thread. Per-op counts of appended records are kept: MOVRA_PERF was set when the plug-in
// loaded.
bool RecorderOpCountsOn();

struct CommandRecorder {
  ID3D12GraphicsCommandList* commandList = nullptr;  // not owned
  // Record side: the graphics root signature and the pipeline last recorded here; null after
  // Bind, DirectList and a list switch.
  ID3D12RootSignature* lastRootSignature = nullptr;
  ID3D12PipelineState* lastPipeline = nullptr;
  // Binding epoch: changes whenever bindings made earlier may no longer hold. 0 for the main
  // recorder, 1 for piece recorders.
  uint64_t epoch = 0;
  // A recorder is immediate until Init starts its replay thread, so one without a thread never
  // queues a buffer that nobody replays.
  bool immediate = true;
  // The per-op counts of MOVRA_PERF, as read when the plug-in loaded.
  const bool countOps = RecorderOpCountsOn();
  RecordBuffer openBuffer;  // whole records only

  // The hand-off takes no lock. Each side sleeps on a word the other writes (WaitWhileEqual),
  // after saying so in its flag; the other side wakes it only when the flag is set, so a run of
  // flushes that the replay thread keeps up with makes no system call on either side.
  //
  // The words both threads touch share a cache line of their own, apart from the fields the
  // appending thread writes at every record and from the replay thread's own: a hand-off moves
  // that one line, and neither thread's per-record work ever pulls a line from the other.
  //
  // The newest queued buffer's address, 0 when none: the appending thread pushes, the replay
  // thread takes the whole chain (newest first) and replays it oldest first; the replay thread
  // sleeps on this word while it is 0.
  alignas(kCacheLineBytes) std::atomic<uint64_t> replayQueue{0};
  // Replayed buffers, emptied with their storage kept, the most recently replayed first: the
  // replay thread pushes, the appending thread takes them all at once.
  std::atomic<QueuedBuffer*> recycled{nullptr};
  // Buffers the replay thread has issued and recycled; a drain sleeps on it until it reaches
  // `flushed`.
  std::atomic<uint64_t> replayed{0};
  std::atomic<bool> replayThreadSleeps{false};  // the replay thread waits on replayQueue
  std::atomic<bool> drainSleeps{false};         // a drain waits on replayed
  // Appending thread only, on a line of its own.
  alignas(kCacheLineBytes) QueuedBuffer* spare = nullptr;  // recycled buffers taken, not yet reused
  uint64_t flushed = 0;  // buffers handed to the replay thread
  bool replayThreadStarted = false;
  // Whichever thread replays (the replay thread, or a drain that found it caught up): aligned
  // copies of payload arrays, which follow their argument blocks unaligned.
  alignas(kCacheLineBytes) std::vector<uint64_t> replayScratch;

  CommandRecorder() = default;
  CommandRecorder(const CommandRecorder&) = delete;
  CommandRecorder& operator=(const CommandRecorder&) = delete;
  // Frees the buffers of a recorder whose replay thread never started (one that has a thread
  // is never destroyed).
  ~CommandRecorder();

  // Set-up thread. Binds the recorder to the list; immediate, or with MOVRA_NO_RECORD_THREAD
  // set, every record is issued on the appending thread; otherwise starts the detached replay
  // thread, which uses the recorder until the process ends (so it must never be destroyed).
  static void Init(CommandRecorder* recorder, ID3D12GraphicsCommandList* list, bool immediate);

  // Appending thread. One record; allocation-free once the buffers have been recycled.
  void Append(uint32_t op, const void* args, size_t argSize, const void* payload = nullptr,
              size_t payloadSize = 0);
  // The argument block as a structure of namespace rec (never a pointer to one).
  template <typename Args>
    requires(!std::is_pointer_v<Args>)
  void Append(uint32_t op, const Args& args, const void* payload = nullptr,
              size_t payloadSize = 0) {
    AppendRecord(op, &args, sizeof(Args), payload, payloadSize);
  }

  // Appending thread. Hands the open buffer to the replay thread, waking it only when it sleeps;
  // nothing for an empty buffer.
  void Flush();

  // Replay thread, or the appending thread in immediate mode and in a drain that finds the
  // replay thread caught up: issues the records of a buffer in order onto commandList. Records
  // of an unknown op are skipped by their size.
  void Replay(const uint8_t* buffer, size_t size);

  // Appending thread. Waits until every record appended so far has been issued (those the
  // replay thread has not been handed yet are issued here when it has caught up), forgets the
  // cached bindings (new epoch) and returns the list for direct calls; records appended
  // afterwards are issued after those calls.
  ID3D12GraphicsCommandList* DirectList();

  // Appending thread. The drain of DirectList, then records go to newList.
  void Bind(ID3D12GraphicsCommandList* newList);

  // Appending thread. Typed records. The hooks see the address of the code that called these.
  void SetGraphicsRootSignature(ID3D12RootSignature* rootSignature);
  void ResourceBarrier(uint32_t count, const D3D12_RESOURCE_BARRIER* barriers);
  // One transition of all subresources, on the calling thread's recorder.
  static void Barrier(DrawContext& ctx, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                      D3D12_RESOURCE_STATES after);
  // At most three render targets are kept; depthStencil may be null.
  void OMSetRenderTargets(uint32_t count, const D3D12_CPU_DESCRIPTOR_HANDLE* handles,
                          bool singleRange, const D3D12_CPU_DESCRIPTOR_HANDLE* depthStencil);
  void DrawInstanced(uint32_t vertices, uint32_t instances, uint32_t startVertex,
                     uint32_t startInstance);

  // The replay thread's body.
  static void ReplayThread(CommandRecorder* recorder);

  // Any thread while no replay runs (tests): the newest queued buffer, null when none.
  QueuedBuffer* NewestQueued() const {
    return reinterpret_cast<QueuedBuffer*>(replayQueue.load(std::memory_order_acquire));
  }

 private:
  // The common case inline, where the argument block's size is known at the call: a record that
  // fits the open buffer, neither counted nor immediate nor a view; everything else goes through
  // AppendSlow, which does the same steps one by one.
  __attribute__((always_inline)) void AppendRecord(uint32_t op, const void* args, size_t argSize,
                                                   const void* payload, size_t payloadSize) {
    const size_t size = (argSize + payloadSize + 7) & ~size_t{7};
    const size_t at = openBuffer.size;
    if (immediate || countOps || op == kOpCreateRtv || op == kOpCreateDsv ||
        at + 8 + size > openBuffer.capacity) [[unlikely]] {
      AppendSlow(op, args, argSize, payload, payloadSize);
      return;
    }
    uint8_t* record = openBuffer.data.get() + at;
    const uint64_t header = uint64_t{op} | uint64_t{size} << 32;  // op, then size
    if (8 + size <= kRecorderStreamBytes) {
      // The buffer was last read on the replay thread's core. Ordinary stores would claim each
      // of its lines back from there, a round trip between cores a line; streaming stores send
      // the record's words to memory without taking the lines. The record is put together in
      // whole words first (the filler zeroed), as the streaming store writes words. This thread
      // reads its own words back at once; the replay thread gets them after Flush's fence.
      uint64_t words[kRecorderStreamBytes / 8];
      words[size / 8] = 0;
      words[0] = header;
      std::memcpy(reinterpret_cast<uint8_t*>(words) + 8, args, argSize);
      if (payloadSize != 0)
        std::memcpy(reinterpret_cast<uint8_t*>(words) + 8 + argSize, payload, payloadSize);
      long long* to = reinterpret_cast<long long*>(record);
#pragma GCC unroll 16
      for (size_t i = 0; i <= size / 8; ++i)
        __builtin_ia32_movnti64(to + i, static_cast<long long>(words[i]));
    } else {
      // A long record: claim the lines a little ahead, so their ownership moves back while the
      // words before them are written.
      asm volatile("prefetchw %0" : : "m"(record[kRecorderPrefetchBytes]));
      std::memcpy(record, &header, 8);
      // The filler lies inside the record's last word: zero it first, the copies overwrite the
      // rest.
      const uint64_t zero = 0;
      std::memcpy(record + size, &zero, 8);
      std::memcpy(record + 8, args, argSize);
      if (payloadSize != 0) std::memcpy(record + 8 + argSize, payload, payloadSize);
    }
    openBuffer.size = at + 8 + size;
    if (openBuffer.size >= kRecorderFlushBytes) Flush();
  }
  void AppendSlow(uint32_t op, const void* args, size_t argSize, const void* payload,
                  size_t payloadSize);
  // Appending thread: a recycled buffer to queue the open one in, or null.
  QueuedBuffer* TakeSpare();
  // Replay thread: returns once replayQueue may hold a buffer.
  void AwaitFlush();
  void Drain();
};

// A drawing thread's recording target: the recorder its commands go to and the pass surfaces
// bound on it. The current shaders stay in each thread's DrawContext, because the threads that
// share the main recording state take shader loads at the same time.
struct RecordingState {
  CommandRecorder* recorder = nullptr;
  uint32_t colourKey = 0xFFFFFFFFu;  // surface key of the bound colour surface, -1 for none
  uint32_t depthKey = 0xFFFFFFFFu;
  uint64_t colourView = 0;  // render-target view of the bound colour surface
  uint64_t depthView = 0;   // depth-stencil view of the bound depth surface
  Microsoft::WRL::ComPtr<ID3D12Resource> colourResource;
  Microsoft::WRL::ComPtr<ID3D12Resource> depthResource;
  // State of the bound colour resource as this list left it (D3D12_RESOURCE_STATES); handed
  // back to the surface's entry when the list binds another surface.
  uint32_t colourState = 0x4;  // RENDER_TARGET
  // A draw piece's list: its colourState starts as RENDER_TARGET and is never handed back.
  bool keepSurfaceState = false;
  bool inPiece = false;   // belongs to a piece being recorded
  int32_t drawCount = 0;  // draws recorded while inPiece
};

// Any thread. The process's main recorder (made empty here, bound by InitRenderer) and the main
// recording state that names it; both live until the process ends.
CommandRecorder& MainRecorder();
RecordingState& MainRecordingState();

// Drawing thread. The thread's recording state: its DrawContext's own, or the main one.
RecordingState& CurrentRecordingState(DrawContext& ctx);
inline CommandRecorder& CurrentRecorder(DrawContext& ctx) {
  return *CurrentRecordingState(ctx).recorder;
}
// Drawing thread. The thread's cached draw state, reset first when it was recorded on another
// recorder or in another binding epoch of its recorder.
CachedDrawState& CurrentDrawCache(DrawContext& ctx);

// Trace hooks, null unless installed; called by the typed operations before they append.
// `site` is the address of the code that called the typed operation.
using BarrierHook = void (*)(const void* site, uint32_t count,
                             const D3D12_RESOURCE_BARRIER* barriers);
using DrawHook = void (*)(ID3D12RootSignature* rootSignature, ID3D12PipelineState* pipeline,
                          const void* site);
// Set-up thread (InitRenderer, the performance report); null uninstalls.
void InstallBarrierHook(BarrierHook hook);
void InstallDrawHook(DrawHook hook);
// Any thread: the installed hooks, for recording sites outside this file (EmitDraw).
BarrierHook CurrentBarrierHook();
DrawHook CurrentDrawHook();

// The barrier hook of the barrier-site report: counts each barrier under {after, before,
// call-site offset in the plug-in module}. Any thread.
void TraceBarrierSites(const void* site, uint32_t count, const D3D12_RESOURCE_BARRIER* barriers);

struct BarrierSiteCount {
  uint32_t after = 0;   // StateAfter of a transition, else 0
  uint32_t before = 0;  // StateBefore of a transition, else the barrier type | 0xFFFF0000
  uint64_t siteOffset = 0;
  uint64_t count = 0;
};
// Report thread. The `limit` largest counts, largest first, and empties the map.
std::vector<BarrierSiteCount> TakeBarrierSites(size_t limit);
// The offset TraceBarrierSites files a call site under.
uint64_t BarrierSiteOffset(const void* site);

// The op's word in the performance report; null for op 29 and unknown ops.
const char* RecorderOpName(uint32_t op);
struct RecorderOpCounts {
  uint64_t ops[kRecorderOpCount] = {};
  uint64_t barriers = 0;  // barriers in op-0 records
};
// Report thread. The counts since the last call, which restarts them from zero.
RecorderOpCounts TakeRecorderOpCounts();

}  // namespace quab2gpu

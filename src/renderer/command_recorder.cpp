/*
 * Stores command-list calls as records in a byte buffer and issues them later, in the same order,
 * on a replay thread. Appending fills openBuffer; Flush pushes it onto a lock-free queue;
 * ReplayThread takes the whole queue, runs each buffer through Replay and returns the emptied
 * nodes through recycled. Drain brings the list up to date with the records, after which the
 * caller may use the list directly. In immediate mode AppendSlow replays on the calling thread
 * instead. The remaining functions choose a draw context's recorder and gather counts of records
 * and barriers.
 */
#include "renderer/command_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>

#include "command_processor/draw_context.h"
#include "common/environment.h"
#include "common/log.h"
#include "d3d12/d3d12_transition.h"
#include "platform/address_wait.h"
#include "platform/clock.h"
#include "platform/thread_name.h"

namespace quab2gpu {

namespace {

// Read once when the plug-in loads.
const bool gOpCountsOn = EnvironmentSet("MOVRA_PERF");

// How long a drain looks at the replayed count before it sleeps.
constexpr int64_t kDrainSpinNs = 50'000;

// Relaxed counters are enough, since no other data depends on them. One barrier record adds 1 to
// its entry in ops and its number of barriers to barriers.
struct OpCounters {
  std::atomic<uint64_t> ops[kRecorderOpCount] = {};
  std::atomic<uint64_t> barriers{0};
};
OpCounters& Counters() {
  static OpCounters counters;
  return counters;
}

// Null means no hook. Both are loaded with acquire at each use, so a hook can be installed while
// other threads record.
std::atomic<BarrierHook> gBarrierHook{nullptr};
std::atomic<DrawHook> gDrawHook{nullptr};

// The variable is read at the first call and the answer kept, so a later change to the environment
// has no effect.
bool NoViewSubmit() {
  static const bool set = EnvironmentSet("MOVRA_NO_VIEW_SUBMIT");
  return set;
}

// Indexed by op, so the order must follow the op values. The last op has no name, and
// RecorderOpName returns null for it as it does for an op out of range.
constexpr const char* kOpNames[kRecorderOpCount] = {
    "barrier",     "copy",        "rootsig",    "table",      "cbv",          "root32",
    "targets",     "pipeline",    "viewport",   "scissor",    "stencilref",   "blendfactor",
    "topology",    "heaps",       "draw",       "endquery",   "resolvequery", "clearrtv",
    "cleardsv",    "creatertv",   "createdsv",  "drawindexed", "indexbuffer", "copybuffer",
    "csrootsig",   "cstable",     "csroot32",   "dispatch",   "beginquery",   nullptr,
};

// Copies the block out of the byte stream, which makes no demand on its alignment. Args must be a
// plain type that survives a byte copy, and must be the type the record was appended with.
template <typename Args>
Args ReadArgs(const uint8_t* at) {
  Args args;
  std::memcpy(&args, at, sizeof(Args));
  return args;
}

// Payloads follow their argument block unaligned; pointers inside them are copied out first.
template <typename T>
const T* AlignedCopy(std::vector<uint64_t>& scratch, const uint8_t* at, uint32_t count) {
  static_assert(alignof(T) <= alignof(uint64_t));
  // Rounds up to whole 8-byte words: 20 bytes need (20 + 7) / 8 = 3 words. The scratch grows and
  // does not shrink, and the returned pointer holds until the next call with the same scratch.
  size_t words = (size_t{count} * sizeof(T) + 7) / 8;
  if (scratch.size() < words) scratch.resize(words);
  std::memcpy(scratch.data(), at, size_t{count} * sizeof(T));
  return reinterpret_cast<const T*>(scratch.data());
}

// The member order sets the map's order, by state after, state before and then site, which also
// decides between equal counts in TakeBarrierSites.
struct BarrierSiteKey {
  uint32_t after;
  uint32_t before;
  uint64_t site;
  bool operator<(const BarrierSiteKey& other) const {
    return std::tie(after, before, site) < std::tie(other.after, other.before, other.site);
  }
};
struct BarrierSites {
  std::mutex lock;
  std::map<BarrierSiteKey, uint64_t> counts;
};
BarrierSites& Sites() {
  static BarrierSites* sites = new BarrierSites;  // piece threads may still count at exit
  return *sites;
}

}  // namespace

// Grows to exactly the size asked for and keeps the first size bytes. Pointers into the old block
// are invalid afterwards.
void RecordBuffer::Reserve(size_t bytes) {
  if (bytes <= capacity) return;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[bytes]);
  if (size != 0) std::memcpy(grown.get(), data.get(), size);
  data = std::move(grown);
  capacity = bytes;
}

void CommandRecorder::Init(CommandRecorder* recorder, ID3D12GraphicsCommandList* list,
                           bool immediateMode) {
  // Set before the thread starts, so the new thread sees the list.
  recorder->commandList = list;
  if (immediateMode || EnvironmentSet("MOVRA_NO_RECORD_THREAD")) {
    recorder->immediate = true;
    return;
  }
  // Init may be called again on the same recorder; the flag keeps a second replay thread from
  // taking buffers from the same queue.
  if (!recorder->replayThreadStarted) {
    try {
      // The thread loops for ever on this object, so a recorder that has started one must live as
      // long as the process.
      std::thread(&CommandRecorder::ReplayThread, recorder).detach();
    } catch (const std::system_error& error) {
      LogPrintf("renderer: command list replay thread not started (%s); recording immediately",
                error.what());
      recorder->immediate = true;
      return;
    }
    recorder->replayThreadStarted = true;
  }
  recorder->immediate = false;
}

CommandRecorder::~CommandRecorder() {
  auto release = [](QueuedBuffer* node) {
    while (node != nullptr) {
      // next is read before the node is deleted, as it lies inside the node.
      QueuedBuffer* next = node->next;
      delete node;
      node = next;
    }
  };
  release(NewestQueued());
  release(recycled.load(std::memory_order_acquire));
  release(spare);
}

void CommandRecorder::Append(uint32_t op, const void* args, size_t argSize, const void* payload,
                             size_t payloadSize) {
  AppendRecord(op, args, argSize, payload, payloadSize);
}

void CommandRecorder::AppendSlow(uint32_t op, const void* args, size_t argSize,
                                 const void* payload, size_t payloadSize) {
  // The op is tested against the array's size, so an unknown op is still recorded but not counted.
  if (countOps && op < kRecorderOpCount) {
    OpCounters& counters = Counters();
    counters.ops[op].fetch_add(1, std::memory_order_relaxed);
    // A barrier record's argument block begins with its 32-bit count, which is copied out because
    // args has no type here.
    if (op == kOpBarrier && argSize >= sizeof(uint32_t)) {
      uint32_t count;
      std::memcpy(&count, args, sizeof(count));
      counters.barriers.fetch_add(count, std::memory_order_relaxed);
    }
  }
  size_t used = argSize + payloadSize;
  // The stored size is that of arguments and payload, rounded up to 8 and without the 8-byte
  // header. One barrier has 4 + 32 = 36 bytes, so size is 40 and the record takes 48 in the
  // buffer.
  uint32_t size = static_cast<uint32_t>((used + 7) & ~size_t{7});
  uint8_t* record = openBuffer.Grow(8 + size_t{size});
  std::memcpy(record, &op, 4);
  std::memcpy(record + 4, &size, 4);
  if (argSize != 0) std::memcpy(record + 8, args, argSize);
  if (payloadSize != 0) std::memcpy(record + 8 + argSize, payload, payloadSize);
  // Clears the padding, so the rounded-up tail holds no leftovers from the buffer's earlier use.
  std::memset(record + 8 + used, 0, size - used);

  // The buffer holds just this record, which is issued on the calling thread before the append
  // returns.
  if (immediate) {
    Replay(openBuffer.data.get(), openBuffer.size);
    openBuffer.size = 0;
    return;
  }
  // A view must exist before anything later in the stream uses it.
  if ((op == kOpCreateRtv || op == kOpCreateDsv) && !NoViewSubmit()) {
    Flush();
    return;
  }
  // Tested after the whole record is written, so a record is not split between two buffers; a
  // buffer may therefore exceed the limit by part of its last record.
  if (openBuffer.size >= kRecorderFlushBytes) Flush();
}

QueuedBuffer* CommandRecorder::TakeSpare() {
  // The relaxed look avoids an exchange when nothing has come back. The replay thread can only add
  // nodes here and this thread alone takes them, so after a non-null look the exchange also yields
  // a node, and the walk to the last one may start without a test.
  if (recycled.load(std::memory_order_relaxed) != nullptr) {
    // The ones just taken were replayed last, so they go before the older spares.
    QueuedBuffer* taken = recycled.exchange(nullptr, std::memory_order_acquire);
    QueuedBuffer* last = taken;
    while (last->next != nullptr) last = last->next;
    last->next = spare;
    spare = taken;
  }
  QueuedBuffer* node = spare;
  if (node != nullptr) spare = node->next;
  return node;
}

void CommandRecorder::Flush() {
  if (openBuffer.size == 0) return;
  // The records' streaming stores are ordered before the push that hands their buffer over.
  __builtin_ia32_sfence();
  QueuedBuffer* node = TakeSpare();
  if (node == nullptr) node = new QueuedBuffer;
  // The swap gives the recorder the node's old, emptied buffer. Its memory is kept across reuse,
  // so Reserve below allocates for a new node and is normally a no-op for a recycled one.
  std::swap(node->buffer, openBuffer);
  openBuffer.size = 0;
  openBuffer.Reserve(kRecorderBufferReserve);
  uint64_t newest = replayQueue.load(std::memory_order_relaxed);
  do {
    // Set again on each try: a failed exchange reloads newest, which becomes 0 when the replay
    // thread has just taken the queue.
    node->next = reinterpret_cast<QueuedBuffer*>(newest);
  } while (!replayQueue.compare_exchange_weak(newest, reinterpret_cast<uint64_t>(node),
                                              std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
  // Counts the buffers handed over; Drain compares it with replayed to learn whether the replay
  // thread has caught up.
  ++flushed;
  // The push above and the replay thread's flag form a pair with its store of the flag and
  // its look at the queue: one of the two sides sees the other's write, so no wake is lost.
  if (replayThreadSleeps.load(std::memory_order_seq_cst)) WakeOneWaiter(replayQueue);
}

// Sleeps until the queue is no longer empty. The loop looks at the queue again after each return
// from the wait, so a wake-up without a new buffer does no harm.
void CommandRecorder::AwaitFlush() {
  // No look at the queue before sleeping: on a busy machine a spinning replay thread takes the
  // core the appending thread needs, and a look measured no cheaper hand-offs.
  replayThreadSleeps.store(true, std::memory_order_seq_cst);
  while (replayQueue.load(std::memory_order_seq_cst) == 0) WaitWhileEqual(replayQueue, 0);
  // Relaxed is enough here: a Flush that still reads true merely makes a wake-up call nobody
  // needs.
  replayThreadSleeps.store(false, std::memory_order_relaxed);
}

void CommandRecorder::ReplayThread(CommandRecorder* recorder) {
  NameThisThread(L"command list replay");
  // A local copy of the count, which this thread alone advances, so the shared one never has to be
  // read back.
  uint64_t replayed = 0;
  for (;;) {
    // Takes every queued buffer in one step and leaves the queue empty. The acquire pairs with the
    // push in Flush and makes the records' bytes visible here.
    const uint64_t newest = recorder->replayQueue.exchange(0, std::memory_order_acquire);
    if (newest == 0) {
      recorder->AwaitFlush();
      continue;
    }
    // The chain runs newest first; stream order is oldest first.
    QueuedBuffer* oldest = nullptr;
    // Turns the chain round: pushes of A, B and C arrive as C, B, A and leave this loop as A, B,
    // C.
    for (QueuedBuffer* node = reinterpret_cast<QueuedBuffer*>(newest); node != nullptr;) {
      QueuedBuffer* next = node->next;
      node->next = oldest;
      oldest = node;
      node = next;
    }
    while (oldest != nullptr) {
      QueuedBuffer* node = oldest;
      // The link is read before the node goes to recycled, because from then on the appending
      // thread may reuse the node and overwrite it.
      oldest = node->next;
      recorder->Replay(node->buffer.data.get(), node->buffer.size);
      // Emptied before it is handed back, since Flush swaps this buffer in as the next open one.
      node->buffer.size = 0;
      QueuedBuffer* top = recorder->recycled.load(std::memory_order_relaxed);
      do {
        // The release publishes the emptied buffer and the link to the acquire in TakeSpare.
        node->next = top;
      } while (!recorder->recycled.compare_exchange_weak(top, node, std::memory_order_release,
                                                         std::memory_order_relaxed));
      // Recycled before it counts as replayed, so a drain that returns finds it for reuse.
      recorder->replayed.store(++replayed, std::memory_order_seq_cst);
      if (recorder->drainSleeps.load(std::memory_order_seq_cst))
        WakeAllWaiters(recorder->replayed);
    }
  }
}

void CommandRecorder::Drain() {
  // In immediate mode each record was issued as it was appended, so nothing can be pending.
  if (immediate) return;
  // Caught up, the replay thread has issued every buffer handed to it and touches the list
  // again only after the next flush (the count's acquire orders its calls before ours): what was
  // appended since is issued here, without the hand-off's two wake-ups.
  if (replayed.load(std::memory_order_acquire) == flushed) {
    if (openBuffer.size != 0) {
      Replay(openBuffer.data.get(), openBuffer.size);
      openBuffer.size = 0;
    }
    return;
  }
  Flush();
  // This thread is the one that flushes, so the target cannot move while it waits.
  const uint64_t target = flushed;
  if (replayed.load(std::memory_order_acquire) == target) return;
  // The replay thread usually needs only a wake-up and the last buffer's replay: a short look
  // at the count spares this thread a second wake-up of its own.
  const int64_t spinEnd = NowNs() + kDrainSpinNs;
  for (uint32_t i = 1;; ++i) {
    if (replayed.load(std::memory_order_acquire) == target) return;
    __builtin_ia32_pause();
    // The clock is read every 64 turns only, which keeps most turns down to one load and a pause.
    if (i % 64 == 0 && NowNs() >= spinEnd) break;
  }
  // The flag is stored before the count is read, while the replay thread stores the count before
  // it reads the flag. With both sides sequentially consistent, one of them sees the other's write
  // and the last wake-up is not missed.
  drainSleeps.store(true, std::memory_order_seq_cst);
  for (;;) {
    const uint64_t seen = replayed.load(std::memory_order_seq_cst);
    if (seen == target) break;
    // A wake-up comes after each buffer, not just the last: with target 7 and 5 seen, the loop may
    // wake at 6 and sleep again.
    WaitWhileEqual(replayed, seen);
  }
  drainSleeps.store(false, std::memory_order_relaxed);
}

// Use the returned list before appending again: with a replay thread, a direct call made after a
// new append would overtake that record. The caller may change root signature and pipeline
// unnoticed, so both are forgotten, and the new epoch tells draw caches that what they remember
// may no longer hold.
ID3D12GraphicsCommandList* CommandRecorder::DirectList() {
  Drain();
  lastRootSignature = nullptr;
  lastPipeline = nullptr;
  ++epoch;
  return commandList;
}

void CommandRecorder::Bind(ID3D12GraphicsCommandList* newList) {
  // Records appended so far belong to the old list and must be issued to it before the pointer
  // changes.
  Drain();
  commandList = newList;
  lastRootSignature = nullptr;
  lastPipeline = nullptr;
  ++epoch;
}

// Walks the records from header to header and makes the matching call for each. It runs on the
// replay thread, or on the appending thread in immediate mode and in a Drain that finds the replay
// thread caught up; these never overlap, which is why replayScratch and commandList need no lock.
void CommandRecorder::Replay(const uint8_t* buffer, size_t size) {
  // Read once a buffer: the appending thread writes the fields beside it at every record, and a
  // read a record would pull their line over to this thread each time.
  ID3D12GraphicsCommandList* list = commandList;
  size_t at = 0;
  while (at + 8 <= size) {
    uint32_t op;
    uint32_t recordSize;
    std::memcpy(&op, buffer + at, 4);
    std::memcpy(&recordSize, buffer + at + 4, 4);
    const uint8_t* args = buffer + at + 8;
    // Moved on before the switch, so an op without a case is skipped whole. A record with size 40
    // at offset 0 puts the next header at 48.
    at += 8 + size_t{recordSize};
    if (at > size) break;  // records are whole; a cut one is never issued
    switch (op) {
      case kOpBarrier: {
        auto a = ReadArgs<rec::Count>(args);
        list->ResourceBarrier(a.count, AlignedCopy<D3D12_RESOURCE_BARRIER>(
                                           replayScratch, args + sizeof(a), a.count));
        break;
      }
      case kOpCopy: {
        auto a = ReadArgs<rec::Copy>(args);
        list->CopyTextureRegion(&a.dst, a.dstX, a.dstY, a.dstZ, &a.src,
                                a.hasBox != 0 ? &a.box : nullptr);
        break;
      }
      case kOpRootSignature:
        list->SetGraphicsRootSignature(ReadArgs<rec::RootSignature>(args).rootSignature);
        break;
      case kOpTable: {
        auto a = ReadArgs<rec::Table>(args);
        list->SetGraphicsRootDescriptorTable(a.index, D3D12_GPU_DESCRIPTOR_HANDLE{a.handle});
        break;
      }
      case kOpCbv: {
        auto a = ReadArgs<rec::Cbv>(args);
        list->SetGraphicsRootConstantBufferView(a.index, a.address);
        break;
      }
      case kOpRoot32: {
        auto a = ReadArgs<rec::Root32>(args);
        // The constants are passed straight from the buffer, since the call takes them as untyped
        // memory.
        list->SetGraphicsRoot32BitConstants(a.index, a.count, args + sizeof(a), a.destOffset);
        break;
      }
      case kOpTargets: {
        auto a = ReadArgs<rec::Targets>(args);
        D3D12_CPU_DESCRIPTOR_HANDLE targets[3];
        // Bounded by the local array of three, the same limit OMSetRenderTargets applies when it
        // records.
        uint32_t count = std::min<uint32_t>(a.count, 3);
        for (uint32_t i = 0; i < count; ++i) targets[i].ptr = static_cast<SIZE_T>(a.targets[i]);
        D3D12_CPU_DESCRIPTOR_HANDLE depth{static_cast<SIZE_T>(a.depthStencil)};
        list->OMSetRenderTargets(count, count != 0 ? targets : nullptr, a.singleRange != 0,
                                 a.hasDepthStencil != 0 ? &depth : nullptr);
        break;
      }
      case kOpPipeline:
        list->SetPipelineState(ReadArgs<rec::Pipeline>(args).pipeline);
        break;
      case kOpViewport: {
        auto a = ReadArgs<rec::Count>(args);
        list->RSSetViewports(
            a.count, AlignedCopy<D3D12_VIEWPORT>(replayScratch, args + sizeof(a), a.count));
        break;
      }
      case kOpScissor: {
        auto a = ReadArgs<rec::Count>(args);
        list->RSSetScissorRects(
            a.count, AlignedCopy<D3D12_RECT>(replayScratch, args + sizeof(a), a.count));
        break;
      }
      case kOpStencilRef:
        list->OMSetStencilRef(ReadArgs<rec::Value>(args).value);
        break;
      case kOpBlendFactor: {
        auto a = ReadArgs<rec::BlendFactor>(args);
        list->OMSetBlendFactor(a.factor);
        break;
      }
      case kOpTopology:
        list->IASetPrimitiveTopology(
            static_cast<D3D12_PRIMITIVE_TOPOLOGY>(ReadArgs<rec::Value>(args).value));
        break;
      case kOpHeaps: {
        auto a = ReadArgs<rec::Count>(args);
        list->SetDescriptorHeaps(
            a.count, AlignedCopy<ID3D12DescriptorHeap*>(replayScratch, args + sizeof(a), a.count));
        break;
      }
      case kOpDraw: {
        auto a = ReadArgs<rec::Draw>(args);
        list->DrawInstanced(a.vertices, a.instances, a.startVertex, a.startInstance);
        break;
      }
      case kOpEndQuery:
      case kOpBeginQuery: {
        auto a = ReadArgs<rec::Query>(args);
        auto type = static_cast<D3D12_QUERY_TYPE>(a.type);
        if (op == kOpEndQuery)
          list->EndQuery(a.heap, type, a.index);
        else
          list->BeginQuery(a.heap, type, a.index);
        break;
      }
      case kOpResolveQuery: {
        auto a = ReadArgs<rec::ResolveQuery>(args);
        list->ResolveQueryData(a.heap, static_cast<D3D12_QUERY_TYPE>(a.type), a.start, a.count,
                               a.destination, a.offset);
        break;
      }
      case kOpClearRtv: {
        auto a = ReadArgs<rec::ClearRtv>(args);
        const D3D12_RECT* rects =
            a.rectCount != 0 ? AlignedCopy<D3D12_RECT>(replayScratch, args + sizeof(a), a.rectCount)
                             : nullptr;
        list->ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)},
                                    a.color, a.rectCount, rects);
        break;
      }
      case kOpClearDsv: {
        auto a = ReadArgs<rec::ClearDsv>(args);
        const D3D12_RECT* rects =
            a.rectCount != 0 ? AlignedCopy<D3D12_RECT>(replayScratch, args + sizeof(a), a.rectCount)
                             : nullptr;
        list->ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)},
                                    static_cast<D3D12_CLEAR_FLAGS>(a.flags), a.depth, a.stencil,
                                    a.rectCount, rects);
        break;
      }
      case kOpCreateRtv: {
        // A call on the device rather than the list, made here at its place in the stream. It
        // takes effect at once, so the handle describes the new resource for the records that
        // follow.
        auto a = ReadArgs<rec::CreateRtv>(args);
        a.device->CreateRenderTargetView(a.resource, nullptr,
                                         D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)});
        break;
      }
      case kOpCreateDsv: {
        auto a = ReadArgs<rec::CreateDsv>(args);
        // The description was stored by value in the record, so the caller's copy need not live
        // until now.
        a.device->CreateDepthStencilView(a.resource, &a.desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)});
        break;
      }
      case kOpDrawIndexed: {
        auto a = ReadArgs<rec::DrawIndexed>(args);
        list->DrawIndexedInstanced(a.indices, a.instances, a.startIndex, a.baseVertex,
                                   a.startInstance);
        break;
      }
      case kOpIndexBuffer: {
        auto a = ReadArgs<rec::IndexBuffer>(args);
        D3D12_INDEX_BUFFER_VIEW view{a.address, a.size, static_cast<DXGI_FORMAT>(a.format)};
        list->IASetIndexBuffer(&view);
        break;
      }
      case kOpCopyBuffer: {
        auto a = ReadArgs<rec::CopyBuffer>(args);
        list->CopyBufferRegion(a.destination, a.destinationOffset, a.source, a.sourceOffset,
                               a.bytes);
        break;
      }
      case kOpCsRootSignature:
        list->SetComputeRootSignature(ReadArgs<rec::RootSignature>(args).rootSignature);
        break;
      case kOpCsTable: {
        auto a = ReadArgs<rec::Table>(args);
        list->SetComputeRootDescriptorTable(a.index, D3D12_GPU_DESCRIPTOR_HANDLE{a.handle});
        break;
      }
      case kOpCsRoot32: {
        auto a = ReadArgs<rec::Root32>(args);
        list->SetComputeRoot32BitConstants(a.index, a.count, args + sizeof(a), a.destOffset);
        break;
      }
      case kOpDispatch: {
        auto a = ReadArgs<rec::Dispatch>(args);
        list->Dispatch(a.x, a.y, a.z);
        break;
      }
      case kOpCall: {
        // Runs a function in stream order. It is given the current list only when the record also
        // brings a new one; otherwise it gets null. After it, the rest of this buffer goes to the
        // new list, and commandList makes later buffers follow.
        auto a = ReadArgs<rec::Call>(args);
        if (a.function != nullptr) a.function(a.newList != nullptr ? list : nullptr, a.argument);
        if (a.newList != nullptr) {
          commandList = a.newList;
          list = a.newList;
        }
        break;
      }
      default:
        break;
    }
  }
}

// Setting a different root signature makes Direct3D 12 forget the root arguments, so the epoch
// moves on and cached bindings are set again. Setting the same one is recorded but leaves the
// epoch alone.
void CommandRecorder::SetGraphicsRootSignature(ID3D12RootSignature* rootSignature) {
  if (rootSignature != lastRootSignature) ++epoch;
  lastRootSignature = rootSignature;
  Append(kOpRootSignature, rec::RootSignature{rootSignature});
}

// Kept out of line so that the return address lies in the calling code; inlined, it would name the
// caller's caller. The hook runs on the recording thread, before the barrier is recorded and thus
// before it is issued.
__attribute__((noinline)) void CommandRecorder::ResourceBarrier(
    uint32_t count, const D3D12_RESOURCE_BARRIER* barriers) {
  if (BarrierHook hook = gBarrierHook.load(std::memory_order_acquire))
    hook(__builtin_return_address(0), count, barriers);
  const rec::Count args{count};
  // One barrier is the common case; its payload size is then known here.
  if (count == 1)
    AppendRecord(kOpBarrier, &args, sizeof(args), barriers, sizeof(D3D12_RESOURCE_BARRIER));
  else
    AppendRecord(kOpBarrier, &args, sizeof(args), barriers,
                 size_t{count} * sizeof(D3D12_RESOURCE_BARRIER));
}

// Records one transition on the context's current recorder. It reports its own return address
// rather than calling ResourceBarrier, where the hook would see this function as the site for all
// its callers.
__attribute__((noinline)) void CommandRecorder::Barrier(DrawContext& ctx,
                                                        ID3D12Resource* resource,
                                                        D3D12_RESOURCE_STATES before,
                                                        D3D12_RESOURCE_STATES after) {
  const D3D12_RESOURCE_BARRIER barrier = TransitionBarrier(resource, before, after);
  if (BarrierHook hook = gBarrierHook.load(std::memory_order_acquire))
    hook(__builtin_return_address(0), 1, &barrier);
  CurrentRecorder(ctx).Append(kOpBarrier, rec::Count{1}, &barrier, sizeof(barrier));
}

void CommandRecorder::OMSetRenderTargets(uint32_t count, const D3D12_CPU_DESCRIPTOR_HANDLE* handles,
                                         bool singleRange,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* depthStencil) {
  rec::Targets args{};
  // Targets after the third are not recorded: a count of 5 is stored as 3.
  args.count = std::min<uint32_t>(count, 3);
  args.singleRange = singleRange ? 1 : 0;
  args.hasDepthStencil = depthStencil != nullptr ? 1 : 0;
  // The handles are copied by value, so the caller's arrays may go as soon as this returns.
  for (uint32_t i = 0; i < args.count; ++i) args.targets[i] = handles[i].ptr;
  args.depthStencil = depthStencil != nullptr ? depthStencil->ptr : 0;
  Append(kOpTargets, args);
}

__attribute__((noinline)) void CommandRecorder::DrawInstanced(uint32_t vertices,
                                                              uint32_t instances,
                                                              uint32_t startVertex,
                                                              uint32_t startInstance) {
  // The hook gets the root signature and pipeline last remembered on the recording side; both are
  // null after DirectList or Bind until they are set again.
  if (DrawHook hook = gDrawHook.load(std::memory_order_acquire))
    hook(lastRootSignature, lastPipeline, __builtin_return_address(0));
  Append(kOpDraw, rec::Draw{vertices, instances, startVertex, startInstance});
}

CommandRecorder& MainRecorder() {
  // Its replay thread runs until the process ends, so it is never destroyed.
  static CommandRecorder* recorder = new CommandRecorder;
  return *recorder;
}

RecordingState& MainRecordingState() {
  // Built once and tied to MainRecorder; like that one it stays for the life of the process.
  static RecordingState* state = [] {
    auto* made = new RecordingState;
    made->recorder = &MainRecorder();
    return made;
  }();
  return *state;
}

RecordingState& CurrentRecordingState(DrawContext& ctx) {
  // A context without a recording state of its own shares the main one.
  return ctx.recordingState != nullptr ? *ctx.recordingState : MainRecordingState();
}

CachedDrawState& CurrentDrawCache(DrawContext& ctx) {
  CommandRecorder& recorder = CurrentRecorder(ctx);
  // Compared at each access, so a change of recorder or epoch since the last draw is noticed
  // before the cached state is trusted.
  ctx.cache.Revalidate(&recorder, recorder.epoch);
  return ctx.cache;
}

void InstallBarrierHook(BarrierHook hook) { gBarrierHook.store(hook, std::memory_order_release); }
void InstallDrawHook(DrawHook hook) { gDrawHook.store(hook, std::memory_order_release); }
BarrierHook CurrentBarrierHook() { return gBarrierHook.load(std::memory_order_acquire); }
DrawHook CurrentDrawHook() { return gDrawHook.load(std::memory_order_acquire); }

// Turns a code address into an offset from the module's start, which stays the same wherever the
// module is loaded: with a base of 0x180000000, 0x180012345 gives 0x12345. The base is found
// through the address of a function in this module, without adding a reference to it; if that
// fails it is 0 and the address comes back unchanged.
uint64_t BarrierSiteOffset(const void* site) {
  static const uintptr_t base = [] {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&TraceBarrierSites)), &module);
    return reinterpret_cast<uintptr_t>(module);
  }();
  return reinterpret_cast<uintptr_t>(site) - base;
}

// Can serve as a barrier hook. It counts each barrier under its site and state pair; the resource
// is not part of the key, so the same transition on many resources adds up in one entry.
void TraceBarrierSites(const void* site, uint32_t count, const D3D12_RESOURCE_BARRIER* barriers) {
  uint64_t offset = BarrierSiteOffset(site);
  BarrierSites& sites = Sites();
  std::lock_guard<std::mutex> lock(sites.lock);
  for (uint32_t i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER& barrier = barriers[i];
    // The key for a barrier that is no transition: the high bits keep its type apart from real
    // states, so a UAV barrier (type 2) is counted under before 0xFFFF0002 and after 0.
    BarrierSiteKey key{0, static_cast<uint32_t>(barrier.Type) | 0xFFFF0000u, offset};
    if (barrier.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
      key.after = static_cast<uint32_t>(barrier.Transition.StateAfter);
      key.before = static_cast<uint32_t>(barrier.Transition.StateBefore);
    }
    ++sites.counts[key];
  }
}

// Returns the busiest sites since the last call, highest count first. The whole map is cleared, so
// counts cut off by limit are gone and do not return in the next result.
std::vector<BarrierSiteCount> TakeBarrierSites(size_t limit) {
  std::vector<BarrierSiteCount> all;
  {
    BarrierSites& sites = Sites();
    // The lock covers the copy and the clearing together, so a barrier counted meanwhile falls
    // into this result or the next. Sorting happens after it is released and does not hold up
    // recording threads.
    std::lock_guard<std::mutex> lock(sites.lock);
    all.reserve(sites.counts.size());
    for (const auto& [key, count] : sites.counts)
      all.push_back(BarrierSiteCount{key.after, key.before, key.site, count});
    sites.counts.clear();
  }
  // Stable, so equal counts keep the map's order.
  std::stable_sort(all.begin(), all.end(), [](const BarrierSiteCount& a, const BarrierSiteCount& b) {
    return a.count > b.count;
  });
  if (all.size() > limit) all.resize(limit);
  return all;
}

bool RecorderOpCountsOn() { return gOpCountsOn; }

const char* RecorderOpName(uint32_t op) { return op < kRecorderOpCount ? kOpNames[op] : nullptr; }

// Each counter is read and zeroed in one step, so no count is lost or reported twice. The counters
// are taken one after another, so totals may differ slightly while other threads record.
RecorderOpCounts TakeRecorderOpCounts() {
  RecorderOpCounts taken;
  OpCounters& counters = Counters();
  for (uint32_t op = 0; op < kRecorderOpCount; ++op)
    taken.ops[op] = counters.ops[op].exchange(0, std::memory_order_relaxed);
  taken.barriers = counters.barriers.exchange(0, std::memory_order_relaxed);
  return taken;
}

}  // namespace quab2gpu

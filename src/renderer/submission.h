// Submission services of the renderer: committed buffers, the deferred batch of closed command
// lists, list splits onto the frame slot's pooled lists, the frame fence's waits and fence
// points, and the write-backs due behind them.
#pragma once

#include <wrl/client.h>

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CommandRecorder;
struct DrawContext;

// Any thread, once the renderer has its device. Replaces `out` with a new committed buffer of
// `size` bytes in a heap of `heapType`, in `initialState`. A failure ends the process.
void CreateBufferResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size,
                          D3D12_HEAP_TYPE heapType, D3D12_RESOURCE_STATES initialState);

// Any thread. Hands closed lists on for execution: into the deferred batch, or at once with
// MOVRA_NO_DEFER_LISTS.
void SubmitLists(uint32_t count, ID3D12CommandList* const* lists);
// Any thread. Appends the lists to the batch and executes the whole batch with one call on the
// renderer's queue; (0, null) executes whatever is deferred, and nothing when that is nothing.
// Lists reach the queue in the order they were submitted.
void ExecuteLists(uint32_t count, ID3D12CommandList* const* lists);

// Thread that records on `recorder`. The state every draw list starts with: the view and
// sampler heaps, the draw root signature and triangle lists.
void SetupDrawList(CommandRecorder& recorder);

// Drawing or piece thread. An open, empty list from the current frame slot's pool, made the
// first time the pool runs short and reused every third frame after. A failed creation ends
// the process.
ID3D12GraphicsCommandList* AcquirePooledList();

// Drawing thread, with its context. Closes the main list and submits it; the main recorder
// goes on on a pooled list, set up for drawing, with the pass surfaces bound again.
void SplitCommandList(DrawContext& ctx);

// Any thread. Returns once the frame fence has reached `value` or `milliseconds` have passed
// (INFINITE waits for good); a finite wait that runs out is logged and the caller goes on.
void WaitQueueFence(uint64_t value, uint32_t milliseconds);

// Drawing thread (command processor or draw worker). A fence point: the GPU starts on everything
// recorded so far and the frame fence is signalled with a new value, behind which the slot's
// waiting write-backs are queued. Returns the value, the last one when nothing was drawn since
// and no write-back waits, and 0 when there is none (before the renderer is ready; in early mode
// when no write-back waits).
uint64_t SignalFence(DrawContext& ctx);
// The same for the command processor's fenced writes, which reach it without their context.
uint64_t SignalFence();

// Fence writer thread, with its own auto-reset event. Waits at most 2 s for the frame fence to
// reach `value`; silent.
void WaitFence(uint64_t value, void* event);

// Fence writer thread, after WaitFence for the same value. Runs the write-backs queued behind
// fence values up to `value` that the fence has completed; after a wait that ran out, the rest
// stay for their slot's next frame begin.
void DrainWritebacks(uint64_t value);

}  // namespace quab2gpu

// Frame begin on the current frame slot: the wait for the frame that used the slot three frames
// ago, its deferred releases and write-backs, the live output-size, anti-aliasing and
// frame-generation changes (each after a GPU idle wait), the reset of the slot's allocator,
// ring and views, and the state every list of the frame starts with.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// The thread that records the frame (draw path, frame end, fence points, piece runner, first
// query, resolves), never while draw pieces run. Opens a frame on the current slot when none is
// open; returns at once otherwise.
void BeginFrame(DrawContext& context);

// Any thread: a frame is open. Frame-ending thread, once the frame's list is executed and the
// slot advanced: the next BeginFrame opens a new frame.
bool FrameOpen();
void ClearFrameOpen();
// Tests of what runs inside an open frame: the frame counts as open without a begin.
void OpenFrameForTest();

// Waits without a limit until the frame fence has completed the last value signalled. Frame
// begin and the frame end, on the recording thread.
void WaitForGpuIdle();
// Shutdown, once no thread records or submits any more: waits at most `ms` milliseconds for the
// frame fence to complete the last value signalled, on an event of its own. True when it has
// (or nothing was signalled).
bool WaitForGpuIdleAtExit(uint32_t ms);

// Any thread. Incremented whenever the pipelines are dropped (an anti-aliasing level change,
// which the frame begin makes through SetAntiAliasingLevel).
uint32_t PipelineGeneration();

// Frame-recording thread. Set by every live change the frame begin takes (and at load): the temporal scene
// step drops the upscaler's history; it takes the flag with TakeHistoryReset.
void SetHistoryReset();
bool TakeHistoryReset();

}  // namespace quab2gpu

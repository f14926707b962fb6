// Frame begin on the current frame slot.
#pragma once

namespace quab2gpu {

// Frame-recording thread. Opens a frame when none is open; returns at once otherwise.
void BeginFrame();

// Frame-ending thread, once the frame's list is executed: the next draw or frame end opens a
// new frame.
void ClearFrameOpen();

}  // namespace quab2gpu

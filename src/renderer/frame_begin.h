// The frame begin: opens the current frame slot for recording.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Drawing thread. Opens a frame on the current slot when none is open.
void BeginFrame(DrawContext& ctx);

// Frame-ending thread, once the frame's list is executed: the next draw or frame end opens a
// new frame.
void ClearFrameOpen();

}  // namespace quab2gpu

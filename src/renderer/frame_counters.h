// The renderer's frame numbers: the frame counter, which the frame end advances and which every
// per-frame cache takes as its generation, and the frame index, which each frame begin
// advances; and the traced frame of the draw trace.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. Frames ended so far; 0 until the first frame end.
uint64_t FrameCounter();
// Frame-ending thread, once per frame.
void AdvanceFrameCounter();

// Any thread. Frames begun so far (wraps at 2^32).
uint32_t FrameIndex();
// Frame-beginning thread, once per frame begin.
void AdvanceFrameIndex();

// Any thread. The frame number of a pending draw trace, 0 for none. A frame is traced while it
// equals FrameCounter() + 1.
uint64_t DrawTraceFrame();
void SetDrawTraceFrame(uint64_t frame);
// Any thread. The frame being recorded is the traced one.
bool DrawTraceArmed();
// Any thread. Traces the frame after next.
void ArmDrawTrace();

}  // namespace quab2gpu

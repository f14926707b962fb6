// The frame begin: opens the current frame slot for recording.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Drawing thread. Opens a frame on the current slot when none is open.
void BeginFrame(DrawContext& ctx);

}  // namespace quab2gpu

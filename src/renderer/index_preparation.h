// The renderer's index preparation: converted and cached index buffers.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Frame-ending thread. Records the queued copies into the shared index buffer and empties the
// queue.
void RecordPendingIndexCopies(DrawContext& context);

}  // namespace quab2gpu

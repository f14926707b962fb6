// The guest's occlusion queries on host queries.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread. Ends the thread's open query and files its record; nothing when none is open.
void EndOcclusionQuery(DrawContext& context);
// Frame-ending thread. Records the resolve of the frame's queries into the read-back buffer
// when they were counted in `frame` (unless each query is resolved where it ends).
void ResolveFrameQueries(DrawContext& context, uint64_t frame);

// Frame begin, after slot `slot`'s fence: reads back the answers of the queries that the slot's
// last frame made.
void ReadSlotQueryResults(uint32_t slot);

}  // namespace quab2gpu

// The host queries of occlusion coverage draws: a draw inside an open guest occlusion query is
// drawn a second time with a coverage pipeline between a query of its own, and the thread's open
// query goes on under a new host index. Frame slot s owns the host indexes s x 512 to
// s x 512 + 511; the host query count of the frame never passes 512.
#pragma once

#include <atomic>
#include <cstdint>

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kHostQueriesPerSlot = 512;

// Any drawing thread, piece threads at once: takes two host indexes of the current frame slot
// (the coverage query and the query that goes on) when both fit in its 512; false leaves the
// count as it was. `first` is the first, first + 1 the second.
bool TakeCoverageQueryIndexes(DrawContext& context, uint32_t& first);

// Any thread. Host queries taken in the current frame (reset when a frame begins).
std::atomic<uint32_t>& HostQueryCount();

// Drawing thread: begin, end and resolve of host query `index` on the thread's recorder. They
// record nothing while the query heap does not exist.
void BeginHostQuery(DrawContext& context, uint32_t index);
void EndHostQuery(DrawContext& context, uint32_t index);
void ResolveHostQuery(DrawContext& context, uint32_t index);

}  // namespace quab2gpu

// Counts of the GPU resources the renderer and its neighbours create, for the reports. Resources
// are made on several threads (draw pieces, resolves, uploads), so the counts sit under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quab2gpu {

// Any thread, after a successful creation: one more resource of `kind` ("buffer", "texture",
// ...) in the report window's tally, and one more in the frame's total.
void CountResourceCreated(const char* kind);

// Frame-ending thread. The frame's total so far, restarted from zero.
uint32_t TakeFrameResourceCount();

// Frame-ending thread, at a report window's close. The window's tally by kind, in key order,
// and an empty one from now on.
std::map<std::string, uint32_t> TakeResourceCountsByKind();

}  // namespace quab2gpu

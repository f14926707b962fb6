// Counts of the GPU resources the renderer and its neighbours create, for the reports.
#pragma once

namespace quab2gpu {

// Any thread, after a successful creation: one more resource of `kind` ("buffer", "texture",
// ...), and one more in the total. kind must live for the process.
void CountResourceCreated(const char* kind);

}  // namespace quab2gpu

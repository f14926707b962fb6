// The upload mutex of the renderer.
//
// Serialises the uploads into the frame's upload ring that keep bookkeeping of their own: the
// index buffer's ranges, blocks and queued block copies, and the texture uploads. Taken before
// the shared index-view cache's lock (which is written only inside it); held briefly, never
// while waiting for the GPU.
#pragma once

#include <mutex>

namespace quab2gpu {

inline std::mutex UploadMutex;

}  // namespace quab2gpu

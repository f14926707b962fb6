// Which large guest ranges the game rewrites from frame to frame. In zero-copy mode the GPU
// reads vertex and index data where it lies while the game goes on writing it for later frames;
// a range seen to change is copied through the upload ring instead, for a while or for good.
// A new range is copied for its first 16 frames (unless MOVRA_NEW_BUFFERS_IN_PLACE), a static
// one is sampled again every 16 frames, a dynamic one every frame.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Drawing thread, zero-copy mode, for a vertex or index range large enough to be read in place.
// True when the range counts as dynamic in the current frame, so the caller copies it. The
// length is a vertex-fetch size (26 bits). Answers of one frame are kept per thread.
bool IsDynamicBuffer(uint32_t guestAddress, uint32_t length);

// Any thread. Records ever asked about, and ranges hashed so far (tests and reports).
struct DynamicBufferCounts {
  uint64_t records;
  uint64_t hashes;
};
DynamicBufferCounts DynamicBufferStats();

}  // namespace quab2gpu

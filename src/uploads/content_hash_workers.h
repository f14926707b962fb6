// The frame end's hand-offs to the upload side's worker threads: the textures to prehash next
// frame and the guest ranges uploaded this frame, for the overwrite checker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quab2gpu {

// Frame-ending thread, every frame end. Starts the three content-hash workers on the first call;
// later calls return at once.
void StartContentHashWorkers();
// Frame-ending thread, no producer running: hands the frame's prehash requests to the workers.
void HandOffTexturePrehash();
// Frame-ending thread, after the frame fence `fenceValue`: takes the current slot's uploaded
// ranges and queues them for the overwrite checker (started on first need).
void HandOffUploadRanges(uint64_t fenceValue, uint64_t frame);
// Any thread. Entries of the texture map, for the frame report.
size_t TextureMapSize();

}  // namespace quab2gpu

// The frame end's hand-offs to the upload side's worker threads: the textures to hash ahead for
// the next frame (three content-hash workers) and the guest ranges the frame read in place (the
// overwrite checker).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/prehash_batch.h"

namespace quab2gpu {

// Frame-ending thread, every frame end. Starts the three content-hash workers on the first call;
// later calls return at once. A worker that cannot start is logged; with none, batches stay
// empty and the texture upload hashes on its own thread.
void StartContentHashWorkers();
// Frame-ending thread, every frame end: makes the textures queued during the frame the workers'
// next batch (an empty one with MOVRA_NO_TEXTURE_PREHASH on).
void HandOffTexturePrehash();
// Frame-ending thread, after the frame fence `fenceValue`: takes the current slot's ranges read
// in place and queues them for the overwrite checker (started on first need).
void HandOffUploadRanges(uint64_t fenceValue, uint64_t frame);
// Any thread. Entries of the texture map, for the frame report.
size_t TextureMapSize();

// Drawing thread (the texture upload), under TextureLock or not: queues a texture to be hashed
// ahead for the next frame. The job list's lock is taken after TextureLock.
void PushPrehashJob(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride);
// Drawing thread (the texture upload). The hashes of the texture of `key` made ahead for this
// frame, when the batch holds it for the same bytes: taken and hashed here when no worker got to
// it yet, else waited for. False otherwise; the caller hashes itself.
bool TakePrehashedHashes(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride,
                         PrehashHashes& out);
// Any thread: the process's batch (reports and tests).
PrehashBatch& TexturePrehashBatch();
// Any thread: content-hash workers running.
uint32_t ContentHashWorkersRunning();

}  // namespace quab2gpu

// The late-overwrite diagnostic behind MOVRA_TRACE_OVERWRITE: every guest range a frame's draws
// read in place is hashed when it is recorded; once the GPU has finished that frame, the
// checker thread hashes it again and reports the ranges the game rewrote too early.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Drawing thread. Records a range the current draw reads in place, once per frame slot and
// frame, under the overwrite lock (a leaf).
void TraceOverwrite(uint32_t guestAddress, uint32_t length, bool isIndexData,
                    uint64_t vertexShaderHash);

// Frame-ending thread, after the frame's fence `fenceValue` was signalled and before the slot
// moves on: takes the slot's records out and queues them for the checker, which starts on the
// first frame that has any.
void HandOffOverwriteRecords(uint64_t fenceValue, uint64_t frame);

// The checker thread's body: waits for each batch's fence, hashes its ranges again and reports
// what changed ("overwrite:", 8 lines a batch at most, the rest counted). Never returns.
void OverwriteCheckThread();

// Any thread. Batches checked and rewritten ranges found so far.
uint64_t OverwriteBatchesChecked();
uint64_t OverwritesFound();
// Any thread (tests). Waits until `batches` batches were checked or `ms` passed; true when they
// were.
bool WaitForOverwriteChecks(uint64_t batches, uint32_t ms);

}  // namespace quab2gpu

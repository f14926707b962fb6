// The renderer's once-a-frame and every-N-frames chores, run by the frame begin after the slot's
// fence: GPU timing read-backs, the upload-ring peak, guest-memory retries and the ageing of
// texture descriptors, texture memory and placed-texture regions.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Frame begin, slot `slot` finished on the GPU. Reads the slot's frame timestamps and pass
// markers and reports them.
void ReadSlotGpuTiming(DrawContext& context, uint32_t slot);
// Frame begin, before the ring is emptied: logs a new peak of the ring's use when it is above
// half the slot's ring.
void ReportRingPeak(uint32_t slot);
// The peak rule: `used` above `peak` raises it; true when the new peak is also above half of
// `ringSize` (the line is due).
bool RaiseRingPeak(uint64_t used, uint64_t ringSize, uint64_t& peak);
// Frame begin. Opens guest memory to the GPU again at the retry frames while it is not.
void RetryGuestMapping();
// Frame begin, after the ring views: the periodic descriptor, texture and region chores.
void RunFrameHousekeeping(uint32_t slot);

}  // namespace quab2gpu

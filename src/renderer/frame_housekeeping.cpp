#include "renderer/frame_housekeeping.h"

#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "uploads/guest_heap.h"
#include "uploads/texture_descriptors.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

// No timestamp heaps are made yet.
void ReadSlotGpuTiming(DrawContext&, uint32_t) {}

// The peak is not tracked yet.
void ReportRingPeak(uint32_t) {}

void RetryGuestMapping() {
  if (GuestMapRetryDue(FrameCounter())) MapGuestMemory(RendererState().device);
}

// The texture descriptors retire their idle views into the slot's deferred releases (every
// 16th frame); the constant-reuse records age.
void RunFrameHousekeeping(uint32_t slot) {
  AgeTextureDescriptors(FrameCounter(), FrameSlotAt(slot).deferredReleases);
  PruneConstantReuse(FrameIndex());
}

}  // namespace quab2gpu

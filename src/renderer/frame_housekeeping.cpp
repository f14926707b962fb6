#include "renderer/frame_housekeeping.h"

#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "uploads/guest_heap.h"
#include "uploads/texture_heap.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

// No timestamp heaps are made yet.
void ReadSlotGpuTiming(DrawContext&, uint32_t) {}

// The peak is not tracked yet.
void ReportRingPeak(uint32_t) {}

void RetryGuestMapping() {
  if (GuestMapRetryDue(FrameCounter())) MapGuestMemory(RendererState().device);
}

// Textures are not cached yet; the constant-reuse records age and freed texture blocks come back.
void RunFrameHousekeeping(uint32_t) {
  PruneConstantReuse(FrameIndex());
  ReturnFreedTextureBlocks();
}

}  // namespace quab2gpu

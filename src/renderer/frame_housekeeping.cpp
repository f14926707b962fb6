#include "renderer/frame_housekeeping.h"

#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "uploads/guest_heap.h"
#include "uploads/texture_descriptors.h"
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

// Freed texture blocks come back after their six frames, the texture descriptors retire their
// idle views (every 16th frame) and the constant-reuse records age. The slot is the current
// one, so what retires goes to its deferred releases through DeferRelease, under their lock.
void RunFrameHousekeeping(uint32_t) {
  ReturnFreedTextureBlocks();
  std::vector<Microsoft::WRL::ComPtr<IUnknown>> retired;
  AgeTextureDescriptors(FrameCounter(), retired);
  for (Microsoft::WRL::ComPtr<IUnknown>& view : retired) DeferRelease(std::move(view));
  PruneConstantReuse(FrameIndex());
}

}  // namespace quab2gpu

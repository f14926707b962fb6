#include "renderer/coverage_queries.h"

#include "renderer/frame_slot.h"

namespace quab2gpu {

std::atomic<uint32_t>& HostQueryCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

bool TakeCoverageQueryIndexes(DrawContext&, uint32_t& first) {
  // The test and the taking are one step, so that two piece threads cannot both pass the test
  // with room for only one of them.
  std::atomic<uint32_t>& count = HostQueryCount();
  uint32_t seen = count.load(std::memory_order_relaxed);
  do {
    if (seen + 2 > kHostQueriesPerSlot) return false;
  } while (!count.compare_exchange_weak(seen, seen + 2, std::memory_order_relaxed));
  first = CurrentSlotIndex() * kHostQueriesPerSlot + seen;
  return true;
}

// BeginHostQuery, EndHostQuery and ResolveHostQuery live with the query heap
// (renderer/occlusion_queries.cpp).

}  // namespace quab2gpu

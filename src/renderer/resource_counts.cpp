#include "renderer/resource_counts.h"

#include <mutex>
#include <utility>

namespace quab2gpu {
namespace {

struct ResourceCounts {
  std::mutex lock;
  std::map<std::string, uint32_t> byKind;
  uint32_t frame = 0;
};

// Never destroyed: threads may still create resources while the process runs its exit handlers.
ResourceCounts& Counts() {
  static ResourceCounts* counts = new ResourceCounts;
  return *counts;
}

}  // namespace

void CountResourceCreated(const char* kind) {
  ResourceCounts& counts = Counts();
  std::lock_guard<std::mutex> hold(counts.lock);
  ++counts.byKind[kind];
  ++counts.frame;
}

uint32_t TakeFrameResourceCount() {
  ResourceCounts& counts = Counts();
  std::lock_guard<std::mutex> hold(counts.lock);
  return std::exchange(counts.frame, 0);
}

std::map<std::string, uint32_t> TakeResourceCountsByKind() {
  ResourceCounts& counts = Counts();
  std::lock_guard<std::mutex> hold(counts.lock);
  return std::exchange(counts.byKind, {});
}

}  // namespace quab2gpu

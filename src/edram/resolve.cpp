#include "edram/resolve.h"

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<uint64_t>& Generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace

void Resolve(DrawContext&) { Generation().fetch_add(1, std::memory_order_relaxed); }

uint64_t ResolveGeneration() { return Generation().load(std::memory_order_relaxed); }

}  // namespace quab2gpu

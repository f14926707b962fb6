/*
 * Keeps a ring of per-frame slots and an atomic index naming the one being recorded; views are
 * claimed from it without a lock, while retired references queue under a mutex until the slot is
 * released again.
 */
#include "renderer/frame_slot.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quab2gpu {

namespace {

FrameSlot gSlots[kFrameSlotCount];
std::atomic<uint32_t> gSlotIndex{0};

std::mutex& DeferredLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

FrameSlot& FrameSlotAt(uint32_t index) { return gSlots[index % kFrameSlotCount]; }

uint32_t CurrentSlotIndex() { return gSlotIndex.load(std::memory_order_acquire); }

void AdvanceFrameSlot() {
  gSlotIndex.store((CurrentSlotIndex() + 1) % kFrameSlotCount, std::memory_order_release);
}

void DeferRelease(Microsoft::WRL::ComPtr<IUnknown> object) {
  if (!object) return;
  std::lock_guard<std::mutex> hold(DeferredLock());
  CurrentFrameSlot().deferredReleases.push_back(std::move(object));
}

void ReleaseDeferredReleases(FrameSlot& slot) {
  std::lock_guard<std::mutex> hold(DeferredLock());
  for (Microsoft::WRL::ComPtr<IUnknown>& entry : slot.deferredReleases) {
    if (entry) entry.Reset();
  }
  slot.deferredReleases.clear();
}

bool TakeSlotViews(uint32_t count, uint32_t& first, uint32_t* used) {
  FrameSlot& slot = CurrentFrameSlot();
  uint32_t taken = slot.viewCount.load(std::memory_order_relaxed);
  // A failed exchange reloads `taken`, so the limit is tested again against what another thread
  // has just claimed.
  do {
    if (used != nullptr) *used = taken;
    // Subtracting from the limit cannot wrap as taken + count could: with 8190 taken, a count of 2
    // fits and 3 is refused.
    if (taken > kSlotViewDescriptors || count > kSlotViewDescriptors - taken) return false;
  } while (!slot.viewCount.compare_exchange_weak(taken, taken + count, std::memory_order_relaxed));
  first = slot.viewBase + taken;
  return true;
}

}  // namespace quab2gpu

#include "renderer/frame_slot.h"

namespace quab2gpu {

namespace {

FrameSlot gSlots[kFrameSlotCount];
std::atomic<uint32_t> gSlotIndex{0};

}  // namespace

FrameSlot& FrameSlotAt(uint32_t index) { return gSlots[index % kFrameSlotCount]; }

uint32_t CurrentSlotIndex() { return gSlotIndex.load(std::memory_order_acquire); }

void AdvanceFrameSlot() {
  gSlotIndex.store((CurrentSlotIndex() + 1) % kFrameSlotCount, std::memory_order_release);
}

}  // namespace quab2gpu

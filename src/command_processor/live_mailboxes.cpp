/*
 * Keeps one atomic per setting; the two takes swap in 0 to mark their mailbox empty, while texture
 * filtering and the draw count are only loaded, so their value stays for the next reader.
 */
#include "command_processor/live_mailboxes.h"

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<int32_t> gAntiAliasing{0};
std::atomic<int32_t> gTextureFiltering{-1};
std::atomic<uint64_t> gOutputSize{0};
std::atomic<uint32_t> gLastFrameDraws{0};

}  // namespace

void PostAntiAliasing(int32_t samples) {
  // 0 marks this mailbox as empty, so a post of 0 must be stored as 1 for the take to notice it.
  gAntiAliasing.store(samples == 0 ? 1 : samples, std::memory_order_release);
}

int32_t TakeAntiAliasing() { return gAntiAliasing.exchange(0, std::memory_order_acq_rel); }

void PostTextureFiltering(int32_t value) {
  gTextureFiltering.store(value, std::memory_order_release);
}

int32_t CurrentTextureFiltering() { return gTextureFiltering.load(std::memory_order_acquire); }

void PostOutputSize(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  // Both sides travel in one word, width in the high half: 1280 by 720 is stored as
  // 0x00000500000002D0.
  gOutputSize.store(static_cast<uint64_t>(width) << 32 | height, std::memory_order_release);
}

bool TakeOutputSize(uint32_t* width, uint32_t* height) {
  uint64_t size = gOutputSize.exchange(0, std::memory_order_acq_rel);
  if (size == 0) return false;
  *width = static_cast<uint32_t>(size >> 32);
  *height = static_cast<uint32_t>(size);
  return true;
}

void SetLastFrameDraws(uint32_t draws) { gLastFrameDraws.store(draws, std::memory_order_release); }

uint32_t LastFrameDraws() { return gLastFrameDraws.load(std::memory_order_acquire); }

}  // namespace quab2gpu

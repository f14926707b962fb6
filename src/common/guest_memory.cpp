#include "common/guest_memory.h"

#include <cstring>

#include "xenos/pm4_packet.h"

namespace quab2gpu {
namespace {

uint8_t*& Base() {
  static uint8_t* base = nullptr;
  return base;
}

uint32_t LoadLittle(uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, GuestPointer(offset), 4);
  return value;
}

void StoreLittle(uint32_t offset, uint32_t value) { std::memcpy(GuestPointer(offset), &value, 4); }

}  // namespace

void SetGuestBase(uint8_t* base) { Base() = base; }

uint8_t* GuestBase() { return Base(); }

uint32_t LoadGuestBig(uint32_t offset) { return __builtin_bswap32(LoadLittle(offset)); }

void StoreGuestBig(uint32_t offset, uint32_t value) {
  StoreLittle(offset, __builtin_bswap32(value));
}

uint32_t ReadGuestWord(uint32_t addressWithMode) {
  return pm4::SwapForMode(LoadLittle(PhysicalDwordOffset(addressWithMode)), addressWithMode & 3);
}

void WriteGuestWord(uint32_t addressWithMode, uint32_t value) {
  StoreLittle(PhysicalDwordOffset(addressWithMode), pm4::SwapForMode(value, addressWithMode & 3));
}

}  // namespace quab2gpu

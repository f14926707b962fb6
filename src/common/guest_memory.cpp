/*
 * Turns guest offsets into host pointers by adding the guest base, so SetGuestBase must run before
 * any other call here. Runs of dwords wrap inside their part; single words are swapped by mode.
 */
#include "common/guest_memory.h"

#include <cstring>

#include "xenos/pm4_packet.h"

namespace quab2gpu {
namespace {

uint32_t LoadLittle(uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, GuestPointer(offset), 4);
  return value;
}

void StoreLittle(uint32_t offset, uint32_t value) { std::memcpy(GuestPointer(offset), &value, 4); }

}  // namespace

void SetGuestBase(uint8_t* base) { guest_memory_detail::Base() = base; }

void CopyFromGuest(void* destination, uint32_t offset, uint32_t dwords) {
  // With offset 0xBFFFFFF8 two dwords are left in the part, so a run of five copies 8 bytes there
  // and 12 from 0xA0000000.
  const uint32_t first = dwords < DwordsToPartEnd(offset) ? dwords : DwordsToPartEnd(offset);
  uint8_t* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, GuestPointer(offset), size_t{first} * 4);
  if (first < dwords)
    std::memcpy(out + size_t{first} * 4, GuestPointer(offset & ~kGuestPartMask),
                size_t{dwords - first} * 4);
}

const uint32_t* GuestDwords(uint32_t offset, uint32_t dwords, std::vector<uint32_t>& spill) {
  if (dwords <= DwordsToPartEnd(offset))
    return reinterpret_cast<const uint32_t*>(GuestPointer(offset));
  spill.resize(dwords);
  CopyFromGuest(spill.data(), offset, dwords);
  return spill.data();
}

uint32_t ReadGuestWord(uint32_t addressWithMode) {
  // The low two bits choose the swap and are masked off the address: 0x1002 reads the dword at
  // 0xA0001000 in mode 2.
  return pm4::SwapForMode(LoadLittle(PhysicalDwordOffset(addressWithMode)), addressWithMode & 3);
}

void WriteGuestWord(uint32_t addressWithMode, uint32_t value) {
  StoreLittle(PhysicalDwordOffset(addressWithMode), pm4::SwapForMode(value, addressWithMode & 3));
}

}  // namespace quab2gpu

// The command processor's access to guest memory: guest offsets from the guest base, the
// physical view at 0xA0000000, and single dwords in the GPU's endian-swap modes.
// Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

namespace guest_memory_detail {
// Constant-initialized, so reaching it costs no guard.
inline uint8_t*& Base() {
  static uint8_t* base = nullptr;
  return base;
}
}  // namespace guest_memory_detail

// Set-up thread, before any command-processor thread runs: host address of guest address 0.
void SetGuestBase(uint8_t* base);
inline uint8_t* GuestBase() { return guest_memory_detail::Base(); }

// Guest offset of a guest physical address (29 bits), and of the dword holding it.
constexpr uint32_t PhysicalOffset(uint32_t address) { return (address & 0x1FFFFFFF) | 0xA0000000; }
constexpr uint32_t PhysicalDwordOffset(uint32_t address) {
  return (address & 0x1FFFFFFC) | 0xA0000000;
}

// Host address of a guest offset.
inline uint8_t* GuestPointer(uint32_t offset) { return GuestBase() + offset; }

// The guest space as parts of 512 MiB (the top three bits of an offset); the physical view at
// 0xA0000000 is one. A run of dwords that reaches the end of its part goes on at the part's
// start, as the GPU's 29-bit physical addresses wrap from the top of memory to physical 0, so
// no access leaves the view. Offsets of dwords are multiples of 4.
constexpr uint32_t kGuestPartMask = 0x1FFFFFFF;
// The guest offset `dwords` dwords on from `offset`, in its part.
constexpr uint32_t GuestDwordAfter(uint32_t offset, uint32_t dwords) {
  return ((offset + 4 * dwords) & kGuestPartMask) | (offset & ~kGuestPartMask);
}
// How many dwords from `offset` on lie before the end of its part (at least 1).
constexpr uint32_t DwordsToPartEnd(uint32_t offset) {
  return (kGuestPartMask - (offset & kGuestPartMask)) / 4 + 1;
}

// Copies `dwords` dwords as stored, wrapping at the end of the part.
void CopyFromGuest(void* destination, uint32_t offset, uint32_t dwords);
// The `dwords` dwords at `offset` as one run in host memory: in place, or when they wrap at the
// end of their part, a copy in `spill` (valid until `spill` changes).
const uint32_t* GuestDwords(uint32_t offset, uint32_t dwords, std::vector<uint32_t>& spill);

// The u32 at a guest offset as stored, in the guest's byte order (unswapped).
inline uint32_t LoadGuestAsStored(uint32_t offset) {
  uint32_t stored;
  __builtin_memcpy(&stored, GuestPointer(offset), 4);
  return stored;
}

// The u32 at a guest offset, stored big-endian (the guest's byte order).
inline uint32_t LoadGuestBig(uint32_t offset) { return __builtin_bswap32(LoadGuestAsStored(offset)); }
inline void StoreGuestBig(uint32_t offset, uint32_t value) {
  const uint32_t stored = __builtin_bswap32(value);
  __builtin_memcpy(GuestPointer(offset), &stored, 4);
}

// The dword at guest physical address (address & 0x1FFFFFFC), read or written in the endian
// mode of the address's low two bits.
uint32_t ReadGuestWord(uint32_t addressWithMode);
void WriteGuestWord(uint32_t addressWithMode, uint32_t value);

}  // namespace quab2gpu

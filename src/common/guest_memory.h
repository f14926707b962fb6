// The command processor's access to guest memory: guest offsets from the guest base, the
// physical view at 0xA0000000, and single dwords in the GPU's endian-swap modes.
// Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Set-up thread, before any command-processor thread runs: host address of guest address 0.
void SetGuestBase(uint8_t* base);
uint8_t* GuestBase();

// Guest offset of a guest physical address (29 bits), and of the dword holding it.
constexpr uint32_t PhysicalOffset(uint32_t address) { return (address & 0x1FFFFFFF) | 0xA0000000; }
constexpr uint32_t PhysicalDwordOffset(uint32_t address) {
  return (address & 0x1FFFFFFC) | 0xA0000000;
}

// Host address of a guest offset.
inline uint8_t* GuestPointer(uint32_t offset) { return GuestBase() + offset; }

// The u32 at a guest offset, stored big-endian (the guest's byte order).
uint32_t LoadGuestBig(uint32_t offset);
void StoreGuestBig(uint32_t offset, uint32_t value);

// The dword at guest physical address (address & 0x1FFFFFFC), read or written in the endian
// mode of the address's low two bits.
uint32_t ReadGuestWord(uint32_t addressWithMode);
void WriteGuestWord(uint32_t addressWithMode, uint32_t value);

}  // namespace quab2gpu

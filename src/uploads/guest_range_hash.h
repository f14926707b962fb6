// Hashes of guest physical ranges the game names (vertex and index ranges of draws), read by the
// CPU where they lie. A range is clamped to the 512 MiB physical view; one that meets a page the
// CPU cannot read is hashed as read through the guarded copy, with zeros for what it could not
// read, and says so in a rate-limited line.
#pragma once

#include <cstdint>

namespace quab2gpu {

// The part of [address, address + length) inside the physical view, as host memory.
struct PhysicalRange {
  const uint8_t* host;  // null without guest memory
  uint64_t length;      // clamped to the view's end
};
PhysicalRange ClampToPhysicalView(uint32_t address, uint64_t length);

// Any thread. HashMemory of the clamped range.
uint64_t HashGuestRange(uint32_t address, uint64_t length);
// Any thread. ContentHash of the clamped range at `stride`.
uint64_t ContentHashGuestRange(uint32_t address, uint64_t length, uint64_t stride);

// Any thread. Ranges hashed through the guarded copy so far, because reading them in place
// faulted.
uint64_t GuardedGuestHashes();

}  // namespace quab2gpu

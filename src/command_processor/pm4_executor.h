// The PM4 packet executor: one packet of the guest's command stream at a time.
// Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Command-processor thread. Executes the packet at a guest offset; returns the dwords it
// occupied.
uint32_t ExecutePacket(uint32_t offset);

// Any thread. Swap packets executed so far.
uint64_t SwapCount();

// Command-processor thread. Whether the indirect buffer being executed replays a buffer already
// drawn in this frame for another tile.
bool TileReplay();

// Predication state (both all ones at load).
uint64_t PredicationMask();
uint64_t PredicationSelect();

}  // namespace quab2gpu

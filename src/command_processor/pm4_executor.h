// The PM4 packet executor: one packet of the guest's command stream at a time, and the packets
// of indirect buffers, on the thread whose DrawContext it is given. Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Command-processor thread (or a test standing in for it). Executes the packet at a guest offset
// with the thread's context; returns the dwords it occupied.
uint32_t ExecutePacket(DrawContext& context, uint32_t offset);
// The same with the packet's header as already read (host order), so it is decoded once.
uint32_t ExecutePacket(DrawContext& context, uint32_t offset, uint32_t header);

// Command-processor thread. Executes the packets of the `dwords` dwords at guest offset `offset`
// as one indirect buffer, its entry on the context's stack while they run; it replays a tile
// when the buffer it is executed from does. A buffer that would nest more than 8 deep is skipped.
void ExecuteIndirectBuffer(DrawContext& context, uint32_t offset, uint32_t dwords);

// Whether the innermost indirect buffer being executed with `context` replays a buffer already
// drawn in this frame for another tile.
bool TileReplay(const DrawContext& context);

// Any thread. Swap packets executed so far.
uint64_t SwapCount();

// Predication state (both all ones at load).
uint64_t PredicationMask();
uint64_t PredicationSelect();

}  // namespace quab2gpu

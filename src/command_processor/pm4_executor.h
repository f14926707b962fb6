// The PM4 packet executor: one packet of the guest's command stream at a time, and the packets
// of indirect buffers, on the thread whose DrawContext it is given. Free of Windows headers.
#pragma once

#include <cstdint>

#include "command_processor/downstream.h"
#include "command_processor/register_file.h"
#include "common/guest_memory.h"
#include "xenos/pm4_packet.h"

namespace quab2gpu {

struct DrawContext;

// Command-processor thread (or a test standing in for it). Executes the packet at a guest offset
// with the thread's context; returns the dwords it occupied.
uint32_t ExecutePacket(DrawContext& context, uint32_t offset);
// The same with the packet's header as already read (host order), so it is decoded once. A
// register range (the commonest packet) is written inline, where the caller decoded it.
inline uint32_t ExecutePacket(DrawContext& context, uint32_t offset, uint32_t header);
// The same for a packet whose words the caller knows to lie inside one part of guest memory
// (the ring reader's runs of register packets): a register range is written without a look for
// the part's end.
inline uint32_t ExecutePacketInPart(DrawContext& context, uint32_t offset, uint32_t header);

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

namespace pm4_executor_detail {

// The pauses MOVRA_GPUSLOW asks for before each packet, as read when the library loads.
// Constant-initialized, so reaching it costs no guard.
inline uint64_t& SlowPauses() {
  static uint64_t pauses = 0;
  return pauses;
}

// Every packet, the pauses first.
uint32_t ExecuteAnyPacket(DrawContext& context, uint32_t offset, uint32_t header);

}  // namespace pm4_executor_detail

inline uint32_t ExecutePacket(DrawContext& context, uint32_t offset, uint32_t header) {
  if (pm4::Type(header) != pm4::kType0 || pm4::Type0OneRegister(header) ||
      pm4_executor_detail::SlowPauses() != 0)
    return pm4_executor_detail::ExecuteAnyPacket(context, offset, header);
  const uint32_t count = pm4::Count(header);
  WriteRegisters(pm4::Type0Base(header), GuestDwordAfter(offset, 1), count);
  return count + 1;
}

inline uint32_t ExecutePacketInPart(DrawContext& context, uint32_t offset, uint32_t header) {
  if (pm4::Type(header) != pm4::kType0 || pm4::Type0OneRegister(header) ||
      pm4_executor_detail::SlowPauses() != 0)
    return pm4_executor_detail::ExecuteAnyPacket(context, offset, header);
  const uint32_t count = pm4::Count(header);
  WriteRegistersInPart(pm4::Type0Base(header), offset + 4, count);
  return count + 1;
}

}  // namespace quab2gpu

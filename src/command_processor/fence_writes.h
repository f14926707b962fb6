// Guest-memory writes of the command stream ordered behind the renderer's fence: each becomes
// visible once the host GPU has done the work queued before it.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Command-processor thread. A memory write of the command stream (address with endian mode).
void WriteMemoryFenced(uint32_t addressWithMode, uint32_t value);

// Command-processor or draw-worker thread. Queues a write behind `fence`, or stores it at once
// when it has no fence and nothing is queued. raw: `address` is a guest offset and the value is
// stored big-endian; else a physical address with endian mode.
void QueueFenceWrite(uint64_t fence, uint32_t address, uint32_t value, bool raw);

// Returns once every queued write has been stored.
void DrainFenceWrites();
// Tests: the threads waiting in DrainFenceWrites now.
uint32_t FenceDrainWaiters();

// Shutdown, once the command processor and the draw worker queue no more: the writer stores
// what is queued and ends, and is joined.
void StopFenceWriter();

// Any thread. The once-read environment switches MOVRA_EARLY_FENCES (command-stream writes
// take no fence of their own) and MOVRA_TRUTHFUL_FENCES (they keep it even so).
bool EarlyFences();
bool TruthfulFences();

}  // namespace quab2gpu

// Plays a command stream file (see STREAMS.md) into the plug-in as a guest driver would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "jov/jovruntime.h"

namespace movraplay {

// Main thread, after the plug-in's set-up and its interrupt callback. Returns the exit code:
// 0 when every command ran, 1 when a wait timed out, 2 for a malformed stream.
int PlayStream(const std::string& path, jov::system::IGraphicsSystem* gpu);

// Allocates guest physical memory from the top of the stand-in's physical heap, away from the
// low addresses streams use; 0 on failure.
uint32_t AllocPhysical(uint32_t size);

// Vertical-blank interrupts the guest's callback has seen (raised by the callback).
std::atomic<uint64_t>& VblankCounter();
inline uint64_t VblankCount() { return VblankCounter().load(); }

}  // namespace movraplay

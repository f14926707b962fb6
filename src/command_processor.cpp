#include "command_processor.h"

namespace quab2gpu {
namespace {

struct CommandProcessorState {
  uint8_t* guestBase = nullptr;
};

CommandProcessorState& State() {
  static CommandProcessorState state;
  return state;
}

}  // namespace

// The register file, ring reader and interrupt threads are not in this build yet: the window
// reads zero and ignores writes, and the ring and interrupt calls are accepted and dropped.
uint32_t ReadGpuRegister(void*, void*, uint32_t) { return 0; }

void WriteGpuRegister(void*, void*, uint32_t, uint32_t) {}

void SetCommandProcessorGuestBase(uint8_t* guestBase) { State().guestBase = guestBase; }

void SetInterruptTarget(uint32_t, uint32_t) {}

void InitRing(uint32_t, uint32_t) {}

void InitRptrWriteback(uint32_t, uint32_t) {}

void StartVblankThread() {}

void VblankRateWatcher() {}

}  // namespace quab2gpu

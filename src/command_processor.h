// The command processor's entries that the shell calls: the register window, the ring, the
// interrupt target and the vertical blank.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Register-window callbacks (the guest's accesses to 0x7FC80000..0x7FC8FFFF).
uint32_t ReadGpuRegister(void* context, void* accessor, uint32_t address);
void WriteGpuRegister(void* context, void* accessor, uint32_t address, uint32_t value);

// Set-up thread, before any command-processor thread runs.
void SetCommandProcessorGuestBase(uint8_t* guestBase);

// Host thread (the guest's graphics driver), after the set-up.
void SetInterruptTarget(uint32_t routine, uint32_t data);
void InitRing(uint32_t address, uint32_t sizeLog2);
void InitRptrWriteback(uint32_t address, uint32_t blockSizeLog2);

// Called once by StartGpu.
void StartVblankThread();
// Body of the detached thread that follows the host's refresh rate while the GPU runs.
void VblankRateWatcher();

}  // namespace quab2gpu

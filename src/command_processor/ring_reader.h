// The "gpu command processor" thread: consumes the guest's PM4 ring through the packet
// executor and publishes the read pointer. Free of Windows headers.
#pragma once

#include <cstdint>

namespace jov::runtime {
struct PPCContext;
}

namespace quab2gpu {

struct DrawContext;

// Host thread (the guest's driver), while the command processor may run.
// The ring at guest address `address` (physical view, aligned down to a dword) of
// 2^(sizeLog2 + 1) dwords, restarted at 0.
void InitRing(uint32_t address, uint32_t sizeLog2);
// The guest word that mirrors the read pointer (big-endian; the dword holding `address`).
void InitRptrWriteback(uint32_t address, uint32_t blockSizeLog2);

// Body of the guest thread "gpu command processor": makes the thread's DrawContext, whose
// interrupt packets run on `guest`, and runs the loop with it. Never returns: after
// ParkCommandProcessor it parks for good.
void CommandProcessorThread(jov::runtime::PPCContext& guest);

// Shutdown, once the thread was started. Asks the command processor to stop after the packet it
// is executing and waits at most `ms` until it has parked; true when it has. A thread that
// starts only later parks at once.
bool ParkCommandProcessor(uint32_t ms);

// One turn of the command processor's loop: executes every packet between the read and the
// write pointer with the thread's context, up to one the write pointer does not cover whole yet
// (a later turn runs it). False when there was nothing to do (ring unset or empty, or its next
// packet not whole). Command-processor thread (or a test standing in for it).
bool ProcessRing(DrawContext& context);

// Ring position of the packet after the one being executed (for the lookahead).
uint32_t NextPacket();

// Any thread (the lookahead). The ring as the driver last set it: the guest offset of position 0
// and its size in dwords, both 0 until InitRing.
struct RingPlace {
  uint32_t base;
  uint32_t dwords;
};
RingPlace CurrentRing();

// Command-processor thread, at the end of a recorded segment run: the read pointer held back
// while the run was recorded reaches the guest (register 0x1C4 and the write-back word).
void PublishHeldReadPointer();

// For tests and the player: the ring's read pointer in dwords.
uint32_t RingReadPointer();

}  // namespace quab2gpu

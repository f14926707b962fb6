// The "gpu command processor" thread: consumes the guest's PM4 ring, publishes the read
// pointer, and follows indirect buffers. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace jov::runtime {
struct PPCContext;
}

namespace quab2gpu {

// Host thread (the guest's driver), while the command processor may run.
// The ring at guest address `address` (physical view) of 2^(sizeLog2 + 1) dwords, restarted at 0.
void InitRing(uint32_t address, uint32_t sizeLog2);
// The guest word that mirrors the read pointer (big-endian).
void InitRptrWriteback(uint32_t address, uint32_t blockSizeLog2);

// Body of the guest thread "gpu command processor". Never returns: after ParkCommandProcessor it
// parks for good.
void CommandProcessorThread(jov::runtime::PPCContext& context);

// Shutdown, once the thread was started. Asks the command processor to stop after the packet it
// is executing and waits at most `ms` until it has parked; true when it has. A thread that
// starts only later parks at once.
bool ParkCommandProcessor(uint32_t ms);

// One turn of the command processor's loop: executes every packet between the read and the
// write pointer. False when there was nothing to do (ring unset or empty). Command-processor
// thread (or a test standing in for it).
bool ProcessRing();

// Command-processor thread. Executes the packets of one indirect buffer.
void ExecuteIndirectBuffer(uint32_t offset, uint32_t dwords);

// The indirect buffers being executed on the calling thread, innermost last.
struct IndirectBufferEntry {
  uint32_t next;  // guest offset of the next packet at this level
  uint32_t end;   // guest offset just past the buffer
};
const std::vector<IndirectBufferEntry>& IndirectBufferStack();

// Ring position of the packet after the one being executed (for the lookahead).
uint32_t NextPacket();

// The calling thread's guest context, which interrupt packets run the guest's callback on;
// null on threads that are not the command processor's.
jov::runtime::PPCContext* ThreadGuestContext();
void SetThreadGuestContext(jov::runtime::PPCContext* context);

// For tests and the player: the ring's read pointer in dwords.
uint32_t RingReadPointer();

}  // namespace quab2gpu

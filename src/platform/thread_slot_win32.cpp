// The Win32 form: fiber-local storage, whose callback runs as each thread ends.
#include "platform/thread_slot.h"

#include <windows.h>

namespace quab2gpu {

// On x64 the system has one calling convention, so a plain function is the callback FlsAlloc
// takes.
uint32_t AllocateThreadSlot(ThreadSlotRelease release) {
  const DWORD slot = FlsAlloc(release);
  return slot == FLS_OUT_OF_INDEXES ? kNoThreadSlot : static_cast<uint32_t>(slot);
}

void* ThreadSlotValue(uint32_t slot) {
  return slot == kNoThreadSlot ? nullptr : FlsGetValue(slot);
}

bool SetThreadSlotValue(uint32_t slot, void* object) {
  return slot != kNoThreadSlot && FlsSetValue(slot, object) != FALSE;
}

}  // namespace quab2gpu

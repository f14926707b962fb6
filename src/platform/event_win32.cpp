// The Win32 form: an unnamed auto-reset event.
#include "platform/event.h"

#include <windows.h>

namespace quab2gpu {

// Wraps one kernel event handle, created auto-reset and unset, so that a successful wait also
// consumes the signal.
void* CreateAutoResetEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

void CloseAutoResetEvent(void* event) { CloseHandle(static_cast<HANDLE>(event)); }

void SignalAutoResetEvent(void* event) { SetEvent(static_cast<HANDLE>(event)); }

bool WaitAutoResetEvent(void* event, uint32_t timeoutMs) {
  // A failed wait gives false just like a timeout.
  return WaitForSingleObject(static_cast<HANDLE>(event), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace quab2gpu

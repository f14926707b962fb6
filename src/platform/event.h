// Auto-reset events, the objects the renderer's fences set when work completes: a Win32 event
// handle (what ID3D12Fence::SetEventOnCompletion takes), natively a lock and a condition.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. A new event, not set; null when the system refuses one. The caller owns it.
void* CreateAutoResetEvent();

// Any thread, once no other thread uses the event. Frees it.
void CloseAutoResetEvent(void* event);

// Any thread. Sets the event; it stays set until one wait takes it.
void SignalAutoResetEvent(void* event);

// Any thread. True once the event was set (and takes it back to unset), false when `timeoutMs`
// passed first.
bool WaitAutoResetEvent(void* event, uint32_t timeoutMs);

}  // namespace quab2gpu

// Settings the game changes while it runs, and the one-value mailboxes through which they reach
// the renderer at a safe point.
#pragma once

#include <cstdint>

struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace quab2gpu {

// Presenting thread, once per present (Host::beforePresent).
void ApplyLiveSettings(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer);

// Any thread. -1 the game's own filtering, 0 off, else the anisotropy.
void PostTextureFiltering(int32_t value);
// Any thread. The current texture filtering (not emptied by readers).
int32_t CurrentTextureFiltering();

}  // namespace quab2gpu

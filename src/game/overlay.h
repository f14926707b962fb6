// The game's UI overlay, drawn onto the back buffer just before each present.
#pragma once

struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace quab2gpu {

// Presenting thread. Draws the game's latest overlay recording onto the back buffer (in the
// present state) with a command list of its own on `queue`; nothing while there is none.
void DrawOverlay(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer);

}  // namespace quab2gpu

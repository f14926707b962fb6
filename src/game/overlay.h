// The game's UI overlay, drawn onto the back buffer just before each present: the latest
// published Recording (game/overlay_recording.h) replayed with Direct3D 12 objects of its own.
#pragma once

#include <cstdint>

struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace quab2gpu {

// Presenting thread. Calls the game's overlay callback, then draws the game's latest overlay
// recording onto the back buffer (in the present state) with a command list of its own on
// `queue`; nothing while there is none. Calls take turns.
void DrawOverlay(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer);

// Any thread (the last reference of a texture goes). Takes over the texture's GPU copy and its
// descriptor slot until the overlay's next submission has completed.
void RetireOverlayTexture(ID3D12Resource* resource, int32_t slot);

// A scissor rectangle of the capture scaled onto the back buffer: left and top truncated,
// right and bottom rounded, all within 0..width and 0..height of the back buffer.
struct OverlayScissor {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
OverlayScissor ScaleOverlayScissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                   float scaleX, float scaleY, uint32_t targetWidth,
                                   uint32_t targetHeight);

// Test thread. The longest wait for a slot's earlier submission (1000 ms unless set), the
// textures waiting in the retire list, and the free texture slots.
void SetOverlayFenceWaitLimit(uint32_t milliseconds);
size_t OverlayRetiredTextures();
size_t OverlayFreeTextureSlots();

}  // namespace quab2gpu

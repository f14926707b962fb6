// One-value mailboxes through which settings the game changes while it runs reach the renderer
// at a safe point. Each is a single machine word: a post is a release store, a take an atomic
// exchange, so a post is never lost or torn and the last post before a take wins.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. Posts the anti-aliasing sample count (0 counts as 1).
void PostAntiAliasing(int32_t samples);
// Frame begin. The posted sample count, or 0 when nothing was posted since the last take.
int32_t TakeAntiAliasing();

// Any thread. -1 the game's own filtering, 0 off, else the anisotropy. Not emptied by readers:
// the renderer compares it with the value it applied last.
void PostTextureFiltering(int32_t value);
int32_t CurrentTextureFiltering();

// Any thread. Posts an output size; a zero side posts nothing.
void PostOutputSize(uint32_t width, uint32_t height);
// Frame begin. False when nothing was posted since the last take.
bool TakeOutputSize(uint32_t* width, uint32_t* height);

// The draw count of the last finished frame, written by the frame end.
void SetLastFrameDraws(uint32_t draws);
uint32_t LastFrameDraws();

}  // namespace quab2gpu

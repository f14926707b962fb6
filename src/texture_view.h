// Texture-view mode (MOVRA_TEXVIEW at load): instead of drawing, the draw front records the
// distinct two-dimensional textures each frame binds, and the frame-end front hands the frame's
// list to the texture viewer.
#pragma once

#include <vector>

#include "texture_fetch.h"

namespace quab2gpu {

// One recorded texture: the slot's record as ReadTextureFetch returned it.
using BoundTexture = TextureFetch;

// Any thread. MOVRA_TEXVIEW was present when the plug-in loaded; fixed for the process.
bool TextureViewMode();

// The viewer's side of the hand-over. Blocks until a frame end has handed a list over that was
// not taken yet, then takes it whole; the caller owns it. A frame end replaces a list not taken.
// The records come ordered by (base address, format family, width, height).
std::vector<BoundTexture> TakeFrameTextures();

// Frame-ending thread, once per process at the first frame end in texture-view mode: starts
// the texture viewer on a detached thread of its own.
void StartTextureViewer();

}  // namespace quab2gpu

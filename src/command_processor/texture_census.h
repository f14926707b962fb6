// Texture-view mode (MOVRA_TEXVIEW at load): instead of drawing, the draw front records the
// distinct two-dimensional textures each frame binds, and the frame-end front hands the frame's
// list to the texture viewer.
#pragma once

#include <vector>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

// One recorded texture: the slot's record as ReadTextureFetch returned it.
using BoundTexture = TextureFetch;

// Any thread. MOVRA_TEXVIEW held a value (any but the empty one) when the plug-in loaded; fixed
// for the process.
bool TextureViewMode();

// The viewer's side of the hand-over. Blocks until a frame end has handed a list over that was
// not taken yet, then takes it whole; the caller owns it. A frame end replaces a list not taken.
// The records come ordered by (base address, format family, width, height).
std::vector<BoundTexture> TakeFrameTextures();
// Returns once a taker waits in TakeFrameTextures with no list to take; after the last frame
// end, the viewer has then shown every list handed to it.
void WaitTextureHandOverIdle();
// Tests: the threads waiting in TakeFrameTextures now.
uint32_t TextureTakersWaiting();

// Frame-ending thread, once per process at the first frame end in texture-view mode: starts
// TextureViewThread on a thread of its own.
void StartTextureViewer();

// Body of the "gpu texture viewer" thread; never returns. Turns each handed-over list into a
// picture for the presenter's placeholder loop (PostPicture), and with MOVRA_DUMP_FRAME=n also
// writes the n-th picture as frame.png in the current folder. Makes no picture after
// StopTextureViewer.
void TextureViewThread();

// Shutdown, once no frame end comes any more: returns when the viewer has made the picture of
// the last list handed to it and will make none again.
void StopTextureViewer();

// Tests of the hand-over, before the first frame end: StartTextureViewer then starts nothing,
// so the test takes the lists itself.
void SuppressTextureViewer();

}  // namespace quab2gpu

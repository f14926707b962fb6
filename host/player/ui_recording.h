// The demo host's own UI, drawn the way the game draws its menus: through the plug-in's three
// overlay exports it makes a drawer and a texture, registers a per-present callback, and at every
// present captures one UI frame (a few flat rectangles, a translucent one, a scissored one and a
// textured quad) that the plug-in replays over the guest's picture on the back buffer.
#pragma once

#include <windows.h>

namespace movraplay {

// Main thread, after the plug-in's set-up. Binds the exports of `plugin` and registers the
// callback; false (with a line on standard error) when the plug-in lacks one of them.
bool StartUiRecording(HMODULE plugin);

// Main thread, before the plug-in shuts down: unregisters the callback, waits for a capture
// that runs on the presenting thread, and frees the drawer and its texture. Nothing when the
// recording never started.
void StopUiRecording();

}  // namespace movraplay

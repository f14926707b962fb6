// Game services the core reaches through the Host table: the game's static shaders, loading
// screens and the boot state.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/static_shader.h"

namespace quab2gpu {

// Frame-ending thread. The game's static shaders; empty while none can be found.
std::vector<StaticShader> LoadStaticShaders();
bool HasStaticShaders();
// The loading screen at 1280x720 (or width x height) into `picture`; false when not drawn.
bool DrawLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total,
                       std::vector<uint32_t>* picture);
bool DrawLoadingScreenSized(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            int height, std::vector<uint32_t>* picture);
// Any thread. Marks booting as done (which ends the boot music); returns the previous state.
bool MarkBootDone();

}  // namespace quab2gpu

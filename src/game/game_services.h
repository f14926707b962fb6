// Game services the core reaches through the Host table: the game's static shaders, loading
// screens and the boot state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/static_shader.h"

namespace quab2gpu {

// Frame-ending thread (the precompile). The game's static shaders: those of the cache file, else
// harvested from the game folder (VENDRA_GAME_DIR) or disc image ("vendra_game_path") and kept in
// the cache file; empty when neither yields any. Blocks until the harvest's workers are joined.
std::vector<StaticShader> LoadStaticShaders();
// Any thread. True when the cache file exists and reads cleanly (a rejected one counts as
// missing: the precompile then shows its screen while LoadStaticShaders harvests again).
bool HasStaticShaders();
// Any thread. Config::cacheDir / "vendra_static_shaders.bin".
std::filesystem::path StaticShadersPath();
// The loading screen at 1280x720 (or width x height) into `picture`; false when not drawn.
bool DrawLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total,
                       std::vector<uint32_t>* picture);
bool DrawLoadingScreenSized(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            int height, std::vector<uint32_t>* picture);
// Any thread. Marks booting as done (which ends the boot music); returns the previous state.
bool MarkBootDone();

}  // namespace quab2gpu

/*
 * Feeds the shader harvest and the loading screen painter with what they need from the
 * environment, the configuration and the game's location. The shader functions share one cache
 * path, so the check for a usable file and the load look at the same place.
 */
#include "game/game_services.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "common/config.h"
#include "game/game_location.h"
#include "game/loading_screen.h"
#include "game/static_shader_harvest.h"

namespace quab2gpu {
namespace {

// VENDRA_GAME_DIR as wide text: 1 to 4095 characters, else empty.
std::filesystem::path GameFolderSwitch() {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(L"VENDRA_GAME_DIR", buffer, 4096);
  // When the buffer is too small, GetEnvironmentVariableW returns the size it needs instead of a
  // copied length, so 4096 or more means there is no usable text.
  if (length == 0 || length >= 4096) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

std::filesystem::path StaticShadersPath() {
  return GetConfig().cacheDir / L"vendra_static_shaders.bin";
}

std::vector<StaticShader> LoadStaticShaders() {
  HarvestSources sources;
  sources.cacheFile = StaticShadersPath();
  sources.gameFolder = GameFolderSwitch();
  // The disc image is looked for only when the game folder is not taken.
  if (!GameFolderAccepted(sources.gameFolder)) sources.discImage = GameImagePath();
  sources.hardwareThreads = std::thread::hardware_concurrency();
  return LoadStaticShadersFrom(sources);
}

bool HasStaticShaders() { return StaticShaderFileUsable(StaticShadersPath()); }

bool DrawLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total,
                       std::vector<uint32_t>* picture) {
  return PaintLoadingScreen(title, done, total, 1280, 720, picture);
}

bool DrawLoadingScreenSized(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            int height, std::vector<uint32_t>* picture) {
  // Tested while the height is still signed, so a negative one is refused before the cast could
  // make it huge.
  if (width < 640 || width > 7680 || height < 360 || height > 4320) return false;
  return PaintLoadingScreen(title, done, total, width, static_cast<uint32_t>(height), picture);
}

}  // namespace quab2gpu

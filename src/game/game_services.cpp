#include "game/game_services.h"

#include <atomic>

#include "game/loading_screen.h"

namespace quab2gpu {
namespace {

std::atomic<bool>& BootDoneFlag() {
  static std::atomic<bool> done{false};
  return done;
}

}  // namespace

// The harvest of static shaders is not in this build yet: callers see no shaders and go on
// without them.
std::vector<StaticShader> LoadStaticShaders() { return {}; }

bool HasStaticShaders() { return false; }

bool DrawLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total,
                       std::vector<uint32_t>* picture) {
  return PaintLoadingScreen(title, done, total, 1280, 720, picture);
}

bool DrawLoadingScreenSized(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            int height, std::vector<uint32_t>* picture) {
  if (width < 640 || width > 7680 || height < 360 || height > 4320) return false;
  return PaintLoadingScreen(title, done, total, width, static_cast<uint32_t>(height), picture);
}

bool MarkBootDone() { return BootDoneFlag().exchange(true); }

}  // namespace quab2gpu

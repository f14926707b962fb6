#include "game/game_services.h"

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<bool>& BootDoneFlag() {
  static std::atomic<bool> done{false};
  return done;
}

}  // namespace

// The harvest of static shaders and the loading-screen painter are not in this build yet:
// callers see no shaders and no picture, and go on without them.
std::vector<StaticShader> LoadStaticShaders() { return {}; }

bool HasStaticShaders() { return false; }

bool DrawLoadingScreen(const wchar_t*, uint32_t, uint32_t, std::vector<uint32_t>*) {
  return false;
}

bool DrawLoadingScreenSized(const wchar_t*, uint32_t, uint32_t, uint32_t, int,
                            std::vector<uint32_t>*) {
  return false;
}

bool MarkBootDone() { return BootDoneFlag().exchange(true); }

}  // namespace quab2gpu

// The texture viewer natively (command_processor/texture_census.h): no presenter shows the
// pictures, so the thread takes each frame's list and drops it. Under Wine the diagnostics' own
// viewer runs.
#include <atomic>
#include <thread>

#include "command_processor/texture_census.h"

namespace quab2gpu {
namespace {

std::atomic<bool>& Suppressed() {
  static std::atomic<bool> suppressed{false};
  return suppressed;
}

}  // namespace

void SuppressTextureViewer() { Suppressed().store(true); }

void StartTextureViewer() {
  if (Suppressed().load()) return;
  std::thread(TextureViewThread).detach();
}

void TextureViewThread() {
  for (;;) TakeFrameTextures();
}

}  // namespace quab2gpu

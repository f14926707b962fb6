#include "diagnostics/debug_server.h"

namespace quab2gpu {

// The debug server does not run yet: no client waits for frames or shots.
void DebugOnFrame(uint64_t) {}
bool TakePendingShot(std::string*) { return false; }
void ShotWritten(const std::string&) {}

std::atomic<int32_t>& DrawPairCollection() {
  static std::atomic<int32_t> state{0};
  return state;
}

}  // namespace quab2gpu

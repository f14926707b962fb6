// Temporary: replaced when the real steps land.
#include "pipelines/warmup.h"

namespace quab2gpu {

std::atomic<uint32_t>& PrecompilePipelineTotal() {
  static std::atomic<uint32_t> total{0};
  return total;
}
std::atomic<uint32_t>& PrecompilePipelineDone() {
  static std::atomic<uint32_t> done{0};
  return done;
}
std::atomic<bool>& WarmupHeldPresent() {
  static std::atomic<bool> held{false};
  return held;
}
std::atomic<bool>& PrecompileDoneFlag() {
  static std::atomic<bool> done{false};
  return done;
}
int PrecompileWaitSeconds() { return 120; }
void ShowLoadingScreen(const wchar_t*, uint32_t, uint32_t, bool) {}
void FinishPrecompile() {}

}  // namespace quab2gpu

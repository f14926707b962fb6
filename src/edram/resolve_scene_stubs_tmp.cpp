// Temporary: replaced when the real step lands.
#include "edram/resolve_scene.h"

namespace quab2gpu {

std::atomic<uint32_t>& FirstFullResolve() {
  static std::atomic<uint32_t> key{kNoFirstFullResolve};
  return key;
}
ResolveSceneCounts& ResolveSceneStats() {
  static ResolveSceneCounts counts;
  return counts;
}
void ResolveSceneStep(DrawContext&, const ResolveCall&, uint32_t) {}
void CopySceneDepth(DrawContext&, const GuestRect&) {}

}  // namespace quab2gpu

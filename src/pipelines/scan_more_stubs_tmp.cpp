// Temporary: replaced when the static-shader phase lands.
#include "pipelines/progress_overlay.h"

namespace quab2gpu {

std::atomic<uint32_t>& StaticShaderTotal() {
  static std::atomic<uint32_t> total{0};
  return total;
}

std::atomic<uint32_t>& StaticShaderDone() {
  static std::atomic<uint32_t> done{0};
  return done;
}

}  // namespace quab2gpu

#include "pipelines/pipeline_work.h"

namespace quab2gpu {

// Static shaders are not installed yet. Precompile is in pipelines/precompile.cpp.

std::atomic<int32_t>& PipelinesInFlight() {
  static std::atomic<int32_t> inFlight{0};
  return inFlight;
}

}  // namespace quab2gpu

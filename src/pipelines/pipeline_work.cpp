#include "pipelines/pipeline_work.h"

namespace quab2gpu {

// The warm-up is not made yet: nothing is precompiled or installed.

void Precompile() {}

std::atomic<int32_t>& PipelinesInFlight() {
  static std::atomic<int32_t> inFlight{0};
  return inFlight;
}

}  // namespace quab2gpu

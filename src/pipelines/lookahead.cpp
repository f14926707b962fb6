#include "pipelines/lookahead.h"

namespace quab2gpu {

// The scan is not made yet: no record is ever made, so every pass finds nothing pending.

void LookAhead(const DrawContext&) {}

bool PrewarmPass() { return false; }

size_t PrewarmListSize() { return 0; }

PrewarmCounts& PrewarmCounters() {
  static PrewarmCounts counts;
  return counts;
}

}  // namespace quab2gpu

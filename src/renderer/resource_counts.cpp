#include "renderer/resource_counts.h"

namespace quab2gpu {

// No report reads the counts yet.
void CountResourceCreated(const char*) {}

}  // namespace quab2gpu

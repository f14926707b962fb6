#include "pipelines/pipeline_map.h"

namespace quab2gpu {

// No pipelines are built yet.
void RetireAllPipelines() {}

}  // namespace quab2gpu

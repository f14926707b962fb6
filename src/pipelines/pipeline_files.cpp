#include "pipelines/pipeline_files.h"

namespace quab2gpu {

// No pipeline library or manifest exists in this build yet, so there is nothing to finish.
void FinishPipelineWork() {}

}  // namespace quab2gpu

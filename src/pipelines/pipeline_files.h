// Pipeline files kept across runs.
#pragma once

namespace quab2gpu {

// Shutdown: lets the manifest writer drain and saves the pipeline library when it changed.
void FinishPipelineWork();

}  // namespace quab2gpu

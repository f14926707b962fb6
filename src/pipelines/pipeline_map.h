// The map of built graphics pipelines.
#pragma once

namespace quab2gpu {

// Frame begin, GPU idle, at a sample-count change. Under the shader lock moves every entry of
// the pipeline map into the retired list (kept until the process ends, so no recorded list
// loses a pipeline) and empties the map.
void RetireAllPipelines();

}  // namespace quab2gpu

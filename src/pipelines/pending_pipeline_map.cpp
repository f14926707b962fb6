// Throw-away stand-ins until the pipeline map lands; deleted then.
#include "pipelines/pipeline_map.h"

namespace quab2gpu {

std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader*, CompiledShader*,
                                              const PipelineKey&) {
  auto entry = std::make_shared<PipelineEntry>();
  entry->state.store(2);
  return entry;
}

bool KnownPipeline(const PipelineKey&) { return false; }

size_t PipelineMapSize() { return 0; }

void RetireAllPipelines() {}

}  // namespace quab2gpu

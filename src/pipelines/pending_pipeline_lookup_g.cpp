// Throw-away stand-ins, until their owners' definitions land, for what the pipeline lookup and
// the draw path call; deleted then.
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_key.h"
#include "pipelines/pipeline_map.h"

namespace quab2gpu {

PipelineKey MakePipelineKey(const DrawContext&, uint64_t vsHash, uint64_t psHash, bool, bool) {
  PipelineKey key;
  key.vsHash = vsHash;
  key.psHash = psHash;
  return key;
}

std::shared_ptr<PipelineEntry> FindPipelineEntry(const PipelineKey&) { return nullptr; }

}  // namespace quab2gpu

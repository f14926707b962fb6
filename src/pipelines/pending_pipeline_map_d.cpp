// Throw-away stand-ins until the shader records, the pipeline builds and the work status land;
// deleted then.
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/work_status.h"

namespace quab2gpu {

std::mutex& ShaderLock() {
  static std::mutex lock;
  return lock;
}

bool HasShaderOverride(uint64_t) { return false; }

void StartPipelineWorkers() {}

void QueuePipelineJob(std::function<void()>) {}

void RunBuildOnce(const std::shared_ptr<PipelineEntry>&) {}

void BuildPipeline(PipelineBuildState&) {}

void BeginBlockingJob(const std::string&) {}

}  // namespace quab2gpu

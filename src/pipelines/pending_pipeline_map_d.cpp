// Throw-away stand-ins until the pipeline builds and the work status land; deleted then.
#include "pipelines/pipeline_builds.h"
#include "pipelines/work_status.h"

namespace quab2gpu {

void StartPipelineWorkers() {}

void QueuePipelineJob(std::function<void()>) {}

void RunBuildOnce(const std::shared_ptr<PipelineEntry>&) {}

void BuildPipeline(PipelineBuildState&) {}

void BeginBlockingJob(const std::string&) {}

}  // namespace quab2gpu

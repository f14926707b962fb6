#include "pipelines/pipeline_files.h"

#include "common/config.h"

namespace quab2gpu {

// No manifest writer or library saver exists in this build yet, so there is nothing to finish.
void FinishPipelineWork() {}

std::filesystem::path PipelineManifestPath() { return GetConfig().cacheDir / L"pipelines.manifest"; }

void PipelineLibraryPath(std::filesystem::path* path) {
  *path = GetConfig().cacheDir / L"pipelines.bin";
}

}  // namespace quab2gpu

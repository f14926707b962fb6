// Pipeline files kept across runs.
#pragma once

#include <filesystem>

namespace quab2gpu {

// Shutdown: lets the manifest writer drain and saves the pipeline library when it changed.
void FinishPipelineWork();

// Any thread. "pipelines.manifest" in the cache folder, built on every call.
std::filesystem::path PipelineManifestPath();

// Any thread. "pipelines.bin" in the cache folder.
void PipelineLibraryPath(std::filesystem::path* path);

}  // namespace quab2gpu

// Pipeline files kept across runs in the cache folder: the pipeline library "pipelines.bin",
// the manifest "pipelines.manifest" and the refused pairs "movra-bad-pipelines.txt"; the
// library's saves and the shutdown step.
#pragma once

#include <filesystem>

namespace quab2gpu {

struct PipelineLibraryState;

// Any thread. "pipelines.manifest" in the cache folder, built on every call.
std::filesystem::path PipelineManifestPath();
// Any thread. "pipelines.bin" in the cache folder.
void PipelineLibraryPath(std::filesystem::path* path);
// Any thread. "movra-bad-pipelines.txt" in the cache folder, built once.
const std::filesystem::path& BadPipelinesPath();

// Any thread. Serializes and writes the library when pipelines were stored since the last save.
void SavePipelineLibrary(PipelineLibraryState& state);
// Thread body of a background save: below-normal priority, saves, clears the saving flag.
void PipelineLibrarySaver(PipelineLibraryState* state);

// Shutdown: lets the manifest writer drain (5 s at most) and saves the library when it changed.
void FinishPipelineWork();

}  // namespace quab2gpu

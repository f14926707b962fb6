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

// Any thread; takes the library lock shared. The state holds a pipeline library.
bool HasPipelineLibrary(PipelineLibraryState& state);

// Any thread. Serializes the library and writes it whole to "pipelines.bin" (through
// "pipelines.bin.tmp" and a rename) when it changed since the last save. A library that does
// not serialize, and a file that cannot be written or renamed, keep their changes for the next
// save; the first failed write or rename of the process is logged. With a read-only cache
// folder nothing is serialized or written, and the changes are dropped.
void SavePipelineLibrary(PipelineLibraryState& state);
// Thread body of a background save: below-normal priority, saves, clears the saving flag.
void PipelineLibrarySaver(PipelineLibraryState* state);

// Shutdown: lets the manifest writer drain (5 s at most) and saves the renderer's library when
// it changed. The second form saves `state` instead.
void FinishPipelineWork();
void FinishPipelineWork(PipelineLibraryState& state);

}  // namespace quab2gpu

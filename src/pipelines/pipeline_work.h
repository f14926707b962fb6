// The shader and pipeline services the frame end drives once a frame: the start-up precompile,
// queued static shaders, shader records, the pipeline map and its builds, seed pipelines and the
// pipeline-library save. Entries of the compile and build side that is not made yet do nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct PipelineLibraryState;

// A guest shader's compiled record. State 0 pending, 1 ready, 2 failed.
struct CompiledShader {
  std::atomic<int32_t> state{0};
};

// One pipeline of the pipeline map, held by shared ownership.
struct PipelineEntry {
  std::atomic<int32_t> state{0};  // 0 building, 1 ready, 2 failed
  std::atomic<bool> started{false};
};

// Frame-ending thread. The start-up precompile on the first call; later calls return at once.
void Precompile();
// Frame-ending thread. Installs queued static shaders within `budgetMs`; `out` may be null.
void CompilePendingShaders(double budgetMs, std::vector<CompiledShader*>* out);
// Any thread. The microcode file of a shader (stage 0 vertex, 1 pixel); false when absent or
// empty.
bool LoadShaderMicrocode(uint32_t stage, uint64_t hash, std::vector<uint32_t>& out);
// Drawing thread. The record of a shader, never null.
CompiledShader* GetShaderCached(uint64_t hash, const std::vector<uint32_t>& microcode,
                                bool isPixel, bool background);
// Any thread. The map entry of the pipeline, queueing its build when it is new.
std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader* vertex, CompiledShader* pixel,
                                              const PipelineKey& key);
// Any thread. The pipeline map holds the key.
bool KnownPipeline(const PipelineKey& key);
// Frame-ending thread. True when the seed key may leave the waiting list: its pipeline is
// known, or both shaders exist and its build was started (`built` counts those, at most 48 a
// pass).
bool SeedListedPipeline(uint32_t& built, const PipelineKey& key);
// Any thread. Pipeline builds and shader compiles under way.
std::atomic<int32_t>& PipelinesInFlight();
// Entry counts of the shader and pipeline maps, for the frame report.
size_t ShaderMapSize();
size_t PipelineMapSize();
// Thread body: saves the changed library, then clears the save-in-progress flag.
void PipelineLibrarySaver(PipelineLibraryState* state);

}  // namespace quab2gpu

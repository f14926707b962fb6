// The pipeline workers, their job queue and active limit, and the build job: refused pairs,
// library names, loads from and stores into the pipeline library, its compaction through the
// session library, the counters.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

// What a build job holds: its entry (kept alive by the map and the queued job), the complete
// description pointing into the two blobs it holds references on, and the key.
struct PipelineBuildState {
  PipelineEntry* entry = nullptr;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  Microsoft::WRL::ComPtr<ID3DBlob> vertexBlob;
  Microsoft::WRL::ComPtr<ID3DBlob> pixelBlob;
  PipelineKey key;
};

// Once per process (EnsurePipeline's first new entry).
void StartPipelineWorkers();
// clamp(3 × hardwareThreads / 4, 2, 12).
uint32_t PipelineWorkerCount(uint32_t hardwareThreads);
// Workers whose index is not below it take no jobs (unsigned); 0xFFFFFFFF: all.
std::atomic<uint32_t>& PipelineWorkerLimit();
// Any thread. Appends a job under the queue lock and wakes all workers.
void QueuePipelineJob(std::function<void()> job);
// Runs the entry's build when its started flag was clear.
void RunBuildOnce(const std::shared_ptr<PipelineEntry>& entry);
// The entry's build function: makes the pipeline, sets its state, lowers WorkStatus's active.
void BuildPipeline(PipelineBuildState& build);
// The wide name of a pipeline in the library (86 characters).
std::wstring PipelineLibraryName(const PipelineBuildState& build);
// A pipeline of this run into the session library, compacting when it holds the manifest's.
void StoreSessionPipeline(const std::wstring& name, ID3D12PipelineState* pipeline);

std::atomic<uint32_t>& PipelinesBuilt();
std::atomic<uint32_t>& PipelinesFromCache();

// Running under Wine and MOVRA_WINE_WAIT_PIPELINES unset.
bool WineSkipsPipelineWaits();
// The wait predicate: the entry's state is no longer 0.
bool PipelineBuilt(const PipelineEntry& entry);

}  // namespace quab2gpu

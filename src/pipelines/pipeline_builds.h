// The pipeline workers, their job queue and active limit, and the build job: refused pairs,
// library names, loads from and stores into the pipeline library, its compaction through the
// session library, the counters.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct Manifest;
struct PipelineLibraryState;

// What a build job holds: its entry (kept alive by the map and the queued job), the complete
// description pointing into the two blobs it holds references on, and the key.
struct PipelineBuildState {
  PipelineEntry* entry = nullptr;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  Microsoft::WRL::ComPtr<ID3DBlob> vertexBlob;
  Microsoft::WRL::ComPtr<ID3DBlob> pixelBlob;
  PipelineKey key;
};

// Once per process (EnsurePipeline's first new entry); later calls return at once. Starts
// PipelineWorkerCount(hardware threads) detached workers "movra pipelines", below normal.
void StartPipelineWorkers();
// clamp(3 × hardwareThreads / 4, 2, 12).
uint32_t PipelineWorkerCount(uint32_t hardwareThreads);
// Workers whose index is not below it take no jobs (unsigned); 0xFFFFFFFF: all. A change wakes
// nobody: idle workers look again every 100 ms.
std::atomic<uint32_t>& PipelineWorkerLimit();
// Any thread. Appends a job under the queue lock and wakes all workers.
void QueuePipelineJob(std::function<void()> job);
// Any thread. The index of the pipeline worker running the calling thread, -1 on any other.
int32_t CurrentPipelineWorker();
// Any thread, for tests. How often worker `index` has looked at the queue under its lock.
uint64_t PipelineWorkerLooks(uint32_t index);

// Runs the entry's build when its started flag was clear.
void RunBuildOnce(const std::shared_ptr<PipelineEntry>& entry);
// The entry's build function: makes the pipeline, sets its state, lowers WorkStatus's active
// and the pipelines in flight. On the renderer's device, library and the process's manifest;
// the second form on the given ones.
void BuildPipeline(PipelineBuildState& build);
void BuildPipeline(PipelineBuildState& build, ID3D12Device* device,
                   PipelineLibraryState& library, Manifest& manifest);
// The wide name of a pipeline in the library (86 characters).
std::wstring PipelineLibraryName(const PipelineBuildState& build);
// A pipeline of this run into the session library, compacting when it holds the manifest's.
// The first form on the renderer's library and the process's manifest.
void StoreSessionPipeline(const std::wstring& name, ID3D12PipelineState* pipeline);
void StoreSessionPipeline(PipelineLibraryState& library, Manifest& manifest,
                          const std::wstring& name, ID3D12PipelineState* pipeline);

// (vertex hash, pixel hash) pairs that are never built.
using RefusedPipelineSet = std::set<std::pair<uint64_t, uint64_t>>;
// Any thread. Adds the pair of every line that scans as "%llx %llx"; any other line but a blank
// one is skipped with a log line naming it. A file that does not open adds nothing. Returns how
// many pairs it read.
size_t ReadRefusedPipelines(const std::filesystem::path& file, RefusedPipelineSet& refused);

std::atomic<uint32_t>& PipelinesBuilt();
std::atomic<uint32_t>& PipelinesFromCache();

// Running under Wine and MOVRA_WINE_WAIT_PIPELINES unset.
bool WineSkipsPipelineWaits();
// The wait predicate: the entry's state is no longer 0.
bool PipelineBuilt(const PipelineEntry& entry);

}  // namespace quab2gpu

// The process-wide map of graphics pipelines, guarded by the shader lock, and EnsurePipeline,
// the one place its entries are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct CompiledShader;

// Caller holds the shader lock. The key's entry, making it (description, manifest record,
// queued build) when it is new; never null. A motion-variant key (flags bit 10) is built only
// from ready motion variants of both shaders, asked for here (GetMotionVariant) when base
// shaders are passed: while one cannot be made or still compiles the failed entry comes back
// and the key stays unknown, so a later call with the variants ready builds it.
std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader* vertex, CompiledShader* pixel,
                                              const PipelineKey& key);
// Caller holds the shader lock. The map's entry for the key, or null.
std::shared_ptr<PipelineEntry> FindPipelineEntry(const PipelineKey& key);
// Any thread; takes the shader lock. The map holds the key.
bool KnownPipeline(const PipelineKey& key);
// Any thread not holding the shader lock (it takes it). The shader of `hash` (an override
// alias, say) is compiled and drawn with: it is ready and a ready pipeline of the map has it as
// its vertex or pixel shader. A ready shader whose pipelines still build is not in use yet.
bool IsShaderInUse(uint64_t hash);
// Any thread. The one failed entry (state 2, started, no pipeline, no build).
std::shared_ptr<PipelineEntry> FailedPipelineEntry();
// Any thread; takes the shader lock. Entries of the map.
size_t PipelineMapSize();
// Any thread; takes the shader lock. Entries of the map whose build has not ended (state 0).
size_t PendingPipelineCount();

// What EnsurePipeline asks of its neighbours for a new entry: the override test, the manifest
// records, the worker start, the work status and the pipeline job queue. The process's own
// unless a test installs its stand-ins (platform/wired_table.h).
struct PipelineMapSteps {
  bool (*hasShaderOverride)(uint64_t hash);
  void (*recordShader)(bool isPixel, uint64_t hash, const std::vector<uint32_t>& microcode);
  void (*recordPipeline)(const PipelineKey& key);
  void (*startPipelineWorkers)();
  void (*beginBlockingJob)(const std::string& label);
  void (*queuePipelineJob)(std::function<void()> job);
};
PipelineMapSteps SystemPipelineMapSteps();
const PipelineMapSteps& PipelineMapStepHooks();
// Set-up or a test, before any EnsurePipeline.
void InstallPipelineMapSteps(const PipelineMapSteps& steps);

// Frame begin, GPU idle, at a sample-count change. Under the shader lock moves every entry of
// the pipeline map into the retired list (kept until the process ends, so no recorded list
// loses a pipeline) and empties the map.
void RetireAllPipelines();

}  // namespace quab2gpu

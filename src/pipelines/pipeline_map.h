// The process-wide map of graphics pipelines, guarded by the shader lock, and EnsurePipeline,
// the one place its entries are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct CompiledShader;

// Caller holds the shader lock. The key's entry, making it (description, manifest record,
// queued build) when it is new; never null.
std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader* vertex, CompiledShader* pixel,
                                              const PipelineKey& key);
// Caller holds the shader lock. The map's entry for the key, or null.
std::shared_ptr<PipelineEntry> FindPipelineEntry(const PipelineKey& key);
// Any thread; takes the shader lock. The map holds the key.
bool KnownPipeline(const PipelineKey& key);
// Any thread. The one failed entry (state 2, started, no pipeline, no build).
std::shared_ptr<PipelineEntry> FailedPipelineEntry();
// Any thread. Entries of the map.
size_t PipelineMapSize();

// Frame begin, GPU idle, at a sample-count change. Under the shader lock moves every entry of
// the pipeline map into the retired list (kept until the process ends, so no recorded list
// loses a pipeline) and empties the map.
void RetireAllPipelines();

}  // namespace quab2gpu

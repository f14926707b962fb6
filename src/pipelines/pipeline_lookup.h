// The draw path's pipeline lookup (per-thread memo and map in front of the pipeline map) and
// the policy for a pipeline or shader that is not ready: skip the draw, build it here, or wait
// while working ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_entry.h"

namespace quab2gpu {

struct CompiledShader;

// Drawing thread. The draw's pipeline state, or null to leave the draw out (for `motion`: use
// the plain pipeline).
ID3D12PipelineState* GetPipeline(CompiledShader* vertex, CompiledShader* pixel, bool depthOnly,
                                 bool facing, bool motion, bool stripCut, bool coverage);
// Drawing thread. The skip, drop and wait policy for one entry.
ID3D12PipelineState* WaitForPipeline(const std::shared_ptr<PipelineEntry>& entry, bool depthOnly);
// Drawing thread. Whether a draw may be left out while what it needs is built.
bool MaySkipDraw(bool depthOnly, uint32_t blendControl);
// Any thread. Returns when `ready` holds and no lookahead or urgent compile is outstanding, or
// after 180 s.
void WaitWithLookahead(const std::function<bool()>& ready);

}  // namespace quab2gpu

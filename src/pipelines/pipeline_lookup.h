// The draw path's pipeline lookup (per-thread memo and map in front of the pipeline map) and
// the policy for a pipeline or shader that is not ready: skip the draw, build it here, or wait
// while working ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct CompiledShader;
struct DrawContext;

// Drawing thread, with its context (register view, current shader hashes, draw flags). The
// draw's pipeline state, or null to leave the draw out (for `motion`: use the plain pipeline).
// A pipeline the thread has seen ready costs a key comparison or one lookup in the context's own
// map, without a lock or an allocation.
ID3D12PipelineState* GetPipeline(DrawContext& context, CompiledShader* vertex,
                                 CompiledShader* pixel, bool depthOnly, bool facing, bool motion,
                                 bool stripCut, bool coverage);
// Drawing thread. The skip, drop and wait policy for one entry; sets the context's wait subject.
ID3D12PipelineState* WaitForPipeline(DrawContext& context,
                                     const std::shared_ptr<PipelineEntry>& entry, bool depthOnly);
// Drawing thread. Whether a draw may be left out while what it needs is built; reads the
// context's draw flags.
bool MaySkipDraw(const DrawContext& context, bool depthOnly, uint32_t blendControl);
// Any drawing thread, with the context whose wait subject the reports name. Returns when `ready`
// holds and no lookahead or urgent compile is outstanding, or after 180 s; past 150 ms it holds
// the present, past 20 s it reports a hang once.
void WaitWithLookahead(const DrawContext& context, const std::function<bool()>& ready);

// Drawing thread, at its first GetPipeline: the context's empty pipeline map and its release.
void InitPipelineThreadMap(DrawContext& context);

// Process-wide, any thread. The end of the last warm-up (precompile, seed build, a wait over
// 2 s), NowNs time, 0 until one ended; MarkWarmUpEnd moves it forward only.
std::atomic<int64_t>& WarmUpEndNs();
void MarkWarmUpEnd(int64_t now);
// Process-wide, any thread. Set while a warm-up or a wait holds the renderer and re-presents;
// read by the progress overlay.
std::atomic<bool>& PresentHeld();

// What the lookup and the waits reach outside themselves, as a wired table so that tests run
// them on stand-ins: the renderer's pipeline generation, the pipeline map (both map entries are
// called under the shader lock), the Wine answer, the lookahead and its prewarm pass, the held
// present and the warm-up's shader work.
struct PipelineLookupSteps {
  uint32_t (*pipelineGeneration)();
  std::shared_ptr<PipelineEntry> (*findPipelineEntry)(const PipelineKey& key);
  std::shared_ptr<PipelineEntry> (*ensurePipeline)(CompiledShader* vertex, CompiledShader* pixel,
                                                   const PipelineKey& key);
  bool (*wineSkipsPipelineWaits)();  // asked once per process by the system's step
  void (*lookAhead)(const DrawContext& context);
  bool (*prewarmPass)();
  size_t (*prewarmListSize)();
  void (*holdPresent)();
  void (*compilePendingShaders)(double budgetMs, std::vector<CompiledShader*>* out);
  void (*scanGuestShaders)(uint32_t threads);
  bool (*precompileDone)();
};

// Process-wide, any thread: the steps as installed, the system's own until then.
const PipelineLookupSteps& PipelineLookupStepHooks();
// Set-up thread or a test, before the wiring is sealed.
void InstallPipelineLookupSteps(const PipelineLookupSteps& steps);
PipelineLookupSteps SystemPipelineLookupSteps();

}  // namespace quab2gpu

// The start-up precompile (Precompile, declared in pipelines/pipeline_work.h, with the warm-up
// state of pipelines/warmup.h): the manifest phase that rebuilds the pipelines "pipelines.manifest"
// lists before the game's first real frames, the static-shader phase and the finish. What it
// reaches outside itself goes through a wired table, so tests run it on stand-ins and a fake
// clock (its sleeps are the clock's sleepMs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct CompiledShader;

struct PrecompileSteps {
  // A copy of the manifest pipeline list the renderer read at start.
  void (*manifestPipelines)(std::vector<PipelineKey>& out);
  // The shader map's record of the hash, or null; takes the shader lock, makes nothing.
  CompiledShader* (*findShader)(uint64_t hash);
  bool (*loadShaderMicrocode)(uint32_t stage, uint64_t hash, std::vector<uint32_t>& words);
  CompiledShader* (*getShaderCached)(uint64_t hash, const std::vector<uint32_t>& microcode,
                                     bool isPixel, bool background);
  // Under the shader lock: EnsurePipeline for the key unless the pipeline map holds it already;
  // true when it started a build.
  bool (*startPipeline)(CompiledShader* vertex, CompiledShader* pixel, const PipelineKey& key);
  // Under the shader lock: entries of the pipeline map still building.
  size_t (*pendingPipelines)();
  int32_t (*urgentCompiles)();
  void (*holdPresent)();
  void (*setPictureSize)(uint32_t width, uint32_t height);
  void (*showPicture)(const std::vector<uint32_t>& picture);
  // The cached output height, fetched from the presenter first when it is still 0.
  uint32_t (*outputHeight)();
  bool (*runningUnderWine)();
  void (*markWarmUpEnd)(int64_t now);
  void (*precompileStaticShaders)();
  void (*seedPipelines)();
};

// Process-wide, any thread: the steps as installed, the system's own until then.
const PrecompileSteps& PrecompileStepHooks();
// Set-up thread or a test, before the wiring is sealed.
void InstallPrecompileSteps(const PrecompileSteps& steps);
PrecompileSteps SystemPrecompileSteps();

// Frame-ending thread. The whole step as Precompile runs it on its first call, without the
// once-per-process guard (tests run it again and again): MOVRA_NO_PRECOMPILE, the manifest phase
// with `waitSeconds` as its no-progress limit (0 or less: none), the Wine thread limit, the
// static-shader phase and the finish. Sets the precompile-done flag on every way out.
void RunPrecompile(int waitSeconds);

// MOVRA_PRECOMPILE_WAIT_S's text as PrecompileWaitSeconds reads it: the C library's decimal
// conversion (leading digits; none gives 0), 120 for null.
int ParsePrecompileWaitSeconds(const char* text);

// The loading screen's size for an output height: the height clamped to 720..2160, the width
// 16:9 of it with the lowest bit cleared.
void LoadingScreenSize(uint32_t outputHeight, uint32_t* width, uint32_t* height);

}  // namespace quab2gpu

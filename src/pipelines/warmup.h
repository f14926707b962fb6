// The start-up warm-up's shared state and steps: the precompile (pipelines/precompile.cpp), the
// static and found shaders (pipelines/static_shaders.cpp), the seed pipelines
// (pipelines/seed_pipelines.cpp) and the loading screens they show; the progress overlay reads
// the counters and the held-present flag. Precompile itself is declared in
// pipelines/pipeline_work.h.
#pragma once

#include <atomic>
#include <cstdint>

namespace quab2gpu {

// Any thread. The manifest phase's progress: pipelines listed and walked so far. The renderer
// sets the total first, when it reads the manifest.
std::atomic<uint32_t>& PrecompilePipelineTotal();
std::atomic<uint32_t>& PrecompilePipelineDone();
// Any thread. Set just before each HoldPresent of a warm-up screen, cleared at the end of each
// phase; the overlay draws its lines over held presents while it is set.
std::atomic<bool>& WarmupHeldPresent();
// Any thread. Set once when the precompile has finished or was skipped.
std::atomic<bool>& PrecompileDoneFlag();

// Any thread. MOVRA_PRECOMPILE_WAIT_S as a decimal integer (leading digits; none gives 0), 120
// when unset: the manifest phase's no-progress limit in seconds, 0 or less for none.
int PrecompileWaitSeconds();

// Frame-ending thread, inside the warm-up. One loading screen: the host's sized picture (the
// cached output height clamped to 720..2160, 16:9) or its 1280 x 720 one shown with ShowPicture;
// when the host draws none and `holdFallback`, the held-present flag set and HoldPresent.
void ShowLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, bool holdFallback);

// Frame-ending thread, inside the precompile. The static shaders of the game glue and the seed
// list's "V" lines handed to the compile workers, with their wait.
void PrecompileStaticShaders();
// Frame-ending thread, at the precompile's end. The pipelines of the host's seed list.
void SeedPipelines();
// Frame-ending thread. SeedPipelines, then Host::bootDone when the slot is set: the static
// phase's clean-up path.
void FinishPrecompile();

}  // namespace quab2gpu

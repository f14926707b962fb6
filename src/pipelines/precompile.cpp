/*
 * Runs the start-up warm-up once per process: it loads the shaders the stored pipeline keys name,
 * starts the pipelines whose two shaders are ready, and waits for the builds with a limit on time
 * without progress. The static shaders, the seed pipelines and the host's boot callback follow in
 * that order. Shared atomics carry the progress to readers outside, and the done flag is stored
 * last. Work outside this code is reached through a table of function pointers, apart from the
 * host table, the clock, the environment and the worker limit.
 */
#include "pipelines/precompile.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_lookup.h"
#include "pipelines/warmup.h"
#include "platform/clock.h"
#include "platform/wine.h"
#include "platform/wired_table.h"
#include "renderer/picture_display.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000 * kMs;
constexpr size_t kShadersPerPass = 64;
constexpr size_t kKeysPerPass = 256;
constexpr int64_t kScreenPeriodNs = 33 * kMs;
constexpr int64_t kHeldScreensNs = 2 * kS;
constexpr int64_t kWaitLogPeriodNs = 10 * kS;
constexpr uint32_t kWinePipelineThreads = 3;
constexpr int kDefaultWaitSeconds = 120;
constexpr uint32_t kPictureWidth = 1280;
constexpr uint32_t kPictureHeight = 720;

// Atomic because other threads read these while the warm-up runs. pipelineDone counts keys the
// walk has passed, not finished builds, so it can equal pipelineTotal while pipelines still
// compile.
struct WarmupState {
  std::atomic<uint32_t> pipelineTotal{0};
  std::atomic<uint32_t> pipelineDone{0};
  std::atomic<bool> heldPresent{false};
  std::atomic<bool> done{false};
  std::atomic<bool> ran{false};
};

// Never destroyed: the overlay and the compile workers read it while the process ends.
WarmupState& State() {
  static WarmupState* state = new WarmupState;
  return *state;
}

WiredTable<PrecompileSteps>& StepsTable() {
  static WiredTable<PrecompileSteps> table(SystemPrecompileSteps());
  return table;
}

void SystemManifestPipelines(std::vector<PipelineKey>& out) { out = RendererState().rebuildList; }

bool SystemStartPipeline(CompiledShader* vertex, CompiledShader* pixel, const PipelineKey& key) {
  // The lookup and the making share one hold of the lock, so no other thread can add the key
  // between them.
  std::lock_guard<std::mutex> lock(ShaderLock());
  if (FindPipelineEntry(key) != nullptr) return false;
  EnsurePipeline(vertex, pixel, key);
  return true;
}

int32_t SystemUrgentCompiles() { return UrgentCompilesQueued().load(); }

// One shader of the manifest, vertex (0) or pixel (1).
struct ListedShader {
  uint32_t stage;
  uint64_t hash;
};

// The shaders of the keys in their order of first appearance, the vertex shader of a key before
// its pixel shader, each pair once.
std::vector<ListedShader> ShadersOf(const std::vector<PipelineKey>& keys) {
  struct PairHash {
    size_t operator()(const std::pair<uint32_t, uint64_t>& pair) const {
      // Doubling the hash leaves the low bit for the stage: hash 5 gives 10 as a vertex shader and
      // 11 as a pixel shader. The top bit lost by doubling can only cause a collision, since the
      // set still compares whole pairs.
      return std::hash<uint64_t>()(pair.second * 2 + pair.first);
    }
  };
  std::unordered_set<std::pair<uint32_t, uint64_t>, PairHash> seen;
  std::vector<ListedShader> shaders;
  for (const PipelineKey& key : keys) {
    if (seen.emplace(0, key.vsHash).second) shaders.push_back({0, key.vsHash});
    if (seen.emplace(1, key.psHash).second) shaders.push_back({1, key.psHash});
  }
  return shaders;
}

// The shader map's record of a listed shader, read from its microcode file and asked for when
// the map has none yet; null when the file is missing or unreadable.
CompiledShader* ListedRecord(const PrecompileSteps& steps, uint32_t stage, uint64_t hash,
                             std::vector<uint32_t>& words, size_t& loaded) {
  // The map is asked first, so a shader already known costs no file read and does not count as
  // loaded.
  if (CompiledShader* known = steps.findShader(hash)) return known;
  if (!steps.loadShaderMicrocode(stage, hash, words)) return nullptr;
  ++loaded;
  return steps.getShaderCached(hash, words, stage == 1, false);
}

// The manifest phase: walks the shaders and the keys, starts what it can, shows the screens, and
// goes on when nothing is left or nothing moved for `waitSeconds`.
void ManifestPhase(const PrecompileSteps& steps, int waitSeconds) {
  WarmupState& state = State();
  const int64_t t0 = NowNs();
  std::vector<PipelineKey> keys;
  steps.manifestPipelines(keys);
  const std::vector<ListedShader> shaders = ShadersOf(keys);
  state.pipelineTotal.store(static_cast<uint32_t>(keys.size()));
  state.pipelineDone.store(0);
  LogPrintf("precompile: %zu shaders and %zu pipelines stored", shaders.size(), keys.size());

  // The product is made in 64 bits: even the largest int of seconds, about 2.1e18 ns, fits. 0
  // stands for no limit in both checks below.
  const int64_t limitNs = waitSeconds > 0 ? int64_t{waitSeconds} * kS : 0;
  const uint32_t total = static_cast<uint32_t>(keys.size());
  size_t i = 0;
  size_t j = 0;
  size_t loaded = 0;
  size_t started = 0;
  // Starting at the maximum makes the first waiting pass count as progress, so the wait gets its
  // full limit however long the walk took.
  uint64_t lowestOutstanding = std::numeric_limits<uint64_t>::max();
  // A walk held at a key whose shader never leaves pending is bounded like the wait after it:
  // the walk's own moves count as progress.
  int64_t lastProgress = t0;
  int64_t waitStart = 0;
  int64_t lastWaitLog = 0;
  bool waitLogged = false;
  int64_t lastScreen = 0;
  bool screenShown = false;
  std::vector<uint32_t> words;
  for (;;) {
    const size_t walkedBefore = i + j;
    // At most 64 shaders a pass keeps the screen and the time checks running between batches. A
    // shader without a readable file is passed over, as the continue still advances i.
    for (size_t n = 0; n < kShadersPerPass && i < shaders.size(); ++n, ++i) {
      const ListedShader& shader = shaders[i];
      if (steps.findShader(shader.hash) != nullptr) continue;
      if (!steps.loadShaderMicrocode(shader.stage, shader.hash, words)) continue;
      steps.getShaderCached(shader.hash, words, shader.stage == 1, false);
      ++loaded;
    }
    // The for header leaves j alone: it moves only at the end of the body, so a break on a pending
    // shader keeps the same key for the next pass. Keys with a missing or failed shader are passed
    // without a build and still count as done, otherwise the walk could not end.
    for (size_t n = 0; n < kKeysPerPass && j < keys.size(); ++n) {
      const PipelineKey& key = keys[j];
      CompiledShader* vertex = ListedRecord(steps, 0, key.vsHash, words, loaded);
      CompiledShader* pixel = ListedRecord(steps, 1, key.psHash, words, loaded);
      if (vertex != nullptr && pixel != nullptr) {
        const int32_t vs = vertex->state.load(std::memory_order_acquire);
        const int32_t ps = pixel->state.load(std::memory_order_acquire);
        if (vs == 0 || ps == 0) break;  // visited again on the next pass
        if (vs == 1 && ps == 1 && steps.startPipeline(vertex, pixel, key)) ++started;
      }
      ++j;
      state.pipelineDone.fetch_add(1);
    }
    const size_t pending = steps.pendingPipelines();

    int64_t e = NowNs();
    const bool walking = i < shaders.size() || j < keys.size();
    if (walking) {
      // A move of either index counts, so a walk held at one key still makes progress while
      // shaders are being loaded.
      if (i + j != walkedBefore) lastProgress = e;
      if (limitNs > 0 && e - lastProgress > limitNs) {
        const int32_t urgent = steps.urgentCompiles();
        LogPrintf("precompile: going on after %d s without a finished pipeline; %zu pipelines "
                  "and %d shader compiles finish in the background",
                  waitSeconds, pending, std::max(urgent, 0));
        break;
      }
    } else {
      const int32_t urgent = steps.urgentCompiles();
      // Both counts must be at zero, since a shader compile can still be queued when no pipeline
      // is pending.
      if (urgent <= 0 && pending == 0) break;
      e = NowNs();
      if (waitStart == 0) waitStart = e;
      const uint64_t outstanding = pending + static_cast<uint64_t>(std::max(urgent, 0));
      // Only a new low counts as progress. With outstanding work of 12, 10, 11, 10, 9, the values
      // 12, 10 and 9 restart the limit, while 11 and the second 10 do not; work that merely comes
      // and goes cannot extend the wait forever.
      if (outstanding < lowestOutstanding) {
        lowestOutstanding = outstanding;
        lastProgress = e;
      }
      if (!waitLogged || e - lastWaitLog > kWaitLogPeriodNs) {
        LogPrintf("precompile: waiting for %zu pipelines and %d shader compiles (%.0f s)", pending,
                  std::max(urgent, 0), static_cast<double>(e - waitStart) / 1e9);
        lastWaitLog = e;
        waitLogged = true;
      }
      if (limitNs > 0 && e - lastProgress > limitNs) {
        LogPrintf("precompile: going on after %d s without a finished pipeline; %zu pipelines "
                  "and %d shader compiles finish in the background",
                  waitSeconds, pending, std::max(urgent, 0));
        break;
      }
    }

    // The loop turns about once a millisecond, so without this pacing a picture would be drawn on
    // nearly every pass.
    if (!screenShown || e - lastScreen > kScreenPeriodNs) {
      if (e - t0 <= kHeldScreensNs) {
        // Short precompiles show no loading screen: the last frame stays up.
        state.heldPresent.store(true);
        steps.holdPresent();
      } else {
        uint32_t done = 0;
        if (walking) {
          // While keys are still being walked the bar stops at nine tenths: with 1000 keys, j =
          // 950 shows 900. The 64-bit product keeps 9 * total from overflowing.
          done = std::min(static_cast<uint32_t>(j), static_cast<uint32_t>(uint64_t{9} * total / 10));
        } else {
          // The pending count covers the whole map, not just the manifest's keys, so it can exceed
          // total; the bar then shows 0 instead of wrapping.
          done = pending < total ? total - static_cast<uint32_t>(pending) : 0;
        }
        ShowLoadingScreen(L"COMPILING SHADERS", done, total, true);
      }
      lastScreen = e;
      screenShown = true;
    }
    Clock().sleepMs(1);
  }

  // Every break of the loop comes through here, so the hold does not outlast the phase and the
  // overlay stops reporting a held picture.
  state.heldPresent.store(false);
  if (!keys.empty()) steps.markWarmUpEnd(NowNs());
  LogPrintf("precompile: done in %.1f s (%zu shaders loaded, %zu pipelines started)",
            static_cast<double>(NowNs() - t0) / 1e9, loaded, started);
}

}  // namespace

PrecompileSteps SystemPrecompileSteps() {
  return PrecompileSteps{
      .manifestPipelines = SystemManifestPipelines,
      .findShader = FindShader,
      .loadShaderMicrocode = LoadShaderMicrocode,
      .getShaderCached = GetShaderCached,
      .startPipeline = SystemStartPipeline,
      .pendingPipelines = PendingPipelineCount,
      .urgentCompiles = SystemUrgentCompiles,
      .holdPresent = HoldPresent,
      .setPictureSize = SetLoadingPictureSize,
      .showPicture = ShowPicture,
      .outputHeight = OutputHeight,
      .runningUnderWine = RunningUnderWine,
      .markWarmUpEnd = MarkWarmUpEnd,
      .precompileStaticShaders = PrecompileStaticShaders,
      .seedPipelines = SeedPipelines,
  };
}

const PrecompileSteps& PrecompileStepHooks() { return StepsTable().Get(); }

void InstallPrecompileSteps(const PrecompileSteps& steps) { StepsTable().Install(steps); }

std::atomic<uint32_t>& PrecompilePipelineTotal() { return State().pipelineTotal; }
std::atomic<uint32_t>& PrecompilePipelineDone() { return State().pipelineDone; }
std::atomic<bool>& WarmupHeldPresent() { return State().heldPresent; }
std::atomic<bool>& PrecompileDoneFlag() { return State().done; }

int ParsePrecompileWaitSeconds(const char* text) {
  if (text == nullptr) return kDefaultWaitSeconds;
  // As atoi, without its undefined result past the range of int.
  const long value = std::strtol(text, nullptr, 10);
  // Where long has 64 bits, 3000000000 becomes 2147483647 here; where it has 32, strtol has
  // already limited the value and these tests are never true.
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

int PrecompileWaitSeconds() {
  // The environment is read on the first call only; later changes to the variable have no effect.
  static const int seconds = ParsePrecompileWaitSeconds(std::getenv("MOVRA_PRECOMPILE_WAIT_S"));
  return seconds;
}

void LoadingScreenSize(uint32_t outputHeight, uint32_t* width, uint32_t* height) {
  // An output height of 1080 gives 1920 x 1080 and 500 gives 1280 x 720. For 1000 the division
  // gives 1777, which the mask lowers to 1776.
  const uint32_t h = std::clamp<uint32_t>(outputHeight, 720, 2160);
  *height = h;
  *width = (16 * h / 9) & ~1u;
}

// Tries the host's sized drawer, then its fixed 1280 x 720 one, and with holdFallback keeps the
// last frame up when both are absent or fail.
void ShowLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, bool holdFallback) {
  const PrecompileSteps& steps = PrecompileStepHooks();
  const Host& host = GetHost();
  std::vector<uint32_t> picture;
  if (host.drawLoadingScreenSized != nullptr) {
    uint32_t width = 0;
    uint32_t height = 0;
    LoadingScreenSize(steps.outputHeight(), &width, &height);
    // The picture must hold exactly one word per pixel, 921600 for 1280 x 720; another count falls
    // through to the fixed-size drawer. The size is set before the picture is shown, so the two
    // agree.
    if (host.drawLoadingScreenSized(title, done, total, width, static_cast<int>(height),
                                    &picture) &&
        picture.size() == size_t{width} * height) {
      steps.setPictureSize(width, height);
      steps.showPicture(picture);
      return;
    }
    // Drops whatever a failed sized draw left, so the fixed-size drawer starts from an empty
    // picture.
    picture.clear();
  }
  steps.setPictureSize(kPictureWidth, kPictureHeight);
  if (host.drawLoadingScreen != nullptr && host.drawLoadingScreen(title, done, total, &picture)) {
    steps.showPicture(picture);
    return;
  }
  if (!holdFallback) return;
  State().heldPresent.store(true);
  steps.holdPresent();
}

void FinishPrecompile() {
  PrecompileStepHooks().seedPipelines();
  if (auto bootDone = GetHost().bootDone) bootDone();
}

void RunPrecompile(int waitSeconds) {
  const PrecompileSteps& steps = PrecompileStepHooks();
  WarmupState& state = State();
  // This way out sets the flag alone: the manifest phase, the static shaders, the seeds and the
  // boot callback are all skipped.
  if (EnvironmentSet("MOVRA_NO_PRECOMPILE")) {
    state.done.store(true);
    return;
  }
  ManifestPhase(steps, waitSeconds);
  // The limit is lowered after the manifest phase, so its own loop runs under the previous worker
  // limit.
  if (steps.runningUnderWine() && !EnvironmentSet("MOVRA_ALL_PIPELINE_THREADS")) {
    PipelineWorkerLimit().store(kWinePipelineThreads);
    LogPrintf("precompile: 3 pipeline threads from now on (Wine)");
  }
  try {
    if (!EnvironmentSet("MOVRA_NO_STATIC_SHADERS") && GetHost().loadStaticShaders != nullptr)
      steps.precompileStaticShaders();
  } catch (...) {
    // The seed pipelines and the boot's end do not hang on the static shaders.
    FinishPrecompile();
    state.done.store(true);
    throw;
  }
  FinishPrecompile();
  // Stored after the finish, so the flag appears only once the seeding and the boot callback have
  // returned.
  state.done.store(true);
}

void Precompile() {
  // The exchange lets exactly one caller through. A second caller returns at once even while the
  // first is still running, so a return from here does not mean the warm-up is over; the done flag
  // tells that.
  if (State().ran.exchange(true)) return;
  RunPrecompile(PrecompileWaitSeconds());
}

}  // namespace quab2gpu

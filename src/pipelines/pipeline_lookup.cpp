/*
 * Finds a draw's pipeline and decides what happens while it is not ready. GetPipeline builds the
 * key and tries the thread's memo, then its own map, then the shared map under the shader lock,
 * where a missing entry is created. An unfinished entry goes to WaitForPipeline, which may skip
 * the draw, build on the calling thread, or enter WaitWithLookahead. That loop prepares pipelines
 * for later draws while it waits and keeps the picture presented. Long waits move the warm-up end
 * forward, which MaySkipDraw reads in turn to decide whether opaque draws may be left out.
 */
#include "pipelines/pipeline_lookup.h"

#include <mutex>
#include <thread>
#include <unordered_map>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/lookahead.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_scan.h"
#include "pipelines/warmup.h"
#include "pipelines/work_status.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/frame_begin.h"
#include "renderer/perf_report.h"
#include "renderer/picture_display.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {

// The pipelines one drawing thread has seen ready, owned by its DrawContext. Every pipeline in
// it belongs to an entry that the pipeline map, or its retired list, keeps until the process
// ends, so the raw pointers never dangle.
struct PipelineThreadMap {
  std::unordered_map<PipelineKey, ID3D12PipelineState*, PipelineKeyHasher> map;
  // The key answered last. A run of draws with the same state is matched by one comparison,
  // without hashing.
  PipelineKey memoKey;
  ID3D12PipelineState* memoPipeline = nullptr;  // null: no memo
  // The renderer generation the map was filled under; GetPipeline empties the map when it differs.
  uint32_t generation = 0;
};

namespace {

constexpr uint32_t kBlendControlRegister = 0x2201;

constexpr uint32_t kCoverageDepthMask = 0x77;
constexpr uint32_t kCoverageDepth = 0x72;  // stencil off, depth test on, no depth write, always
// Bits 24-27 of the key's mode word, where MakePipelineKey puts the colour write mask.
constexpr uint32_t kColourWriteBits = 0x0F000000u;
// The flags set in this file lie above bits 0 to 2, which MakePipelineKey fills, so they can
// simply be ORed in.
constexpr uint32_t kPipelineFlagStripCut = 1u << 8;
constexpr uint32_t kPipelineFlagCoverage = 1u << 9;

// Times here are in nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kLockWaitReportNs = 2 * kMs;
constexpr int64_t kWaitReportNs = 2 * kMs;
constexpr int64_t kWinePollNs = 20 * kMs;
constexpr uint64_t kWineNoticeLimit = 20;
constexpr int64_t kLookaheadPeriodNs = 400 * kMs;
constexpr int64_t kHangReportNs = 20'000 * kMs;
constexpr int64_t kWaitLimitNs = 180'000 * kMs;
constexpr int64_t kHoldAfterNs = 150 * kMs;
constexpr int64_t kHeldPresentPeriodNs = 33 * kMs;
constexpr int64_t kWarmUpWaitNs = 2'000 * kMs;
constexpr int64_t kStallReportNs = 20 * kMs;
constexpr int64_t kSettledNs = 4'000 * kMs;

// Colour blending as the pipeline sees it: source ONE, destination ZERO is opaque.
constexpr uint32_t kColourBlendMask = 0x1F1F;
// Only the factor fields, bits 0-4 and 8-12, are compared. 0x00010001 masks to 0x0001 and is
// opaque; 0x00010706 masks to 0x0706 and is blended.
constexpr uint32_t kOpaqueBlend = 0x0001;

void ReleasePipelineThreadMap(PipelineThreadMap* map) { delete map; }

// Draws left out for a pipeline or shader still being made; several drawing threads count.
void CountSkippedDraw() {
  std::atomic_ref<uint32_t>(Perf().drawsSkippedForPipelines)
      .fetch_add(1, std::memory_order_relaxed);
}

bool MotionUrgent() {
  static const bool urgent = EnvironmentSet("MOVRA_MOTION_URGENT");
  return urgent;
}

bool SystemWineSkipsPipelineWaits() {
  static const bool skips = WineSkipsPipelineWaits();
  return skips;
}

bool SystemPrecompileDone() { return BackgroundCompilesHeld(); }

WiredTable<PipelineLookupSteps>& StepsTable() {
  static WiredTable<PipelineLookupSteps> table(SystemPipelineLookupSteps());
  return table;
}

// Half the hardware threads when that is 3 or more, else 2.
uint32_t ScanThreads() {
  // 16 threads give 8 and 4 give 2. hardware_concurrency may return 0 when the count is unknown,
  // which also gives 2.
  const uint32_t half = std::thread::hardware_concurrency() / 2;
  return half >= 3 ? half : 2;
}

// NowNs time of the last lookahead of any wait; 0 before the first.
std::atomic<int64_t>& LastLookaheadNs() {
  static std::atomic<int64_t> last{0};
  return last;
}

double Milliseconds(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

PipelineLookupSteps SystemPipelineLookupSteps() {
  return PipelineLookupSteps{
      .pipelineGeneration = PipelineGeneration,
      .findPipelineEntry = FindPipelineEntry,
      .ensurePipeline = EnsurePipeline,
      .wineSkipsPipelineWaits = SystemWineSkipsPipelineWaits,
      .lookAhead = LookAhead,
      .prewarmPass = PrewarmPass,
      .prewarmListSize = PrewarmListSize,
      .holdPresent = HoldPresent,
      .compilePendingShaders = CompilePendingShaders,
      .scanGuestShaders = ScanGuestShaders,
      .precompileDone = SystemPrecompileDone,
  };
}

const PipelineLookupSteps& PipelineLookupStepHooks() { return StepsTable().Get(); }

void InstallPipelineLookupSteps(const PipelineLookupSteps& steps) { StepsTable().Install(steps); }

std::atomic<int64_t>& WarmUpEndNs() {
  static std::atomic<int64_t> end{0};
  return end;
}

// A failed exchange reloads `seen`, so the loop ends once this time is stored or another thread
// has stored one at least as late. Threads marking 500 and 700 leave 700 in either order.
void MarkWarmUpEnd(int64_t now) {
  std::atomic<int64_t>& end = WarmUpEndNs();
  int64_t seen = end.load(std::memory_order_relaxed);
  while (seen < now && !end.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// The warm-up's held-present flag: the waits and the warm-up screens share it.
std::atomic<bool>& PresentHeld() { return WarmupHeldPresent(); }

// A second call does nothing. The map starts at the current generation, so the first lookup has
// nothing to clear. The release function travels with the pointer because the map's type is
// complete only in this file.
void InitPipelineThreadMap(DrawContext& context) {
  if (context.pipelineThreadMap != nullptr) return;
  auto* map = new PipelineThreadMap;
  map->generation = PipelineLookupStepHooks().pipelineGeneration();
  context.pipelineThreadMap = map;
  context.releasePipelineThreadMap = ReleasePipelineThreadMap;
}

// The shader hashes in the key come from the context, while `vertex` and `pixel` are used only to
// create a missing entry, so both must describe the same shaders. A null result may mean a skipped
// draw, a failed build or a motion pipeline that is not ready yet.
ID3D12PipelineState* GetPipeline(DrawContext& context, CompiledShader* vertex,
                                 CompiledShader* pixel, bool depthOnly, bool facing, bool motion,
                                 bool stripCut, bool coverage) {
  PipelineKey key =
      MakePipelineKey(context, context.vertexHash, context.pixelHash, depthOnly, facing);
  if (coverage) {
    // Replaces the stencil, test, write and compare bits and keeps the others: 0x88F becomes 0x888
    // after the mask and 0x8FA after the OR.
    key.depthControl = (key.depthControl & ~kCoverageDepthMask) | kCoverageDepth;
    key.mode &= ~kColourWriteBits;
    key.flags |= kPipelineFlagCoverage;
  }
  if (motion) key.flags |= kPipelineFlagMotion;
  if (stripCut) key.flags |= kPipelineFlagStripCut;

  if (context.pipelineThreadMap == nullptr) InitPipelineThreadMap(context);
  PipelineThreadMap& local = *context.pipelineThreadMap;
  const PipelineLookupSteps& steps = PipelineLookupStepHooks();
  // The generation has to be checked before the memo and the map, or a pipeline made for the
  // former sample count could be returned.
  const uint32_t generation = steps.pipelineGeneration();
  if (generation != local.generation) {
    // The renderer emptied the pipeline map (a new sample count): nothing seen before holds.
    local.generation = generation;
    local.map.clear();
    local.memoPipeline = nullptr;
  } else if (local.memoPipeline != nullptr && local.memoKey == key) {
    return local.memoPipeline;
  }
  // A hit also becomes the memo, ready for a repeat of the same state by the next draw.
  if (auto found = local.map.find(key); found != local.map.end()) {
    local.memoKey = key;
    local.memoPipeline = found->second;
    return found->second;
  }

  std::shared_ptr<PipelineEntry> entry;
  {
    const bool timed = LoadSwitches().perf;
    const int64_t before = timed ? NowNs() : 0;
    // One hold of the lock covers both the search and the creation, so two threads that miss the
    // same key cannot create two entries. It is released before any waiting, since the wait can
    // last seconds.
    std::unique_lock<std::mutex> lock(ShaderLock());
    if (timed) {
      const int64_t waited = NowNs() - before;
      if (waited > kLockWaitReportNs)
        LogPrintf("perf: GetPipeline waited %.1f ms for the shader lock", Milliseconds(waited));
    }
    entry = steps.findPipelineEntry(key);
    // State 1 is ready, 0 still building and 2 failed. The acquire load comes before the pointer
    // is read, so the pointer is not taken from before the state changed. Only ready pipelines
    // enter the thread's map; other states fall through to ensurePipeline, which hands back an
    // existing entry.
    if (entry && entry->state.load(std::memory_order_acquire) == 1) {
      ID3D12PipelineState* pipeline = entry->pipeline.Get();
      local.map.emplace(key, pipeline);
      local.memoKey = key;
      local.memoPipeline = pipeline;
      return pipeline;
    }
    entry = steps.ensurePipeline(vertex, pixel, key);
  }
  if (!entry) return nullptr;
  // The plain pipeline can stand in for a motion one, so the thread does not wait here unless
  // MOVRA_MOTION_URGENT is set. The build stays queued and a later draw can pick it up.
  if (motion && !MotionUrgent() && entry->state.load(std::memory_order_acquire) != 1)
    return nullptr;
  // The result is not cached here; the next draw with this key finds it ready under the lock and
  // stores it then.
  return WaitForPipeline(context, entry, depthOnly);
}

// The choices run from cheapest to dearest: skip the draw, poll briefly on Wine, drop it by
// switch, build it on this thread, then wait. Each early exit tests that the entry is still
// building, so a finished entry goes on to the end and gives its pipeline, or null if it failed.
ID3D12PipelineState* WaitForPipeline(DrawContext& context,
                                     const std::shared_ptr<PipelineEntry>& entry, bool depthOnly) {
  static Switch asyncPipelines("MOVRA_ASYNC_PIPELINES");
  static Switch dropUnskippable("MOVRA_ASYNC_DROP_UNSKIPPABLE");
  static Switch noInlinePipeline("MOVRA_NO_INLINE_PIPELINE");
  static Switch skipPlainRects("MOVRA_SKIP_PLAIN_RECTS");
  static LogBudget wineNotices;

  const uint32_t blend = ReadViewRegister(context, kBlendControlRegister);
  auto building = [&entry] { return entry->state.load(std::memory_order_acquire) == 0; };
  if (MaySkipDraw(context, depthOnly, blend) && building()) {
    CountSkippedDraw();
    return nullptr;
  }

  // Set before any waiting because the reports in WaitWithLookahead print both values.
  context.waitSubject = depthOnly ? "pipeline (depth only)" : "pipeline";
  context.waitWord = blend;
  const bool timed = LoadSwitches().perf;
  const int64_t start = timed ? NowNs() : 0;
  const bool rectangleMayGo = !context.plainRect || skipPlainRects.on;

  const PipelineLookupSteps& steps = PipelineLookupStepHooks();
  // While no warm-up has ended the time is 0 and this branch is passed over, so early draws wait
  // on Wine too. Plain rectangles also wait unless MOVRA_SKIP_PLAIN_RECTS is on.
  if (steps.wineSkipsPipelineWaits() && WarmUpEndNs().load(std::memory_order_relaxed) != 0 &&
      rectangleMayGo && building()) {
    // Wine's driver compiles slowly enough that a wait shows as a freeze: a short poll, then
    // the draw goes without its pipeline.
    const int64_t deadline = NowNs() + kWinePollNs;
    while (building() && NowNs() < deadline) Clock().sleepMs(1);
    // The state is tested again because the loop also ends at the deadline; a pipeline finished in
    // the last sleep is still used.
    if (!building())
      return entry->state.load(std::memory_order_acquire) == 1 ? entry->pipeline.Get() : nullptr;
    CountSkippedDraw();
    if (wineNotices.Take(kWineNoticeLimit))
      LogPrintf("renderer: pipeline %016llx/%016llx not ready: draw left out (Wine, no wait)",
                static_cast<unsigned long long>(context.vertexHash),
                static_cast<unsigned long long>(context.pixelHash));
    return nullptr;
  }

  // Needs both switches, and unlike the skips above it is not counted as a skipped draw.
  if (asyncPipelines.on && dropUnskippable.on && rectangleMayGo && building()) return nullptr;

  // Build it here rather than wait for a worker to reach the job; the queued job then finds the
  // started flag set and does nothing.
  if (!noInlinePipeline.on && !entry->started.exchange(true, std::memory_order_acq_rel) &&
      entry->build)
    entry->build();

  // After an inline build this normally returns at once. It really waits when another thread had
  // already claimed the build.
  WaitWithLookahead(context, [&entry] { return PipelineBuilt(*entry); });

  // Null for a failed build, and also when the wait gave up with the entry still building.
  ID3D12PipelineState* result =
      entry->state.load(std::memory_order_acquire) == 1 ? entry->pipeline.Get() : nullptr;
  if (timed) {
    const int64_t waited = NowNs() - start;
    if (waited > kWaitReportNs)
      LogPrintf("perf: GetPipeline waited %.1f ms for pipeline %016llx/%016llx (state was %d)",
                Milliseconds(waited), static_cast<unsigned long long>(context.vertexHash),
                static_cast<unsigned long long>(context.pixelHash), 0);
  }
  return result;
}

// Sorts draws by how much their absence would show. Depth-only draws are not skipped; plain
// rectangles and small draws need their switch. Past those tests a blended draw may go at once,
// while an opaque one has to wait until things have settled.
bool MaySkipDraw(const DrawContext& context, bool depthOnly, uint32_t blendControl) {
  static Switch noSkipBlended("MOVRA_NO_SKIP_BLENDED");
  static Switch skipPlainRects("MOVRA_SKIP_PLAIN_RECTS");
  static Switch skipScreenPasses("MOVRA_SKIP_SCREEN_PASSES");
  static Switch noSettledSkip("MOVRA_NO_SETTLED_SKIP");

  if (depthOnly || noSkipBlended.on) return false;
  if (context.plainRect && !skipPlainRects.on) return false;
  if (context.smallDraw && !skipScreenPasses.on) return false;
  if ((blendControl & kColourBlendMask) != kOpaqueBlend) return true;
  // An opaque draw left out leaves a hole; only once the warm-up has long settled is that
  // better than a stall.
  const int64_t warmUpEnd = WarmUpEndNs().load(std::memory_order_relaxed);
  // Zero means no warm-up has ended, so it must not enter the subtraction. With an end at 10 s, an
  // opaque draw at 13 s still waits and one at 14.1 s may be skipped.
  if (noSettledSkip.on || warmUpEnd == 0) return false;
  return NowNs() - warmUpEnd > kSettledNs;
}

// Each pass advances the prewarm work and then polls `ready`, so the thread is useful while
// blocked. `ready` is called repeatedly and must be cheap. Returning does not prove that it holds,
// because the time limit also ends the loop; callers check the state again.
void WaitWithLookahead(const DrawContext& context, const std::function<bool()>& ready) {
  if (ready()) return;
  const PipelineLookupSteps& steps = PipelineLookupStepHooks();
  std::atomic<int64_t>& lastLookahead = LastLookaheadNs();
  const int64_t t0 = NowNs();
  if (!steps.precompileDone()) {
    steps.scanGuestShaders(ScanThreads());
    steps.compilePendingShaders(0.0, nullptr);
  }

  bool held = false;
  bool reported = false;
  for (bool first = true;; first = false) {
    // The first pass does not sleep, so work that is nearly done costs no extra millisecond.
    if (!first) Clock().sleepMs(1);
    const int64_t now = NowNs();
    // The time is shared by all waits in the process, so a run of short waits does not start a
    // lookahead each.
    if (now - lastLookahead.load(std::memory_order_relaxed) > kLookaheadPeriodNs) {
      lastLookahead.store(now, std::memory_order_relaxed);
      steps.lookAhead(context);
    }
    const bool pending = steps.prewarmPass();
    const size_t prewarmItems = steps.prewarmListSize();
    // Asked after the prewarm pass, so anything finished during the pass is seen without another
    // sleep.
    const bool done = ready();
    const int32_t urgent = UrgentCompilesQueued().load(std::memory_order_acquire);
    // A ready subject alone does not end the loop: the lookahead's items and urgent compiles are
    // drained too, so the draws that follow are less likely to stall one by one.
    if (done && !pending && prewarmItems == 0 && urgent == 0) break;

    const int64_t elapsed = now - t0;
    if (elapsed > kWaitLimitNs) break;
    // Reporting does not end the wait: control goes on to the holding steps below. Later passes
    // take the else branch, whose test fails past 150 ms, and reach them as well. Up to 150 ms the
    // loop just polls.
    if (elapsed > kHangReportNs && !reported) {
      reported = true;
      const CompileQueueCounts counts = ReadCompileQueueCounts();
      LogPrintf("hang: waiting %.0f s on %s: done %d, lookahead pending %d (%zu items), compile "
                "jobs %d (queued %d, background %d, parked %d), pipeline builds in flight %d",
                static_cast<double>(elapsed) / 1e9, context.waitSubject, done ? 1 : 0,
                pending || prewarmItems != 0 ? 1 : 0, prewarmItems, urgent, counts.queued,
                counts.background, counts.parked,
                ProcessWorkStatus().active.load(std::memory_order_relaxed));
      if (auto dump = GetHost().logThreadStacks) dump("renderer wait over 20 s");
    } else if (elapsed <= kHoldAfterNs) {
      continue;
    }
    // Long enough to be seen as a freeze: keep the picture alive and the found shaders going.
    PresentHeld().store(true, std::memory_order_relaxed);
    steps.compilePendingShaders(0.0, nullptr);
    held = true;
    // Limits repeated presents to about 30 a second, although the loop turns far more often.
    if (now - LastHeldPresentNs().load(std::memory_order_relaxed) > kHeldPresentPeriodNs)
      steps.holdPresent();
  }

  // Cleared only by a wait that set it, so a short wait does not end a hold begun by the warm-up.
  if (held) PresentHeld().store(false, std::memory_order_relaxed);
  const int64_t end = NowNs();
  const int64_t waited = end - t0;
  // A wait over 2 s counts as a warm-up of its own. It restarts the 4 s settling time in
  // MaySkipDraw, so opaque draws are waited for again just after it.
  if (waited > kWarmUpWaitNs) MarkWarmUpEnd(end);
  if (EnvironmentSet("MOVRA_PERF") && waited > kStallReportNs) {
    const PrewarmCounts& prewarm = PrewarmCounters();
    LogPrintf("perf: stall of %.0f ms on %s (blend %08X, lookahead started %u, finished %u)",
              Milliseconds(waited), context.waitSubject, context.waitWord,
              prewarm.started.load(std::memory_order_relaxed),
              prewarm.finished.load(std::memory_order_relaxed));
  }
  // Passes the start of the wait, not its length; a wait that hit the time limit is included.
  AddStallTime(static_cast<uint64_t>(t0));
}

}  // namespace quab2gpu

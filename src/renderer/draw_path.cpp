/*
 * Takes one guest draw from its initiator and index words to recorded host commands, or leaves it
 * out with a reason. Draw times and counts the call; DrawImpl decodes the words, sends resolves
 * elsewhere, then goes through shaders, index route, frame and pass set-up, pipeline, constants,
 * state and the draw call. The order matters: the cheap rejections come before the frame is begun,
 * and the constants are filled before they are copied out and bound. Much of the heavy work is
 * reached through a replaceable table of steps. Several threads may draw at once, so the state
 * kept between draws is atomic or under a lock.
 */
#include "renderer/draw_path.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "diagnostics/debug_server.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/motion_variants.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_lookup.h"
#include "pipelines/shader_overrides.h"
#include "pipelines/shader_scan.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/command_recorder.h"
#include "renderer/coverage_queries.h"
#include "renderer/device_failures.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_filters.h"
#include "renderer/draw_pieces.h"
#include "renderer/draw_setup.h"
#include "renderer/draw_state.h"
#include "renderer/draw_vertex_data.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/index_preparation.h"
#include "renderer/occlusion_queries.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/skip_log.h"
#include "renderer/texture_slots.h"
#include "renderer/upscaler_frame.h"
#include "upscaling/temporal_scene.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kSurfaceInfoRegister = 0x2000;
constexpr uint32_t kBlendControlRegister = 0x2201;
constexpr uint32_t kEdramModeRegister = 0x2208;
constexpr uint32_t kVizQueryRegister = 0x2293;
constexpr uint32_t kFetchConstantRegister = 0x4800;
constexpr uint32_t kVizQuerySurvey = 1u << 7;
constexpr int32_t kDrawPairsCollecting = 2;  // DrawPairCollection's collecting state

constexpr uint32_t kEdramModeColour = 4;
constexpr uint32_t kEdramModeDepthOnly = 5;
constexpr uint32_t kEdramModeCopy = 6;

constexpr uint32_t kVertexFetchSlots = 96;
constexpr uint32_t kTextureFetchSlots = 32;
constexpr uint32_t kWidePitch = 1280;
constexpr uint32_t kScenePitchBits = 0x3F00;  // bits 8-13 of RB_SURFACE_INFO against 1280
constexpr uint32_t kSurfaceMsaaBits = 3u << 16;

constexpr int64_t kMs = 1'000'000;
// Measured from the end of one scan to the start of the next, so a scan that itself takes longer
// than this is still followed by a pause.
constexpr int64_t kScanSpacingNs = 300 * kMs;
constexpr uint64_t kSceneStepLogLimit = 20;
constexpr double kSlowDrawCallMs = 1.0;

enum : int32_t { kShaderPending = 0, kShaderReady = 1, kShaderFailed = 2 };

// The acquire load means that a thread which sees a state stored with release order also sees what
// was written to the shader before that store.
int32_t StateOf(const CompiledShader* shader) {
  return shader->state.load(std::memory_order_acquire);
}

bool SystemShaderKnown(uint64_t hash) { return FindShader(hash) != nullptr; }
bool SystemFoundByScan(uint64_t hash) { return FoundByScan(hash); }
uint64_t SystemFoundShaderCount() { return FoundShaderCount(); }
bool SystemPrecompileDone() { return PipelineLookupStepHooks().precompileDone(); }
void SystemInitRenderer() {
  if (!RendererReady()) InitRenderer();
}

WiredTable<DrawPathSteps>& StepsTable() {
  static WiredTable<DrawPathSteps> table(SystemDrawPathSteps());
  return table;
}

// The draw path's process-wide state besides the counters (its one-time statics and the values
// it keeps between draws).
struct DrawPathState {
  // The scene step's line: at most 20 a run, only for an address other than the last logged.
  LogBudget sceneStepLines;
  std::atomic<uint32_t> lastSceneStepLogged{kNoSceneAddress};
  // NowNs time the last shader scan ended.
  std::atomic<int64_t> lastScanEnd{0};
  // The last pair of hashes both found in the shader map. A record stays in the map until the
  // process ends, so each value stored here stays known: a draw of the same pair needs no look
  // under the shader lock (a torn pair from two threads still holds two known hashes).
  std::atomic<uint64_t> knownVertex{0};
  std::atomic<uint64_t> knownPixel{0};
  // The (vertex, pixel) pairs whose "draw dropped" line was logged.
  std::mutex droppedLock;
  std::set<std::pair<uint64_t, uint64_t>> droppedPairs;
  // The debug server's pair counts.
  std::mutex pairLock;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> pairCounts;
  // MOVRA_SUBMIT_DRAWS: its value (-1 until read) and the draws since the last split.
  std::atomic<int64_t> submitDraws{-1};
  std::atomic<uint32_t> drawsSinceSplit{0};
};

// The object is allocated and not deleted, so no destructor runs at exit while a drawing thread
// may still be using its locks and maps.
DrawPathState& State() {
  static DrawPathState* state = new DrawPathState;  // lives until the process ends
  return *state;
}

// MOVRA_SUBMIT_DRAWS, decimal, read once; 0 (also unset or not a number) is off.
uint32_t SubmitDrawsEvery() {
  // Threads that find -1 together each read the environment and store the same result, so no lock
  // is needed. Digits before other text count ("12x" gives 12). Values above 0xFFFFFFFF turn the
  // switch off, and so does "-1", which strtoull wraps to the largest 64-bit number.
  std::atomic<int64_t>& value = State().submitDraws;
  int64_t seen = value.load(std::memory_order_relaxed);
  if (seen < 0) {
    const char* text = std::getenv("MOVRA_SUBMIT_DRAWS");
    seen = 0;
    if (text != nullptr) {
      char* end = nullptr;
      const unsigned long long parsed = std::strtoull(text, &end, 10);
      if (end != text && parsed <= 0xFFFFFFFFull) seen = static_cast<int64_t>(parsed);
    }
    value.store(seen, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(seen);
}

// Half the hardware threads, but at least two. With 16 threads this gives 8, with 6 it gives 3,
// and with 5 or fewer it gives 2. The last case includes a hardware_concurrency of 0, which means
// the number is unknown.
uint32_t ScanThreads() {
  const uint32_t half = std::thread::hardware_concurrency() / 2;
  return half >= 3 ? half : 2;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A draw that is skipped with a reason: logged, counted once among the frame's skipped draws.
void SkipDraw(DrawContext& context, const char* reason, uint32_t initiator) {
  LogSkip(context, reason, initiator);
  FrameSkippedDrawCount().fetch_add(1, std::memory_order_relaxed);
}

// The reason a vertex or index data step named for leaving the draw out.
const char* DataSkip(const DrawSetup& setup, const char* otherwise) {
  return setup.dataSkip != nullptr ? setup.dataSkip : otherwise;
}

// A draw that is left out while its shaders or pipeline are made.
void CountWaitingDraw() {
  // The field is a plain integer, so drawing threads must go through atomic_ref to avoid losing
  // counts. These draws are kept apart from FrameSkippedDrawCount because they are expected to
  // appear once the compile ends.
  std::atomic_ref<uint32_t>(Perf().drawsSkippedForPipelines)
      .fetch_add(1, std::memory_order_relaxed);
}

// A draw recorded (or left out by a debugging filter): a piece counts its own.
void CountDrawnDraw(DrawContext& context) {
  // A draw inside a piece adds to the piece's own recording state and leaves the shared frame
  // count alone. AddFrameDraws is the entry that adds a whole number of draws to the frame count
  // at once.
  RecordingState& recording = CurrentRecordingState(context);
  if (recording.inPiece) {
    ++recording.drawCount;
  } else {
    FrameDrawCount().fetch_add(1, std::memory_order_relaxed);
  }
}

// The temporal scene step: the first draw of the frame's post-processing that samples the
// pending scene image runs the upscaler on it before it is drawn.
void SceneStep(DrawContext& context, const DrawSetup& setup) {
  static Switch anyMsaa("MOVRA_SCENE_STEP_ANY_MSAA");
  TemporalFrameState& temporal = TemporalFrame();
  // Copied before the loop because the shared field is cleared on a match, while the log line and
  // the upscaler call still need the address.
  const uint32_t address = temporal.sceneAddress;
  if (address == kNoSceneAddress || !temporal.upscalePending) return;
  if (!SceneStepTargetQualifies(setup.surfaceInfo, temporal.sceneFromMsaaTiles != 0, anyMsaa.on))
    return;
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    // Each texture slot takes six registers, so slot 2 begins at 0x480C. Slots whose low two bits
    // are not 2 do not hold a texture and are passed over. Of the second register just the upper
    // 20 bits are compared, since the low 12 carry other fields and would spoil the match.
    const uint32_t first = kFetchConstantRegister + 6 * slot;
    if ((ReadViewRegister(context, first) & 3) != 2) continue;
    if ((ReadViewRegister(context, first + 1) & 0xFFFFF000u) != address) continue;
    // Cleared before the upscaler is called, so a later draw sampling the same address returns at
    // the first test and the scene is not upscaled twice.
    temporal.sceneAddress = kNoSceneAddress;
    if (temporal.temporal) TemporalDrawStats().scenesDone.fetch_add(1, std::memory_order_relaxed);
    DrawPathState& state = State();
    // The address is tested before Take, so a repeated address does not use up one of the 20
    // lines.
    if (state.lastSceneStepLogged.load(std::memory_order_relaxed) != address &&
        state.sceneStepLines.Take(kSceneStepLogLimit)) {
      state.lastSceneStepLogged.store(address, std::memory_order_relaxed);
      LogPrintf("upscale: frame %llu: scene step on %08X (draw into surface %08X%s)",
                static_cast<unsigned long long>(FrameCounter()), address, setup.surfaceInfo,
                temporal.sceneFromMsaaTiles ? ", scene from MSAA tiles" : "");
    }
    DrawPathStepHooks().temporalUpscaleScene(context, address);
    return;
  }
}

// The guest-memory scan for shaders no draw has used yet, while the start-up precompile runs.
void ShaderScan(const DrawContext& context) {
  const DrawPathSteps& steps = DrawPathStepHooks();
  if (LiveSwitches().noShaderScan.on) return;
  DrawPathState& state = State();
  const uint64_t vertexHash = context.vertexHash;
  const uint64_t pixelHash = context.pixelHash;
  // The hashes are still the guest's own here, because this runs before the shader overrides are
  // applied. The common case, a run of draws with one shader pair, ends at this test without a map
  // lookup.
  if (vertexHash == state.knownVertex.load(std::memory_order_relaxed) &&
      pixelHash == state.knownPixel.load(std::memory_order_relaxed))
    return;
  if (steps.shaderKnown(vertexHash) && steps.shaderKnown(pixelHash)) {
    state.knownVertex.store(vertexHash, std::memory_order_relaxed);
    state.knownPixel.store(pixelHash, std::memory_order_relaxed);
    return;
  }
  PerfCounters& perf = Perf();
  // Asked before this draw's own scan, so the counters tell whether an earlier scan had already
  // found the shader. The vertex hash alone decides which counter rises, even when it is the pixel
  // shader that is unknown.
  if (steps.foundByScan(context.vertexHash)) {
    std::atomic_ref<uint32_t>(perf.newShadersFoundByScan).fetch_add(1, std::memory_order_relaxed);
  } else {
    std::atomic_ref<uint32_t>(perf.newShadersNotFound).fetch_add(1, std::memory_order_relaxed);
  }
  if (steps.precompileDone()) return;
  const int64_t start = NowNs();
  if (start - state.lastScanEnd.load(std::memory_order_relaxed) <= kScanSpacingNs) return;
  steps.scanGuestShaders(ScanThreads());
  const int64_t end = NowNs();
  // Stored before the found shaders are handed over for compiling, so the time spent in that call
  // counts towards the pause. The scan itself runs on the drawing thread's time, which is why it
  // is spaced out and given up once the precompile is done.
  state.lastScanEnd.store(end, std::memory_order_relaxed);
  steps.compilePendingShaders(0.0, nullptr);
  if (std::getenv("MOVRA_PERF") != nullptr)
    LogPrintf("perf: shader scan took %.0f ms, %llu shaders found in total",
              static_cast<double>(end - start) / 1e6,
              static_cast<unsigned long long>(steps.foundShaderCount()));
}


// "draw dropped" once per (vertex, pixel) pair.
void LogDroppedDraw(const DrawContext& context, const DrawSetup& setup) {
  DrawPathState& state = State();
  {
    // emplace reports false for a pair already in the set, which ends the call. The lock covers
    // just the set, so writing the log line does not hold up other drawing threads.
    std::lock_guard<std::mutex> lock(state.droppedLock);
    if (!state.droppedPairs.emplace(context.vertexHash, context.pixelHash).second) return;
  }
  LogPrintf("renderer: draw dropped, vs %016llx%s ps %016llx%s",
            static_cast<unsigned long long>(context.vertexHash),
            StateOf(setup.vertex) == kShaderFailed ? " (failed)" : "",
            static_cast<unsigned long long>(context.pixelHash),
            StateOf(setup.pixel) == kShaderFailed ? " (failed)" : "");
}

// Pipeline selection: the motion pipeline when the frame's temporal upscaler wants motion
// vectors of this draw and both variants and their pipeline are ready, else the normal one.
void SelectPipeline(DrawContext& context, DrawSetup& setup) {
  // The motion variants stay in local variables until their pipeline exists. When any step fails,
  // setup still holds the normal shaders and the last call builds the normal pipeline from them.
  // Every draw counted in wantMotion ends either with setup.motion set or in exactly one of the
  // three counters for a missing shader, an unfinished shader or a missing pipeline.
  const TemporalFrameState& temporal = TemporalFrame();
  const bool temporalFrame = temporal.temporal && temporal.upscalePending;
  // The low 14 bits are the surface pitch and must equal 1280 exactly. SceneStepTargetQualifies
  // differs in that it compares a range of pitches.
  const bool widePass = (setup.surfaceInfo & 0x3FFF) == kWidePitch;
  const bool notRectNorPoint =
      setup.primitive != kPrimRectangleList && setup.primitive != kPrimPointList;
  TemporalDrawCounts& stats = TemporalDrawStats();
  if (temporalFrame) {
    stats.sceneDraws.fetch_add(1, std::memory_order_relaxed);
    if (setup.edramMode == kEdramModeColour) stats.edramMode4.fetch_add(1, std::memory_order_relaxed);
    if (widePass) stats.widePass.fetch_add(1, std::memory_order_relaxed);
  }
  setup.wantsMotion = temporalFrame && setup.edramMode == kEdramModeColour && widePass;
  if (setup.wantsMotion) {
    stats.wantMotion.fetch_add(1, std::memory_order_relaxed);
    CompiledShader* vertex = GetMotionVariant(setup.vertex);
    CompiledShader* pixel = GetMotionVariant(setup.pixel);
    if (vertex == nullptr || pixel == nullptr) {
      stats.motionShaderMissing.fetch_add(1, std::memory_order_relaxed);
    } else if (StateOf(vertex) != kShaderReady || StateOf(pixel) != kShaderReady) {
      stats.motionShaderNotReady.fetch_add(1, std::memory_order_relaxed);
    } else if (ID3D12PipelineState* pipeline = GetPipeline(
                   context, vertex, pixel, false, notRectNorPoint, true, setup.stripCut, false)) {
      setup.motion = true;
      setup.pipeline = pipeline;
      setup.vertex = vertex;
      setup.pixel = pixel;
      return;
    } else {
      stats.motionPipelineMissing.fetch_add(1, std::memory_order_relaxed);
    }
  }
  setup.pipeline = GetPipeline(context, setup.vertex, setup.pixel,
                               setup.edramMode == kEdramModeDepthOnly, notRectNorPoint, false,
                               setup.stripCut, false);
}

void SetPipeline(DrawContext& context, ID3D12PipelineState* pipeline) {
  // The recorded command and the cached pipeline must change together. EmitCoverageDraw switches
  // pipelines twice, and the cache has to name the one last recorded.
  CurrentRecorder(context).Append(kOpPipeline, rec::Pipeline{pipeline});
  CurrentDrawCache(context).pipeline = pipeline;
}

// The draw inside an open occlusion query drawn once more with the coverage pipeline between a
// host query of its own; the thread's query goes on under the second index.
void EmitCoverageDraw(DrawContext& context, const DrawSetup& setup, const EmitDrawArgs& draw,
                      uint32_t first) {
  // The open query is closed first so that the extra draw is not counted in it. With first = 10,
  // query 10 encloses the coverage draw alone. Query 11 is then opened with the normal pipeline
  // back in place and stays open, so the real draw that DrawImpl emits next falls into it. The two
  // indexes go into separate lists because one holds a coverage result and the other a part of the
  // guest's query.
  EndQueryAndResolve(context);
  BeginHostQuery(context, first);
  SetPipeline(context, setup.coveragePipeline);
  EmitDraw(context, draw);
  EndHostQuery(context, first);
  ResolveHostQuery(context, first);
  context.coverageQueries.push_back(first);
  SetPipeline(context, setup.pipeline);
  BeginHostQuery(context, first + 1);
  context.currentQuery = first + 1;
  context.queryOpen = true;
  context.queryHostIndexes.push_back(first + 1);
}

// From the override aliases on, every return of the draw puts the guest's hashes back.
class RestoreHashesOnReturn {
 public:
  // Keeps references, not copies, so both objects must outlive it. In DrawImpl it is declared
  // after the saved hashes and is therefore destroyed before them.
  RestoreHashesOnReturn(DrawContext& context, const SavedShaderHashes& saved)
      : context_(context), saved_(saved) {}
  ~RestoreHashesOnReturn() { RestoreShaderHashes(context_, saved_); }
  RestoreHashesOnReturn(const RestoreHashesOnReturn&) = delete;
  RestoreHashesOnReturn& operator=(const RestoreHashesOnReturn&) = delete;

 private:
  DrawContext& context_;
  const SavedShaderHashes& saved_;
};

}  // namespace

DrawPathSteps SystemDrawPathSteps() {
  // Designated initialisers must follow the order in which the struct declares its members, so a
  // new step has to be inserted at the matching place.
  return DrawPathSteps{
      .initRenderer = SystemInitRenderer,
      .resolve = Resolve,
      .temporalUpscaleScene = TemporalUpscaleScene,
      .beginFrame = BeginFrame,
      .bindPassSurfaces = BindPassSurfaces,
      .splitPiece = SplitPiece,
      .shaderKnown = SystemShaderKnown,
      .foundByScan = SystemFoundByScan,
      .foundShaderCount = SystemFoundShaderCount,
      .precompileDone = SystemPrecompileDone,
      .scanGuestShaders = ScanGuestShaders,
      .compilePendingShaders = CompilePendingShaders,
  };
}

const DrawPathSteps& DrawPathStepHooks() { return StepsTable().Get(); }

void InstallDrawPathSteps(const DrawPathSteps& steps) { StepsTable().Install(steps); }

TemporalDrawCounts& TemporalDrawStats() {
  static TemporalDrawCounts counts;
  return counts;
}

void CountDrawPair(uint64_t vertexHash, uint64_t pixelHash) {
  // Tested without the lock, so a draw costs one relaxed load while nobody is collecting.
  if (DrawPairCollection().load(std::memory_order_relaxed) != kDrawPairsCollecting) return;
  DrawPathState& state = State();
  std::lock_guard<std::mutex> lock(state.pairLock);
  ++state.pairCounts[{vertexHash, pixelHash}];
}

std::vector<DrawPairCount> TakeDrawPairs() {
  DrawPathState& state = State();
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> taken;
  {
    std::lock_guard<std::mutex> lock(state.pairLock);
    // Swapping empties the shared map in one short step, and the list is built after the lock is
    // released. The result is ordered by vertex hash, then pixel hash, and the next collection
    // starts from zero.
    taken.swap(state.pairCounts);
  }
  std::vector<DrawPairCount> pairs;
  pairs.reserve(taken.size());
  for (const auto& [hashes, draws] : taken) pairs.push_back({hashes.first, hashes.second, draws});
  return pairs;
}

void ResetDrawPathForTest() {
  DrawPathState& state = State();
  // Rebuilt at the same address, so references from State() stay usable. No other thread may be
  // drawing meanwhile. MOVRA_SUBMIT_DRAWS is read again afterwards, but the function-local
  // switches and the counts of TemporalDrawStats are left as they are.
  state.~DrawPathState();
  new (&state) DrawPathState;
}

bool SkipListHolds(const char* list, uint64_t hash) {
  if (list == nullptr) return false;
  // Any single character that is not a hexadecimal digit separates two numbers. "1A,2b" compares
  // 0x1A and then 0x2B. In "1A,,2b" or "1A, 2b" the character after the comma is no digit, so the
  // list ends there and 0x2B is not compared.
  const char* at = list;
  for (;;) {
    int digit = HexDigit(*at);
    if (digit < 0) return false;  // no number here: the list ends
    uint64_t value = 0;
    bool overflow = false;
    for (; digit >= 0; digit = HexDigit(*++at)) {
      // A value above 0x0FFFFFFFFFFFFFFF has its top four bits in use, and the shift would push
      // them out. Such a number is read to its end but cannot match, so its cut-off value is not
      // mistaken for a hash. Leading zeros do no harm.
      if (value > (~0ull >> 4)) overflow = true;
      value = (value << 4) | static_cast<uint64_t>(digit);
    }
    if (!overflow && value == hash) return true;
    if (*at == '\0') return false;
    ++at;  // the separator
  }
}

bool SceneStepTargetQualifies(uint32_t surfaceInfo, bool sceneFromMsaaTiles, bool anyMsaa) {
  const bool multisampled = (surfaceInfo & kSurfaceMsaaBits) != 0;
  // 1280 is a multiple of 256, so dropping the low eight bits does not change the comparison.
  // Pitch 1279 (0x4FF) becomes 0x400 and is narrower; pitch 1280 (0x500) is not. A narrow target
  // qualifies unless it is multisampled, which anyMsaa permits. A wide one must be single-sampled
  // and the scene must have come from MSAA tiles.
  if ((surfaceInfo & kScenePitchBits) < kWidePitch) return !multisampled || anyMsaa;
  return !multisampled && sceneFromMsaaTiles;
}

void Draw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  const RendererLoadSwitches& load = LoadSwitches();
  if (DebugLayerReportsOn()) SetThreadDrawContext(&context);
  if (load.gpuShaders)
    GpuPassMarker(context, "vs %08X ps %08X", static_cast<uint32_t>(context.vertexHash),
                  static_cast<int32_t>(static_cast<uint32_t>(context.pixelHash)));
  PerfCounters& perf = Perf();
  if (load.perf) {
    // The measured time covers everything in DrawImpl, including waits for shaders and resolves.
    const int64_t start = NowNs();
    DrawImpl(context, initiator, indexBase, indexSize);
    const int64_t took = NowNs() - start;
    perf.drawSeconds += static_cast<double>(took) / 1e9;
    perf.worstDrawMs = std::max(perf.worstDrawMs, static_cast<double>(took) / 1e6);
  } else {
    DrawImpl(context, initiator, indexBase, indexSize);
  }
  // Counts every call, also resolves and draws that were left out, so it can be higher than
  // FrameDrawCount.
  std::atomic_ref<uint64_t>(perf.draws).fetch_add(1, std::memory_order_relaxed);
  perf.drawsSinceMarker.fetch_add(1, std::memory_order_relaxed);
}

void DrawImpl(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  const bool perf = LoadSwitches().perf;
  if (perf) StageTimer(0);
  const DrawPathSteps& steps = DrawPathStepHooks();

  DrawSetup setup;
  setup.initiator = initiator;
  setup.indexBase = indexBase;
  setup.indexSize = indexSize;
  // For initiator 0x00060884 this gives primitive 4, source select 2, 32-bit indices (bit 11) and
  // 6 indices. An indexSize of 0x80000006 gives endian 2 and a buffer count of 6.
  setup.primitive = initiator & 0x3F;
  setup.sourceSelect = (initiator >> 6) & 3;
  setup.indices32 = (initiator & (1u << 11)) != 0;
  setup.indexCount = initiator >> 16;
  setup.bufferCount = indexSize & 0xFFFFFF;
  setup.endian = indexSize >> 30;
  setup.edramMode = ReadViewRegister(context, kEdramModeRegister) & 7;

  // Runs before anything else, so setup holds just the fields decoded above; its shaders, surface
  // and texture mask are not set yet.
  if (DebugDrawFilter(context, setup)) {
    CountDrawnDraw(context);
    return;
  }
  context.sampledResolvedScene = false;
  if (LiveSwitches().noRender.on) return;
  static Switch vizQueryDraws("MOVRA_VIZ_QUERY_DRAWS");
  if (!vizQueryDraws.on && (ReadViewRegister(context, kVizQueryRegister) & kVizQuerySurvey) != 0)
    return SkipDraw(context, "viz query survey", initiator);
  if (!RendererReady()) steps.initRenderer();
  // Taken after the renderer exists but before the shader tests, so a resolve is not dropped by
  // MOVRA_SKIP_SHADERS or for having no microcode.
  if (setup.edramMode == kEdramModeCopy) return steps.resolve(context);
  // The context's string switches are released with the context itself, whichever thread
  // made it: there is no thread-exit destructor to register.
  if (const char* list = context.skipShaders.Read(FrameCounter()); list != nullptr) {
    if (SkipListHolds(list, context.vertexHash) || SkipListHolds(list, context.pixelHash))
      return SkipDraw(context, "MOVRA_SKIP_SHADERS", initiator);
  }
  if ((setup.edramMode != kEdramModeColour && setup.edramMode != kEdramModeDepthOnly) ||
      context.vertexMicrocode.empty() || context.pixelMicrocode.empty())
    return SkipDraw(context, "edram mode", initiator);
  setup.surfaceInfo = ReadViewRegister(context, kSurfaceInfoRegister);

  SceneStep(context, setup);
  ShaderScan(context);

  // The order of these three lines matters. The guest's hashes are saved as the overrides replace
  // them, and the guard is made next, so each later return restores them. The skip list, the scene
  // step and the scan above have already worked with the guest's hashes.
  SavedShaderHashes saved;
  ApplyShaderOverrides(context, saved);
  RestoreHashesOnReturn restore(context, saved);

  setup.vertex = GetShaderCached(context.vertexHash, context.vertexMicrocode, false, false);
  CountDrawPair(saved.vertex, saved.pixel);  // the draw's own hashes, not their aliases
  setup.pixel = GetShaderCached(context.pixelHash, context.pixelMicrocode, true, false);
  if (perf) StageTimer(1);

  context.smallDraw = setup.indexCount < 7 || setup.primitive == kPrimRectangleList;
  // Set here rather than with the pipeline: the skip policy below reads it too.
  context.plainRect = setup.primitive == kPrimRectangleList &&
                      ((setup.vertex->translated.textureSlotMask |
                        setup.pixel->translated.textureSlotMask) == 0);
  const bool depthOnly = setup.edramMode == kEdramModeDepthOnly;

  CompiledShader* vertex = setup.vertex;
  CompiledShader* pixel = setup.pixel;
  // A draw that may be missed for a frame returns at once and is counted as waiting. Otherwise the
  // thread waits until both shaders leave the pending state, and a failed compile ends the wait
  // too. With asyncShaders on there is no wait, and the test below skips the draw as "compiling".
  if (StateOf(vertex) == kShaderPending || StateOf(pixel) == kShaderPending) {
    const uint32_t blend = ReadViewRegister(context, kBlendControlRegister);
    if (MaySkipDraw(context, depthOnly, blend)) return CountWaitingDraw();
    context.waitSubject = "shader";
    context.waitWord = blend;
    if (!LiveSwitches().asyncShaders.on) {
      auto shadersReady = [vertex, pixel] {
        return StateOf(vertex) != kShaderPending && StateOf(pixel) != kShaderPending;
      };
      WaitWithLookahead(context, shadersReady);
    }
  }
  if (StateOf(vertex) != kShaderReady || StateOf(pixel) != kShaderReady) {
    const bool failed = StateOf(vertex) == kShaderFailed || StateOf(pixel) == kShaderFailed;
    return SkipDraw(context, failed ? "shader" : "compiling", initiator);
  }
  for (uint32_t slot : vertex->translated.vertexFetchConstants) {
    // The last valid slot is 95. Checked before any vertex data step uses the slot numbers.
    if (slot >= kVertexFetchSlots)
      return SkipDraw(context, "invalid vertex fetch constant", initiator);
  }
  setup.textureMask = vertex->translated.textureSlotMask | pixel->translated.textureSlotMask;

  // The index route and the frame filters come before beginFrame, so a draw rejected by either
  // does not begin a frame or bind surfaces.
  if (!ChooseIndexRoute(context, setup))
    return SkipDraw(context, DataSkip(setup, "primitive"), initiator);
  if (perf) StageTimer(2);
  if (FrameDrawFilters(context, setup)) return CountDrawnDraw(context);

  steps.beginFrame(context);
  steps.bindPassSurfaces(context, false);

  SelectPipeline(context, setup);
  // Logged with LogSkip instead of SkipDraw, so the draw is counted once, as waiting, and not also
  // among the frame's skipped draws.
  if (setup.pipeline == nullptr) {
    LogDroppedDraw(context, setup);
    LogSkip(context, "pipeline", initiator);
    return CountWaitingDraw();
  }

  if (!CopyConvertedIndices(context, setup))
    return SkipDraw(context, DataSkip(setup, "ring full"), initiator);
  if (perf) {
    StageTimer(3);
    FrameStageTimer(-1);
  }

  // The blocks must exist before the fill steps below write to them. Each step that can run out of
  // space or reject its data returns before the draw call is recorded, so the guest draw is then
  // left out whole.
  if (!AllocateConstantBlocks(context, setup)) return SkipDraw(context, "ring full", initiator);
  FillGuestConstants(context, setup);
  if (!FillVertexFetches(context, setup))
    return SkipDraw(context, DataSkip(setup, "ring full"), initiator);
  FillVertexInfo(context, setup);
  FillViewportFlags(context, setup);
  if (!SetUpIndexBuffer(context, setup))
    return SkipDraw(context, DataSkip(setup, "strip cut"), initiator);
  RunDrawHooks(context, setup);
  FillPixelInfo(context, setup);
  FillTextureSlots(context, setup);
  FillPixelFlags(context, setup);
  FinishConstantFill(context, setup);
  // Needed by the motion pipeline alone, and setup.motion is set only when SelectPipeline really
  // found one.
  if (setup.motion) FillPreviousFrameConstants(context, setup);

  if (!RecordDrawState(context, setup)) return SkipDraw(context, "empty scissor", initiator);

  if (TraceUnstable()) {
    CheckUnstableFrame(context);
    DrawRecord record;
    FillDrawRecord(context, setup, record);
    AppendDrawRecord(record);
  }

  // Comes after the last fill step and after the scissor test, so finished constants are copied
  // and a draw with an empty scissor costs no copy.
  CopyOutConstants(context, setup);
  RecordConstantViews(context, setup);
  RecordDescriptorTables(context, setup);
  TraceDrawComposite(context, setup);

  static Switch noCoverage("MOVRA_NO_OCCLUSION_COVERAGE");
  uint32_t coverageQuery = 0;
  // Motion draws are left out of coverage, and the query indexes are taken last, once the other
  // conditions hold. When no coverage pipeline comes back, coveragePipeline stays null and the
  // draw goes into the query that is already open.
  if (context.queryOpen && !noCoverage.on && !setup.motion &&
      TakeCoverageQueryIndexes(context, coverageQuery)) {
    const bool notRectNorPoint =
        setup.primitive != kPrimRectangleList && setup.primitive != kPrimPointList;
    setup.coveragePipeline = GetPipeline(context, setup.vertex, setup.pixel, depthOnly,
                                         notRectNorPoint, false, setup.stripCut, true);
  }

  // Started after the coverage pipeline is fetched, so the slow-draw line reports recording time
  // and not pipeline creation.
  const int64_t drawStart = perf ? NowNs() : 0;
  RecordTopologyAndIndexBuffer(context, setup);
  CheckDrawOrigin(context, setup);
  const EmitDrawArgs draw{.indexCount = setup.indexBufferCount,
                          .indicesInPlace = setup.indicesInPlace,
                          .inPlaceCount = setup.inPlaceCount,
                          .converted = setup.converted};
  if (setup.coveragePipeline != nullptr) EmitCoverageDraw(context, setup, draw, coverageQuery);
  // Issued with or without a coverage draw before it, since that one is an addition and not a
  // replacement.
  EmitDraw(context, draw);
  if (perf) {
    const double took = static_cast<double>(NowNs() - drawStart) / 1e6;
    if (took > kSlowDrawCallMs)
      LogPrintf("perf: DrawInstanced took %.1f ms (vs %016llx ps %016llx)", took,
                static_cast<unsigned long long>(context.vertexHash),
                static_cast<unsigned long long>(context.pixelHash));
    StageTimer(6);
  }

  CountDrawnDraw(context);

  RecordingState& recording = CurrentRecordingState(context);
  if (!recording.inPiece) {
    const uint32_t every = SubmitDrawsEvery();
    if (every != 0) {
      DrawPathState& state = State();
      const uint32_t since = state.drawsSinceSplit.fetch_add(1, std::memory_order_relaxed) + 1;
      // With MOVRA_SUBMIT_DRAWS at 100, the 100th draw splits and the count starts again. If a
      // query is open at that moment the count keeps rising, and the first later draw without an
      // open query splits instead. Draws inside a piece do not reach this count.
      if (since >= every && !context.queryOpen) {
        state.drawsSinceSplit.store(0, std::memory_order_relaxed);
        steps.splitPiece(context);
      }
    }
  }
}

void AddFrameDraws(uint32_t count) { FrameDrawCount().fetch_add(count, std::memory_order_acq_rel); }

}  // namespace quab2gpu

/*
 * Turns timings and counters gathered while drawing into "perf:" log lines, and keeps the labels
 * of GPU pass markers. Drawing code adds to one shared PerfCounters through the timers here, and
 * SwapFrame, run at each frame end, reads it, clears the per-frame part and, when a window has
 * closed, calls Report before clearing the window part. That order matters, since a value cleared
 * earlier would be logged as zero. The timers measure from a mark left by the previous call, so a
 * marking call has to come before the first stage. Pass markers sit in one list per frame slot,
 * and a marker's place in its list fixes its timestamp query.
 */
#include "renderer/perf_report.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "pipelines/pipeline_files.h"
#include "platform/clock.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/gpu_timing.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/resource_counts.h"
#include "uploads/texture_upload_2d.h"

namespace quab2gpu {
namespace {

constexpr double kOver20Ms = 20.0;
constexpr int64_t kLibrarySaveIntervalNs = 10'000'000'000;
constexpr size_t kBarrierSiteLines = 12;

struct PassMarkers {
  std::vector<PassMarker> slots[kFrameSlotCount];
};

// Allocated once and never freed, so a thread still recording during process exit does not touch a
// destroyed list.
PassMarkers& Markers() {
  static PassMarkers* markers = new PassMarkers;
  return *markers;
}

// The variable is read once, on the first call, so later changes to it have no effect. Unset gives
// 25 ms; text that is not a number gives 0, which makes every frame with a measurable time count
// as slow.
double SlowFrameThreshold() {
  static const double threshold = [] {
    const char* text = std::getenv("MOVRA_SLOW_MS");
    return text != nullptr ? std::atof(text) : 25.0;
  }();
  return threshold;
}

// The hook goes in at the first report with tracing on, and one that is already installed is left
// in place. Counts are divided as integers, so a site hit 30 times in 60 frames prints 0. The
// caller must pass a nonzero n.
void ReportBarrierSites(uint64_t n) {
  static const bool traceBarriers = std::getenv("MOVRA_TRACE_BARRIERS") != nullptr;
  if (!traceBarriers) return;
  if (CurrentBarrierHook() == nullptr) InstallBarrierHook(TraceBarrierSites);
  for (const BarrierSiteCount& site : TakeBarrierSites(kBarrierSiteLines)) {
    LogPrintf("perf:   barriers %llu/frame at +%llx: %x -> %x",
              static_cast<unsigned long long>(site.count / n),
              static_cast<unsigned long long>(site.siteOffset), site.before, site.after);
  }
}

// The "perf:" block of a closed window of `window` seconds.
void Report(PerfCounters& p, double window, bool on) {
  // SwapFrame counts its frame before calling, and the n != 0 checks guard the divisions below.
  // With 120 frames in a 2.0 s window the first line shows 60.0 fps and 16.67 ms per frame.
  const uint64_t n = p.frames;
  const double frames = static_cast<double>(n);
  if (on && n != 0) {
    LogPrintf("perf: %.1f fps, %.2f ms/frame | renderer draw %.2f ms, swap %.2f ms per frame | "
              "%.0f draws/frame",
              frames / window, window * 1000.0 / frames, p.drawSeconds * 1000.0 / frames,
              p.swapSeconds * 1000.0 / frames, static_cast<double>(p.draws) / frames);
    double s[kDrawStageCount];
    for (uint32_t i = 0; i < kDrawStageCount; ++i) s[i] = p.stageSeconds[i] * 1000.0 / frames;
    LogPrintf("perf:   shaders %.2f | indices %.2f | pipeline %.2f | constants %.2f | textures "
              "%.2f | submit %.2f ms/frame",
              s[0], s[1], s[2], s[3], s[4], s[5]);
    double c[6];
    for (uint32_t i = 0; i < 6; ++i) c[i] = p.constantStageSeconds[i] * 1000.0 / frames;
    LogPrintf("perf:   constants: lists/floats %.2f | bools %.2f | fetches %.2f | viewport %.2f "
              "| indices %.2f | rest %.2f ms/frame",
              c[0], c[1], c[2], c[3], c[4], c[5]);
    // Clears all eight slots although six are printed. SwapFrame does not reset this array, so it
    // has to happen here.
    for (double& slot : p.constantStageSeconds) slot = 0;
  }
  if (on) {
    std::string cpu;
    // The host callback is optional; without it the line still carries the slowest frame.
    if (auto stats = GetHost().cpuStats) stats(&cpu, window);
    LogPrintf("perf:   cpu%s | slowest frame %.1f ms, %llu over 20 ms", cpu.c_str(),
              p.slowestFrameMs, static_cast<unsigned long long>(p.framesOver20Ms));
  }
  if (on && n != 0) {
    // The fence wait is averaged over the window's frames, but GPU time over gpuFrames, its own
    // count, with 0 shown when that is zero.
    LogPrintf("perf:   waiting on host GPU %.2f ms/frame | GPU time %.2f ms/frame (worst %.1f)",
              p.fenceWaitSeconds * 1000.0 / frames,
              p.gpuFrames != 0 ? p.gpuFrameTotalMs / p.gpuFrames : 0.0, p.gpuFrameMaxMs);
  }
  // Cleared whether or not the report is on, so the GPU totals do not run on into a later window.
  p.gpuFrameTotalMs = 0;
  p.gpuFrameMaxMs = 0;
  p.gpuFrames = 0;
  if (on && n != 0) {
    const double mb = 1024.0 * 1024.0;
    // exchange reads and zeroes in one step, so bytes added meanwhile by another thread land in
    // this window or the next. A separate load and store could lose them.
    const double hashed = static_cast<double>(p.bytesHashed.exchange(0));
    const double copied = static_cast<double>(p.bytesCopied.exchange(0));
    const double copies = static_cast<double>(p.copies.exchange(0));
    const double reused = static_cast<double>(p.reused.exchange(0));
    const double bySamples = static_cast<double>(p.reusedBySamples.exchange(0));
    LogPrintf("perf:   uploads: %.1f MB hashed, %.1f MB copied (%.0f copies, %.0f reused, %.0f "
              "of them by samples) per frame",
              hashed / frames / mb, copied / frames / mb, copies / frames, reused / frames,
              bySamples / frames);
    const RecorderOpCounts ops = TakeRecorderOpCounts();
    std::string text;
    for (uint32_t op = 0; op <= kOpBeginQuery; ++op) {
      // Skips operations averaging less than one per frame, which would print as 0: with 60
      // frames, 59 calls are left out and 150 print as 2.
      if (ops.ops[op] < n) continue;
      text += ' ';
      text += RecorderOpName(op);
      text += ' ';
      text += std::to_string(ops.ops[op] / n);
    }
    LogPrintf("perf:   recorded per frame:%s | %llu barriers", text.c_str(),
              static_cast<unsigned long long>(ops.barriers / n));
    ReportBarrierSites(n);
  }
  {
    // The 2D textures of the window's frames: uploads (first or after a change), checks past
    // the drawing threads' caches, and lookups those caches answered.
    static uint64_t lastUploads = 0, lastChecks = 0, lastHits = 0;
    const uint64_t uploads = Texture2DUploads(), checks = Texture2DLockedCalls(),
                   hits = Texture2DCacheHits();
    if (on && n != 0)
      LogPrintf("perf:   textures: %llu uploads, %llu checks, %llu cache hits in %llu frames",
                static_cast<unsigned long long>(uploads - lastUploads),
                static_cast<unsigned long long>(checks - lastChecks),
                static_cast<unsigned long long>(hits - lastHits),
                static_cast<unsigned long long>(n));
    // Remembered even with the report off, so the next printed window shows only its own share:
    // totals of 5000 and then 5300 print 300.
    lastUploads = uploads;
    lastChecks = checks;
    lastHits = hits;
  }
  const std::map<std::string, uint32_t> created = TakeResourceCountsByKind();
  if (on && !created.empty()) {
    std::string text;
    for (const auto& [kind, count] : created) text += " " + kind + ":" + std::to_string(count);
    LogPrintf("perf:   resources created this second:%s", text.c_str());
  }
  if (on && p.windowPipelinesStarted != 0)
    LogPrintf("perf:   pipelines started %u", p.windowPipelinesStarted);
  if (on && (p.newShadersFoundByScan != 0 || p.newShadersNotFound != 0))
    LogPrintf("perf:   new shaders at draw time: %u already found by scan, %u not",
              p.newShadersFoundByScan, p.newShadersNotFound);
  p.newShadersFoundByScan = 0;
  p.newShadersNotFound = 0;
  if (on && p.drawsSkippedForPipelines != 0)
    LogPrintf("perf:   draws skipped waiting for pipelines: %u", p.drawsSkippedForPipelines);
  p.drawsSkippedForPipelines = 0;
  p.windowPipelinesStarted = 0;
}

// The background save of a changed pipeline library, at most every 10 s and one at a time.
void StartLibrarySave() {
  PipelineLibraryState& library = RendererState().pipelineLibrary;
  if (library.libraryChanges.load() == 0) return;
  if (!HasPipelineLibrary(library)) return;
  const int64_t now = NowNs();
  if (now - library.lastSaveNs.load() < kLibrarySaveIntervalNs) return;
  // Claiming the flag comes after every other check, because a return after the claim would leave
  // it set with no thread started. If a save is already running, the time of the last one stays
  // untouched.
  if (library.saving.exchange(true)) return;
  library.lastSaveNs.store(now);
  // The thread is detached and nobody joins it, so the library state it points to must outlive it.
  std::thread(PipelineLibrarySaver, &library).detach();
}

}  // namespace

PerfCounters& Perf() {
  static PerfCounters* counters = new PerfCounters;  // drawing threads outlive exit handlers
  return *counters;
}

void SwapFrame(DrawContext& context, uint64_t frameNumber, uint32_t frontBuffer) {
  const int64_t t0 = NowNs();
  SwapFrameImpl(context, frameNumber, frontBuffer);
  const int64_t t1 = NowNs();
  PerfCounters& p = Perf();
  p.swapSeconds += static_cast<double>(t1 - t0) / 1e9;
  ++p.frames;
  static Switch reportSwitch("MOVRA_PERF");
  const bool on = reportSwitch.on;

  // Runs from the end of the previous swap to the end of this one, so it covers the whole frame
  // and not just the swap. The first frame has no predecessor and counts as 0 ms.
  const double frameMs = p.lastFrameEnd != 0 ? static_cast<double>(t1 - p.lastFrameEnd) / 1e6 : 0;
  p.lastFrameEnd = t1;
  if (frameMs > p.slowestFrameMs) p.slowestFrameMs = frameMs;
  if (frameMs > kOver20Ms) ++p.framesOver20Ms;
  const double cur = p.drawSeconds * 1000.0;
  // drawSeconds grows over the whole window, so a frame's share is the difference from the last
  // total: 40 ms then 46 ms gives 6 ms. A total below the last one means the window was reset, and
  // then all of it belongs to this frame.
  const double frameDrawMs = p.previousDrawMs <= cur ? cur - p.previousDrawMs : cur;
  p.previousDrawMs = cur;

  const uint32_t resources = TakeFrameResourceCount();
  if (on && frameMs > SlowFrameThreshold()) {
    if (auto hook = GetHost().onSlowFrame) hook(frameMs + 2.0);
    LogPrintf("perf: slow frame %llu: %.1f ms | draw %.1f ms (worst draw %.1f; shaders %.1f "
              "indices %.1f pipeline %.1f constants %.1f textures %.1f submit %.1f), waited %.1f "
              "ms on %u builds, %u pipelines started, %u resources created",
              static_cast<unsigned long long>(frameNumber), frameMs, frameDrawMs, p.worstDrawMs,
              p.stageMs[0], p.stageMs[1], p.stageMs[2], p.stageMs[3], p.stageMs[4], p.stageMs[5],
              p.buildWaitMs, p.buildWaits, p.framePipelinesStarted, resources);
  }
  for (double& ms : p.stageMs) ms = 0;
  p.worstDrawMs = 0;
  p.buildWaitMs = 0;
  p.buildWaits = 0;
  p.framePipelinesStarted = 0;

  RendererValues& values = RendererGlobalValues();
  const double window = static_cast<double>(t1 - values.reportWindowStart) / 1e9;
  // Returning here keeps the window totals growing until a full second has passed.
  if (window < 1.0) return;
  Report(p, window, on);
  StartLibrarySave();
  p.fenceWaitSeconds = 0;
  // Reads the clock again instead of using t1, so time spent reporting is not charged to the next
  // window. The next frame's own time still includes it, since lastFrameEnd is t1.
  values.reportWindowStart = NowNs();
  p.drawSeconds = 0;
  p.swapSeconds = 0;
  for (double& s : p.stageSeconds) s = 0;
  p.frames = 0;
  p.draws = 0;
  p.framesOver20Ms = 0;
  p.slowestFrameMs = 0;
}

// Credits the time since the mark to the stage, then moves the mark to the same clock reading, so
// consecutive stages leave no gap. Calls with 0, 1 and 2 at 10.0, 10.2 and 10.5 ms give 0.2 ms to
// the first stage and 0.3 ms to the second. A stage above 6 only moves the mark.
void StageTimer(uint32_t stage) {
  if (!LoadSwitches().perf) return;
  PerfCounters& p = Perf();
  const int64_t now = NowNs();
  if (stage != 0 && stage <= kDrawStageCount) {
    const double dt = static_cast<double>(now - p.stageMark) / 1e9;
    p.stageSeconds[stage - 1] += dt;
    p.stageMs[stage - 1] += dt * 1000.0;
  }
  p.stageMark = now;
}

// Has its own mark, so sub-stages can be timed inside a StageTimer stage without disturbing it.
// Indices 6 and 7 are accepted and summed but not printed.
void FrameStageTimer(int32_t index) {
  if (!LoadSwitches().perf) return;
  PerfCounters& p = Perf();
  const int64_t now = NowNs();
  if (index >= 0 && index < static_cast<int32_t>(kConstantStageSlots))
    p.constantStageSeconds[index] += static_cast<double>(now - p.constantStageMark) / 1e9;
  p.constantStageMark = now;
}

// Adds up regardless of the perf switch. Waits that overlap on several threads are summed, so the
// total can exceed the frame's length.
void AddStallTime(uint64_t start) {
  PerfCounters& p = Perf();
  p.buildWaitMs += static_cast<double>(NowNs() - static_cast<int64_t>(start)) / 1e6;
  ++p.buildWaits;
}

// The format must consume one unsigned and one signed integer, in that order. Labels longer than
// 47 characters are cut.
void GpuPassMarker(DrawContext& context, const char* format, uint32_t a, int32_t b) {
  if (!LoadSwitches().gpuPasses) return;
  ID3D12QueryHeap* heap = PassMarkerHeap();
  if (heap == nullptr) return;
  CommandRecorder* recorder = CurrentRecordingState(context).recorder;
  if (recorder == nullptr) return;
  const uint32_t slot = CurrentSlotIndex();
  std::vector<PassMarker>& list = Markers().slots[slot];
  // One more marker would take a query index belonging to the next slot.
  if (list.size() > kPassMarkersPerSlot - 1) return;
  PerfCounters& p = Perf();
  // Draws counted since the last marker belong to that marker, so they are stored before the
  // counter restarts. Those before a slot's first marker are dropped.
  if (!list.empty()) list.back().draws = p.drawsSinceMarker.load(std::memory_order_relaxed);
  p.drawsSinceMarker.store(0, std::memory_order_relaxed);
  PassMarker marker{};
  std::snprintf(marker.label, sizeof(marker.label), format, a, b);
  // Must come before push_back, while the list size is still the new marker's index: the sixth
  // marker of slot 1 gets query 4096 + 5 = 4101.
  recorder->Append(kOpEndQuery,
                   rec::Query{heap, D3D12_QUERY_TYPE_TIMESTAMP,
                              slot * kPassMarkersPerSlot + static_cast<uint32_t>(list.size())});
  list.push_back(marker);
}

uint32_t PassMarkerCount(uint32_t slot) {
  return static_cast<uint32_t>(Markers().slots[slot % kFrameSlotCount].size());
}

// Returns the live list, which later markers extend and ClearPassMarkers empties, so copy whatever
// must outlast that.
const std::vector<PassMarker>& PassMarkersOf(uint32_t slot) {
  return Markers().slots[slot % kFrameSlotCount];
}

// After this the slot's next marker starts again at its first query, so the old labels must have
// been read by then.
void ClearPassMarkers(uint32_t slot) { Markers().slots[slot % kFrameSlotCount].clear(); }

}  // namespace quab2gpu

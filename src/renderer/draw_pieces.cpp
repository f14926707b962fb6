#include "renderer/draw_pieces.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "common/log.h"
#include "common/piece_handout.h"
#include "common/switches.h"
#include "diagnostics/terminate_handler.h"
#include "edram/pass_surfaces.h"
#include "pipelines/pipeline_lookup.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_path.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

constexpr SIZE_T kWorkerStackBytes = 0x1000000;
constexpr int64_t kStartupNs = 4'000'000'000;
constexpr uint64_t kStartupFrames = 600;
constexpr int64_t kPerfPeriodNs = 2'000'000'000;
constexpr uint64_t kTraceEveryRuns = 50;

// One run of pieces at a time. The lock guards the workers' start and the run's data while it
// is set up; the hand-out takes no lock: a run's data is written before its generation is
// published in the hand-out, and read only after a claim. The workers sleep on the hand-out's
// word between runs and the caller on its finished count, so a run wakes its workers with one
// store and one wake, and none of them waits for a lock before its first claim.
struct PieceRun {
  std::mutex lock;
  bool started = false;
  PieceHandout handout;
  PieceFunction piece = nullptr;
  void* argument = nullptr;
  uint32_t count = 0;
  // Indexed by piece, sized before the run; each entry written by the thread that recorded it.
  std::vector<ID3D12GraphicsCommandList*> lists;
  std::vector<uint64_t> recordNs;
  std::vector<uint32_t> threads;
  std::atomic<CommandRecorder*> prePieces{nullptr};
  // The calling thread's recording state for its pieces, made at the first run.
  RecordingState callerState;
  // NotePiecesPerf's totals.
  std::atomic<uint64_t> pieceNs{0};
  std::atomic<uint64_t> pieceCount{0};
  std::atomic<uint64_t> wallNs{0};
  std::atomic<uint64_t> runCount{0};
  int64_t lastLine = 0;
  bool lineTimed = false;
  uint64_t traced = 0;
  // Since load, for tests.
  std::atomic<uint64_t> totalRuns{0};
  std::atomic<uint64_t> totalPieces{0};
};

PieceRun& Run() {
  static PieceRun* run = new PieceRun;  // the workers use it until the process ends
  return *run;
}

struct PieceSwitches {
  Switch noWorkers{"MOVRA_NO_DRAW_WORKERS"};
  Switch trace{"MOVRA_TRACE_PIECES"};
  Switch syncSplits{"MOVRA_SYNC_SPLITS"};
};
PieceSwitches& Switches() {
  static PieceSwitches switches;
  return switches;
}

uint32_t ThisThreadNumber() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// Records piece `index` on the calling thread into a list of its own.
void RecordPiece(PieceRun& run, DrawContext& context, RecordingState& state, PieceFunction piece,
                 void* argument, uint32_t index) {
  const int64_t start = NowNs();
  ID3D12GraphicsCommandList* list = AcquirePooledList();
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, list, true);
  recorder.epoch = 1;
  state = RecordingState{};
  state.recorder = &recorder;
  state.keepSurfaceState = true;
  state.inPiece = true;
  state.drawCount = 0;
  RecordingState* savedState = context.recordingState;
  const CachedDrawState savedCache = context.cache;
  context.recordingState = &state;
  context.cache = CachedDrawState{};
  SetupDrawList(recorder);
  piece(context, index, argument);
  AddFrameDraws(static_cast<uint32_t>(state.drawCount));
  context.recordingState = savedState;
  context.cache = savedCache;
  list->Close();
  // The surfaces the piece bound are let go with the piece; its recorder ends here.
  state = RecordingState{};
  const uint64_t took = static_cast<uint64_t>(NowNs() - start);
  run.lists[index] = list;
  run.recordNs[index] = took;
  run.threads[index] = ThisThreadNumber();
  run.pieceNs.fetch_add(took, std::memory_order_relaxed);
  run.pieceCount.fetch_add(1, std::memory_order_relaxed);
}

// Takes pieces of `generation` until none is left; the thread that finishes the last wakes the
// caller.
void ServeRun(PieceRun& run, uint32_t generation, DrawContext& context, RecordingState& state) {
  uint32_t index;
  if (!run.handout.Claim(generation, index)) return;
  // Read once a claim holds: the run cannot change before its last piece is done.
  const PieceFunction piece = run.piece;
  void* const argument = run.argument;
  const uint32_t count = run.count;
  do {
    RecordPiece(run, context, state, piece, argument, index);
    run.handout.FinishPiece(count);
  } while (run.handout.Claim(generation, index));
}

DWORD WINAPI DrawPieceWorker(void*) {
  NameThisThread(L"gpu draw piece worker");
  PieceRun& run = Run();
  // Both live as long as the thread, which never ends.
  DrawContext context;
  RecordingState state;
  uint32_t served = 0;
  for (;;) {
    served = run.handout.WaitForRun(served);
    ServeRun(run, served, context, state);
  }
}

void StartWorkers(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(nullptr, kWorkerStackBytes, DrawPieceWorker, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      LogPrintf("renderer: draw piece worker %u not started (%lu); the others take its pieces", i,
                GetLastError());
      continue;
    }
    CloseHandle(thread);
  }
}

// Op 29 of a run: the piece lists reach the deferred batch where the main stream reached them.
void SubmitListVector(ID3D12GraphicsCommandList*, uint64_t argument) {
  auto* lists = reinterpret_cast<std::vector<ID3D12CommandList*>*>(argument);
  SubmitLists(static_cast<uint32_t>(lists->size()), lists->data());
  delete lists;
}

// Op 29 of a split: the old list is closed and executed as the replay reaches it.
void SyncSplitCallback(ID3D12GraphicsCommandList* old, uint64_t) {
  if (old == nullptr) return;
  old->Close();
  ID3D12CommandList* closed[] = {old};
  SubmitLists(1, closed);
  ExecuteLists(0, nullptr);
}

void TracePieces(PieceRun& run, int64_t start, uint32_t count) {
  if (!Switches().trace.on) return;
  const uint64_t k = run.traced++;
  if (k % kTraceEveryRuns != 0) return;
  std::string pieces;
  for (uint32_t i = 0; i < count; ++i)
    pieces += " " + std::to_string(run.recordNs[i] / 1000) + "us@" +
              std::to_string(run.threads[i] % 10000);
  LogPrintf("pieces: wall %lldus, cp %u:%s", static_cast<long long>((NowNs() - start) / 1000),
            ThisThreadNumber() % 10000, pieces.c_str());
}

void NotePiecesPerf(PieceRun& run, int64_t start) {
  const int64_t now = NowNs();
  run.wallNs.fetch_add(static_cast<uint64_t>(now - start), std::memory_order_relaxed);
  run.runCount.fetch_add(1, std::memory_order_relaxed);
  if (!ProcessEnvironmentHas("MOVRA_PERF")) return;
  if (!run.lineTimed) {
    run.lineTimed = true;
    run.lastLine = now;
    return;
  }
  if (now - run.lastLine <= kPerfPeriodNs) return;
  const uint64_t wall = std::max<uint64_t>(1, run.wallNs.exchange(0));
  const uint64_t pieceNs = run.pieceNs.exchange(0);
  LogPrintf("perf: parallel segments %llu: %.1f ms wall, %.1f ms in %llu pieces (%.2fx)",
            static_cast<unsigned long long>(run.runCount.exchange(0)), wall / 1e6,
            pieceNs / 1e6, static_cast<unsigned long long>(run.pieceCount.exchange(0)),
            static_cast<double>(pieceNs) / static_cast<double>(wall));
  run.lastLine = now;
}

}  // namespace

uint32_t ReadDrawWorkers(const char* text, uint32_t hardwareThreads) {
  if (text == nullptr) return 0;
  const uint32_t cap = hardwareThreads < 3 ? 2 : hardwareThreads;
  // Compared as unsigned: a negative value is above every cap.
  const uint64_t value = static_cast<uint64_t>(std::strtoll(text, nullptr, 10));
  return value > cap ? cap : static_cast<uint32_t>(value);
}

uint32_t DrawWorkerCount() {
  // The command processor asks before it routes its first shader load or draw: from then on an
  // escaped exception is logged before the process ends.
  InstallTerminateHandler();
  static const uint32_t count =
      ReadDrawWorkers(std::getenv("MOVRA_DRAW_WORKERS"), std::thread::hardware_concurrency());
  return count;
}

bool PiecesStartupOver(int64_t warmUpEndNs, int64_t nowNs, uint64_t frame) {
  if (warmUpEndNs != 0) return nowNs - warmUpEndNs > kStartupNs;
  return frame > kStartupFrames;
}

bool PiecesAllowed() {
  return DrawWorkerCount() > 0 && !Switches().noWorkers.on && RendererReady() &&
         PiecesStartupOver(WarmUpEndNs().load(std::memory_order_relaxed), NowNs(),
                           FrameCounter()) &&
         GetConfig().upscaler == 0 && !DrawTraceArmed();
}

bool ResolveModeActive(const DrawContext& context) {
  return (ReadViewRegister(context, reg::kModeControl) & 7) == 6;
}

CommandRecorder* PrePiecesRecorder() { return Run().prePieces.load(std::memory_order_acquire); }

void RunPieces(DrawContext& context, uint32_t count, PieceFunction piece, void* argument) {
  if (count == 0) return;
  PieceRun& run = Run();
  count = std::min(count, PieceHandout::kMaxPieces);
  const int64_t start = NowNs();
  BeginFrame(context);
  // Everything recorded before the run goes to the GPU ahead of its pieces.
  SplitCommandList(context);
  CommandRecorder pre;
  CommandRecorder::Init(&pre, AcquirePooledList(), true);
  pre.epoch = 1;
  run.prePieces.store(&pre, std::memory_order_release);

  uint32_t generation;
  {
    std::lock_guard<std::mutex> hold(run.lock);
    if (!run.started) {
      run.started = true;
      StartWorkers(DrawWorkerCount());
    }
    run.piece = piece;
    run.argument = argument;
    run.count = count;
    run.lists.assign(count, nullptr);
    run.recordNs.assign(count, 0);
    run.threads.assign(count, 0);
    // The whole run is in place before any worker can claim one of its pieces; publishing it
    // wakes the workers.
    generation = run.handout.Publish(count);
  }
  ServeRun(run, generation, context, run.callerState);
  run.handout.WaitAllFinished(count);
  TracePieces(run, start, count);

  run.prePieces.store(nullptr, std::memory_order_release);
  pre.commandList->Close();
  auto* lists = new std::vector<ID3D12CommandList*>;
  lists->reserve(count + 1);
  lists->push_back(pre.commandList);
  for (ID3D12GraphicsCommandList* list : run.lists) lists->push_back(list);
  if (Switches().syncSplits.on) {
    SubmitLists(static_cast<uint32_t>(lists->size()), lists->data());
    delete lists;
  } else {
    // The replay thread submits them when it reaches this point of the main stream, after the
    // records before it on the new main list.
    CommandRecorder& main = MainRecorder();
    main.Append(kOpCall, rec::Call{nullptr, SubmitListVector, reinterpret_cast<uint64_t>(lists)});
    main.Flush();
  }
  context.cache.Reset();
  run.totalRuns.fetch_add(1, std::memory_order_relaxed);
  run.totalPieces.fetch_add(count, std::memory_order_relaxed);
  NotePiecesPerf(run, start);
}

void SplitPiece(DrawContext& context) {
  if (Switches().syncSplits.on) {
    SplitCommandList(context);
    ExecuteLists(0, nullptr);
    return;
  }
  CommandRecorder& main = MainRecorder();
  ID3D12GraphicsCommandList* next = AcquirePooledList();
  main.Append(kOpCall, rec::Call{next, SyncSplitCallback, 0});
  main.Flush();
  main.lastRootSignature = nullptr;
  main.lastPipeline = nullptr;
  ++main.epoch;
  SetupDrawList(main);
  context.cache.Reset();
  BindPassSurfaces(context, true);
}

PieceRunCounters PieceRunCountersNow() {
  return {Run().totalRuns.load(std::memory_order_relaxed),
          Run().totalPieces.load(std::memory_order_relaxed)};
}

uint32_t LastRunPieceThread(uint32_t piece) {
  const PieceRun& run = Run();
  return piece < run.threads.size() ? run.threads[piece] : 0;
}

}  // namespace quab2gpu

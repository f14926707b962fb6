// Segment and piece figures (scripts/lib/bench.sh pieces, segments): the replay of a recorded
// run of 2000 draws cut into pieces on N piece workers beside the calling thread, against the
// same run replayed on one thread (the speed-up, goal at least 0.6 x N up to the cores); and
// the command-processor thread's cost per draw of recording into segments beside drawing the
// same draw directly. Each draw's work at its front is a fixed stand-in for the renderer's
// recording of one draw (kDrawWork rounds of arithmetic); the pieces are handed out as the
// renderer hands them out (PieceHandout, workers woken per run). Every time is the best of a
// few batches. Arguments: rounds (default 200); with --record-instructions direct|segments
// DRAWS it only runs that many draws through one route inside RouteDraws, for bench.sh to count
// instructions under callgrind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/segment_stream.h"
#include "common/piece_handout.h"

namespace {

using namespace quab2gpu;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRunDraws = 2000;
constexpr uint32_t kDrawWork = 1500;
constexpr int kBatches = 5;

std::atomic<uint32_t> gWorkers{0};
std::atomic<uint64_t> gSink{0};

// The stand-in for recording one draw: a fixed amount of dependent arithmetic.
[[gnu::noinline]] void DrawWork(DrawContext& context, uint32_t initiator, uint32_t, uint32_t) {
  uint64_t x = initiator ^ ReadViewRegister(context, 0x4000);
  for (uint32_t i = 0; i < kDrawWork; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  gSink.fetch_add(x & 1, std::memory_order_relaxed);
}

// The renderer's shape of a run: workers wait for a generation, claim without a lock.
struct Pool {
  std::mutex lock;
  std::condition_variable work, done;
  uint32_t generation = 0;
  PieceHandout handout;
  PieceFunction piece = nullptr;
  void* argument = nullptr;
  uint32_t count = 0;
  std::atomic<uint32_t> finished{0};
  std::vector<std::thread> threads;

  void Serve(uint32_t g, DrawContext& context) {
    uint32_t index;
    if (!handout.Claim(g, index)) return;
    const PieceFunction f = piece;
    void* const a = argument;
    const uint32_t n = count;
    do {
      f(context, index, a);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard<std::mutex> hold(lock);
        done.notify_all();
      }
    } while (handout.Claim(g, index));
  }
  void Start(uint32_t workers) {
    for (uint32_t w = 0; w < workers; ++w)
      threads.emplace_back([this] {
        DrawContext context;
        uint32_t served = 0;
        for (;;) {
          uint32_t g;
          {
            std::unique_lock<std::mutex> hold(lock);
            work.wait(hold, [&] { return generation != served; });
            g = served = generation;
          }
          Serve(g, context);
        }
      });
    for (std::thread& t : threads) t.detach();
  }
};
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void RunPiecesOnPool(DrawContext& caller, uint32_t count, PieceFunction piece, void* argument) {
  Pool& pool = ThePool();
  uint32_t g;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.piece = piece;
    pool.argument = argument;
    pool.count = count;
    pool.finished.store(0, std::memory_order_relaxed);
    g = pool.generation = pool.handout.Publish(count);
  }
  pool.work.notify_all();
  pool.Serve(g, caller);
  std::unique_lock<std::mutex> hold(pool.lock);
  pool.done.wait(hold, [&] { return pool.finished.load(std::memory_order_acquire) == count; });
}

void Wire() {
  InstallRenderer(RendererEntries{
      .drawWorkerCount = [] { return gWorkers.load() == 0 ? 1u : gWorkers.load(); },
      .piecesAllowed = [] { return true; },
      .runPieces = RunPiecesOnPool,
  });
  CpDownstream down;
  down.recording = SegmentRecording;
  down.appendSegmentRecord = AppendSegmentRecord;
  down.flushSegments = FlushSegments;
  down.endSegmentFrame = EndSegmentFrame;
  InstallDownstream(down);
  InstallRouteEnds(RouteEnds{.drawFront = DrawWork});
}

void SetPieces(uint32_t pieces) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", pieces);
  setenv("MOVRA_DRAW_PIECES", text, 1);
  ResetSegmentsForTest();  // the next flush reads it
}

// The draws of a run with their registers (four constants each), recorded or drawn.
[[gnu::noinline]] void RouteDraws(DrawContext& context, uint32_t draws, bool segments) {
  for (uint32_t i = 0; i < draws; ++i) {
    for (uint32_t c = 0; c < 4; ++c) WriteRegister(0x4000 + c, i + c);
    if (segments)
      SegmentDraw(context, i, 0, 3);
    else
      WiredRouteEnds().drawFront(context, i, 0, 3);
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best time of a flush of one recorded run with `pieces` pieces (1: on the calling thread).
double FlushTime(DrawContext& context, uint32_t pieces, int rounds) {
  SetPieces(pieces);
  double best = 1e30;
  for (int b = 0; b < kBatches; ++b) {
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
      RouteDraws(context, kRunDraws, true);
      const Clock::time_point start = Clock::now();
      FlushSegments();
      total += Seconds(Clock::now() - start);
    }
    best = std::min(best, total / rounds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The segment route is never taken beside the draw worker.
  unsetenv("MOVRA_DRAW_THREAD");
  Wire();
  DrawContext context;
  if (argc >= 3 && std::strcmp(argv[1], "--record-instructions") == 0) {
    const bool segments = std::strcmp(argv[2], "segments") == 0;
    const uint32_t draws = argc >= 4 ? static_cast<uint32_t>(std::atoi(argv[3])) : 4096;
    // Segments of 128 draws; the run is flushed outside the counted function.
    SetPieces(1);
    for (int pass = 0; pass < 4; ++pass) {
      RouteDraws(context, draws, segments);
      FlushSegments();
    }
    return 0;
  }
  const int rounds = std::max(1, (argc >= 2 ? std::atoi(argv[1]) : 200) / 20);
  if (!ParallelSegmentsEnabled()) {
    std::printf("pieces: parallel segments are off (MOVRA_DRAW_THREAD set?)\n");
    return 1;
  }
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  ThePool().Start(8);  // the caller takes pieces too
  const double one = FlushTime(context, 1, rounds);
  std::printf("pieces: a run of %u draws replayed on one thread: %.2f ms (%.0f ns a draw)\n",
              kRunDraws, one * 1e3, one * 1e9 / kRunDraws);
  for (uint32_t n : {2u, 4u, 8u}) {
    // n workers of the pool take pieces, the caller among them: pieces = n.
    const double t = FlushTime(context, n, rounds);
    const double speedUp = one / t;
    const double goal = 0.6 * std::min(n, cores);
    std::printf("pieces: %u pieces on %u threads: %.2f ms, speed-up %.2fx | goal at least %.1fx: "
                "%s\n",
                n, n, t * 1e3, speedUp, goal, speedUp >= goal ? "met" : "not met");
  }
  return 0;
}

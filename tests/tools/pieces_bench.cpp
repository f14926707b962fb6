// Segment and piece figures (scripts/lib/bench.sh pieces, segments).
//
// pieces: the replay of a recorded run of 2000 draws cut into N pieces at its flush, on the
// calling thread and N - 1 piece workers (as MOVRA_DRAW_WORKERS = N - 1 gives by default),
// against the same run replayed on one thread: the speed-up, goal at least 0.6 x N up to the
// cores. Each draw's front is a fixed stand-in for the renderer's recording of one draw
// (kDrawWork rounds of dependent arithmetic, a few microseconds). The pieces are handed out and
// the workers woken as the renderer does it (PieceHandout: claims on one word, workers asleep on
// it between runs, the caller asleep on the finished count); for comparison the same pool also
// runs with its workers woken through a mutex and two condition variables. The
// configurations take turns round by round, so a load that comes and goes weighs on all of them
// alike. The speed-up is the ratio of the median flush times over all runs, printed with the
// range of the ratios of the batches' medians, the cap the cut at segment boundaries sets (the
// run over its largest piece), how late the last piece starts after the run is published, how
// long a piece takes and the share of the pieces the caller records.
//
// segments (--record-instructions recorded DRAWS): the packets of a typical draw (four vertex
// constants, one texture fetch constant, an auto-indexed draw: those of the draw bench's
// "texture" scenario) run through the packet executor inside RecordedDraws on the command-
// processor thread with segments on, so bench.sh counts what recording costs a draw; the runs
// are flushed outside the counted function. With "direct" the same packets take the direct
// route into a front that does nothing: the command processor's own part of a direct draw.
// The direct draw itself, the renderer's recording end included, is counted by bench.sh on the
// draw bench under Wine.
#include <sys/mman.h>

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
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/segment_stream.h"
#include "common/guest_memory.h"
#include "common/piece_handout.h"
#include "support/pm4_builder.h"
#include "xenos/pm4_packet.h"

namespace {

using namespace quab2gpu;
using Clock = std::chrono::steady_clock;
namespace build = movratest::pm4;

constexpr uint32_t kRunDraws = 2000;
constexpr uint32_t kDrawWork = 1500;
constexpr int kBatches = 9;
constexpr uint32_t kMaxPieces = 8;
constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint32_t kStream = 0xA0100000;  // guest offset of the counted draws' packets

std::atomic<uint32_t> gWorkers{0};

// The stand-in for recording one draw: a fixed amount of dependent arithmetic, its result kept
// per thread (a shared sink would bounce one cache line between the piece threads every draw).
[[gnu::noinline]] void DrawWork(DrawContext& context, uint32_t initiator, uint32_t, uint32_t) {
  static thread_local uint64_t sink = 0;
  uint64_t x = initiator ^ ReadViewRegister(context, 0x4000);
  for (uint32_t i = 0; i < kDrawWork; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  sink += x & 1;
  asm volatile("" : : "r"(sink));
}

void NoFront(DrawContext&, uint32_t, uint32_t, uint32_t) {}

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

enum class Wake { kAddress, kLock };

// One pool of piece workers, shaped as the renderer's RunPieces: the run's data is written,
// then published in the hand-out; every thread claims pieces without a lock; the caller takes
// pieces too and then waits for the last one. With Wake::kLock the workers wait for a new
// generation on a condition variable under a mutex and the last piece notifies another one.
struct Pool {
  Wake wake = Wake::kAddress;
  PieceHandout handout;
  std::mutex lock;
  std::condition_variable work, done;
  uint32_t generation = 0;  // kLock: under lock
  std::atomic<uint32_t> finished{0};  // kLock
  PieceFunction piece = nullptr;
  void* argument = nullptr;
  uint32_t count = 0;
  // Per piece, written by the thread that recorded it (as the renderer's result vectors).
  int64_t published = 0;
  int64_t startNs[kMaxPieces] = {};
  int64_t endNs[kMaxPieces] = {};
  bool byCaller[kMaxPieces] = {};
  DrawContext* caller = nullptr;

  void Finish(uint32_t n) {
    if (wake == Wake::kAddress) {
      handout.FinishPiece(n);
    } else if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      std::lock_guard<std::mutex> hold(lock);
      done.notify_all();
    }
  }
  void Serve(uint32_t g, DrawContext& context) {
    uint32_t index;
    if (!handout.Claim(g, index)) return;
    const PieceFunction f = piece;
    void* const a = argument;
    const uint32_t n = count;
    do {
      startNs[index] = Ns(Clock::now());
      f(context, index, a);
      endNs[index] = Ns(Clock::now());
      byCaller[index] = &context == caller;
      Finish(n);
    } while (handout.Claim(g, index));
  }
  void Worker() {
    DrawContext context;
    uint32_t served = 0;
    for (;;) {
      if (wake == Wake::kAddress) {
        served = handout.WaitForRun(served);
      } else {
        std::unique_lock<std::mutex> hold(lock);
        work.wait(hold, [&] { return generation != served; });
        served = generation;
      }
      Serve(served, context);
    }
  }
  void Start(uint32_t workers) {
    for (uint32_t w = 0; w < workers; ++w) std::thread([this] { Worker(); }).detach();
  }
  void Run(DrawContext& caller_, uint32_t n, PieceFunction f, void* a) {
    uint32_t g;
    {
      std::lock_guard<std::mutex> hold(lock);
      piece = f;
      argument = a;
      count = n;
      caller = &caller_;
      finished.store(0, std::memory_order_relaxed);
      published = Ns(Clock::now());
      g = handout.Publish(n);
      generation = g;
    }
    if (wake == Wake::kLock) work.notify_all();
    Serve(g, caller_);
    if (wake == Wake::kAddress) {
      handout.WaitAllFinished(n);
    } else {
      std::unique_lock<std::mutex> hold(lock);
      done.wait(hold, [&] { return finished.load(std::memory_order_acquire) == n; });
    }
  }
};

// Pools by piece count and wake: N pieces run on the pool of N - 1 workers.
Pool* gPools[2][kMaxPieces + 1] = {};
Wake gWake = Wake::kAddress;

void RunPiecesOnPool(DrawContext& caller, uint32_t count, PieceFunction piece, void* argument) {
  Pool* pool = gPools[gWake == Wake::kLock][std::min(count, kMaxPieces)];
  if (pool == nullptr) {
    pool = new Pool;  // its workers use it until the process ends
    pool->wake = gWake;
    pool->Start(std::min(count, kMaxPieces) - 1);
    gPools[gWake == Wake::kLock][std::min(count, kMaxPieces)] = pool;
  }
  pool->Run(caller, count, piece, argument);
}

void Wire(bool standInFront) {
  InstallRenderer(RendererEntries{
      .drawWorkerCount = [] { return gWorkers.load(); },
      .piecesAllowed = [] { return true; },
      .runPieces = RunPiecesOnPool,
  });
  CpDownstream down;
  down.handleDraw = HandleDraw;
  down.routeShaderLoad = RouteShaderLoad;
  down.recording = SegmentRecording;
  down.appendSegmentRecord = AppendSegmentRecord;
  down.flushSegments = FlushSegments;
  down.endSegmentFrame = EndSegmentFrame;
  InstallDownstream(down);
  InstallRouteEnds(RouteEnds{.drawFront = standInFront ? DrawWork : NoFront});
}

void SetPieces(uint32_t pieces) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", pieces);
  setenv("MOVRA_DRAW_PIECES", text, 1);
  ResetSegmentsForTest();  // the next flush reads it
}

// The draws of a run with their registers (four constants each), recorded.
void RecordRun(DrawContext& context) {
  for (uint32_t i = 0; i < kRunDraws; ++i) {
    for (uint32_t c = 0; c < 4; ++c) WriteRegister(0x4000 + c, i + c);
    SegmentDraw(context, i, 0, 3);
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Config {
  Config(uint32_t n, Wake w) : pieces(n), wake(w) {}
  uint32_t pieces;
  Wake wake;
  std::vector<double> times;  // median seconds of a flush, one a batch
  std::vector<double> runs;   // seconds of every timed flush
  std::vector<double> lastStartUs;  // per run: the latest piece start after the publication
  std::vector<double> pieceUs;      // per piece
  uint32_t piecesRun = 0, byCaller = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One batch of a configuration: `rounds` runs recorded and flushed, the flushes timed.
void MeasureBatch(DrawContext& context, Config& config, int rounds) {
  SetPieces(config.pieces);
  gWake = config.wake;
  std::vector<double> batch;
  for (int r = 0; r < rounds; ++r) {
    RecordRun(context);
    const Clock::time_point start = Clock::now();
    FlushSegments();
    batch.push_back(Seconds(Clock::now() - start));
    const uint32_t pieces = std::min(LastPieceStartCount(), kMaxPieces);
    const Pool* pool = gPools[config.wake == Wake::kLock][pieces];
    if (pieces < 2 || pool == nullptr) continue;
    int64_t last = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
      last = std::max(last, pool->startNs[i] - pool->published);
      config.pieceUs.push_back((pool->endNs[i] - pool->startNs[i]) / 1e3);
      ++config.piecesRun;
      config.byCaller += pool->byCaller[i];
    }
    config.lastStartUs.push_back(last / 1e3);
  }
  config.runs.insert(config.runs.end(), batch.begin(), batch.end());
  config.times.push_back(Median(batch));
}

// The run's largest piece as the flush cut it (the pieces of the last flush).
uint32_t LargestPiece(DrawContext& context, uint32_t pieces) {
  SetPieces(pieces);
  RecordRun(context);
  FlushSegments();
  const uint32_t count = LastPieceStartCount();
  if (count == 0) return kRunDraws;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t from = SegmentFirstDrawForTest(LastPieceStart(i));
    const uint32_t to = i + 1 < count ? SegmentFirstDrawForTest(LastPieceStart(i + 1)) : kRunDraws;
    largest = std::max(largest, to - from);
  }
  return largest;
}

// The guest space, reserved whole; pages are committed as the packets first reach them.
bool MapGuest() {
  void* space = mmap(nullptr, kGuestSpace, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return false;
  SetGuestBase(static_cast<uint8_t*>(space));
  return true;
}

// The packets of one typical draw (number i), as the draw bench's "texture" scenario has them:
// four vertex float constants, a texture fetch constant of six words, an auto-indexed draw.
void AppendDrawPackets(std::vector<uint32_t>& words, uint32_t i) {
  words.push_back(build::Type3(pm4::kSetConstant, 5));
  words.push_back((i % 64) * 4);
  for (uint32_t c = 0; c < 4; ++c) words.push_back(0x3F800000 + i + c);
  const uint32_t address = i % 2 == 0 ? 0x00400000 : 0x00500000;
  const uint32_t fetch[6] = {0x00000002 | (64u << 5), address | 6u, 63u | (63u << 13),
                             0x00000D10, 0, 0x00000200};
  words.push_back(build::Type0(0x4800 + 6, 6));
  words.insert(words.end(), fetch, fetch + 6);
  words.push_back(build::Type3(pm4::kDrawIndexAuto, 1));
  words.push_back(0x00030004);  // a triangle list of three auto-generated indices
}

[[gnu::noinline]] void RecordedDraws(DrawContext& context, uint32_t dwords) {
  ExecuteIndirectBuffer(context, kStream, dwords);
  asm volatile("" : : : "memory");
}

// For callgrind: four passes of `draws` draws inside RecordedDraws after one outside it, each
// pass one run (cut into segments of 128 draws) flushed outside it.
int CountedDraws(uint32_t draws) {
  if (!MapGuest()) {
    std::fprintf(stderr, "pieces bench: no guest space\n");
    return 1;
  }
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < draws; ++i) AppendDrawPackets(words, i);
  build::StoreBig(GuestBase(), kStream, words);
  const uint32_t dwords = static_cast<uint32_t>(words.size());
  DrawContext context;
  SetPieces(1);
  ExecuteIndirectBuffer(context, kStream, dwords);
  FlushSegments();
  for (int pass = 0; pass < 4; ++pass) {
    RecordedDraws(context, dwords);
    FlushSegments();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The segment route is never taken beside the draw worker.
  unsetenv("MOVRA_DRAW_THREAD");
  if (argc >= 3 && std::strcmp(argv[1], "--record-instructions") == 0) {
    const bool recorded = std::strcmp(argv[2], "recorded") == 0;
    if (!recorded && std::strcmp(argv[2], "direct") != 0) {
      std::fprintf(stderr, "usage: %s [rounds] | --record-instructions recorded|direct [draws]\n",
                   argv[0]);
      return 2;
    }
    // Without workers the segment route is off: the direct route.
    gWorkers = recorded ? 1 : 0;
    Wire(false);
    if (ParallelSegmentsEnabled() != recorded) {
      std::fprintf(stderr, "pieces bench: the segment route is %s\n", recorded ? "off" : "on");
      return 1;
    }
    return CountedDraws(argc >= 4 ? static_cast<uint32_t>(std::atoi(argv[3])) : 2048);
  }
  gWorkers = kMaxPieces - 1;
  Wire(true);
  const int rounds = std::max(1, (argc >= 2 ? std::atoi(argv[1]) : 200) / 20);
  if (!ParallelSegmentsEnabled()) {
    std::printf("pieces: parallel segments are off (MOVRA_DRAW_THREAD set?)\n");
    return 1;
  }
  DrawContext context;
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Config> configs = {{1, Wake::kAddress}};
  for (Wake wake : {Wake::kAddress, Wake::kLock})
    for (uint32_t n : {2u, 4u, 8u}) configs.push_back({n, wake});
  // Every pool's workers exist before the first timed run.
  for (Config& config : configs) MeasureBatch(context, config, 1);
  for (Config& config : configs) config = Config{config.pieces, config.wake};
  for (int b = 0; b < kBatches; ++b)
    for (size_t k = 0; k < configs.size(); ++k)
      MeasureBatch(context, configs[(k + b) % configs.size()], rounds);

  const Config& one = configs[0];
  std::printf("pieces: a run of %u draws replayed on one thread: %.2f ms (%.0f ns a draw), "
              "%d batches of %d runs\n",
              kRunDraws, Median(one.runs) * 1e3, Median(one.runs) * 1e9 / kRunDraws, kBatches,
              rounds);
  for (size_t k = 1; k < configs.size(); ++k) {
    const Config& c = configs[k];
    std::vector<double> speedUps;
    for (int b = 0; b < kBatches; ++b) speedUps.push_back(one.times[b] / c.times[b]);
    const double median = Median(one.runs) / Median(c.runs);
    const auto [low, high] = std::minmax_element(speedUps.begin(), speedUps.end());
    const uint32_t largest = LargestPiece(context, c.pieces);
    const double goal = 0.6 * std::min(c.pieces, cores);
    if (c.wake == Wake::kAddress)
      std::printf("pieces: %u pieces on the caller and %u workers: %.2f ms, speed-up %.2fx "
                  "(batches %.2f-%.2f; cap %.2fx, largest piece %u draws; last piece starts "
                  "%.0f us after the publication, a piece takes %.0f us, the caller records "
                  "%.0f%% of the pieces) | goal at least %.1fx: %s\n",
                  c.pieces, c.pieces - 1, Median(c.runs) * 1e3, median, *low, *high,
                  static_cast<double>(kRunDraws) / largest, largest, Median(c.lastStartUs),
                  Median(c.pieceUs), 100.0 * c.byCaller / std::max(1u, c.piecesRun), goal,
                  median >= goal ? "met" : "not met");
    else
      std::printf("pieces: %u pieces, the workers woken through a mutex and condition "
                  "variables instead: speed-up %.2fx (batches %.2f-%.2f; last piece starts %.0f "
                  "us after the publication, the caller records %.0f%% of the pieces)\n",
                  c.pieces, median, *low, *high, Median(c.lastStartUs),
                  100.0 * c.byCaller / std::max(1u, c.piecesRun));
  }
  std::printf("pieces: %u hardware threads; load average at the end: ", cores);
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, load)) std::fputs(text, stdout);
    std::fclose(load);
  } else {
    std::printf("unknown\n");
  }
  return 0;
}

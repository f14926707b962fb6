// Lookahead figures (scripts/lib/bench.sh lookahead): the scan's cost per ring dword beside the
// packet executor's over the same stream, in the same run. The stream is frame-like: per draw a
// run of 16 render registers, 64 ALU constants, a one-register mode write and the draw, a shader
// load (a 96-dword program of 4 that take turns) before every 4th draw, and a quarter of the
// draws inside indirect buffers called from the ring. The executor runs it through the ring
// reader with the command processor's own routes (the draws end in a counter where the renderer
// would take them, the shader loads in the shader intake); the scan reads the same unread ring
// with its draws handed to a counter (keying them is the pipelines side's, not measured here).
// Argument 1: rounds (default 200). With --instructions executor|scan [passes] it runs only
// that path's passes, for bench.sh to count under callgrind.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/lookahead_scan.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "command_processor/shader_intake.h"
#include "common/guest_memory.h"
#include "support/pm4_builder.h"
#include "xenos/pm4_packet.h"

namespace {

using namespace quab2gpu;
namespace build = movratest::pm4;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint32_t kRingPhysical = 0x00800000;
constexpr uint32_t kRingLog2 = 17;  // 262144 dwords
constexpr uint32_t kBuffers = 0xA2000000;
constexpr uint32_t kDraws = 1024;
constexpr int kBatches = 5;
constexpr double kGoalRatio = 0.5;

bool MapGuest() {
  void* space = mmap(nullptr, kGuestSpace, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return false;
  SetGuestBase(static_cast<uint8_t*>(space));
  return true;
}

uint32_t& DrawCount() {
  static uint32_t draws = 0;
  return draws;
}
void CountDraw(DrawContext&, uint32_t, uint32_t, uint32_t) { ++DrawCount(); }
void CountScanDraw(void*, const LookaheadDraw&) { ++DrawCount(); }

// Words the stream loads as shaders (guest order): both paths measure and name each the first
// time and find it again at every later load.
std::vector<uint32_t> ProgramWords(uint32_t salt) {
  std::vector<uint32_t> words(96);
  for (uint32_t i = 0; i < 96; ++i) words[i] = __builtin_bswap32(salt * 0x9E3779B1u + i);
  return words;
}

void AddDraw(build::Stream& s, uint32_t i) {
  std::vector<uint32_t> registers(16);
  for (uint32_t r = 0; r < 16; ++r) registers[r] = i * 16 + r;
  s.words.push_back(build::Type0(0x2180, 16));
  s.words.insert(s.words.end(), registers.begin(), registers.end());
  s.words.push_back(build::Type3(pm4::kSetConstant, 65));
  s.words.push_back(0x00000000 | ((i * 64) & 0x3FF));
  for (uint32_t c = 0; c < 64; ++c) s.words.push_back(0x3F800000 + c + i);
  if (i % 4 == 0) {
    const std::vector<uint32_t> program = ProgramWords((i / 4) % 4);
    s.words.push_back(build::Type3(pm4::kImLoadImmediate, 2 + 96));
    s.words.push_back(i % 8 == 0 ? 0 : 1);
    s.words.push_back(96);
    for (uint32_t w : program) s.words.push_back(__builtin_bswap32(w));
  }
  s.Registers(0x2208, {4});
  s.Command(pm4::kDrawIndexAuto, {0x04});
}

// The ring's stream (host order) and the indirect buffers it calls, placed in guest memory.
std::vector<uint32_t> BuildStream() {
  build::Stream ring;
  uint32_t buffer = kBuffers;
  for (uint32_t i = 0; i < kDraws;) {
    if (i % 16 == 12) {
      build::Stream called;
      for (uint32_t k = 0; k < 4; ++k) AddDraw(called, i++);
      build::StoreBig(GuestBase(), buffer, called.words);
      ring.Command(pm4::kIndirectBufferPfd, {buffer & 0x1FFFFFFF, called.size()});
      buffer += 4 * called.size() + 64;
      continue;
    }
    AddDraw(ring, i++);
  }
  return ring.words;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Body>
double Best(int runs, Body body) {
  double best = 1e300;
  for (int batch = 0; batch < kBatches; ++batch) {
    const Clock::time_point start = Clock::now();
    for (int run = 0; run < runs; ++run) body();
    best = std::min(best, Seconds(Clock::now() - start) / runs);
  }
  return best;
}

// The ring holds a filler, then the stream.
void PlaceRing(const std::vector<uint32_t>& stream) {
  build::StoreBig(GuestBase(), kRingPhysical | 0xA0000000, {build::kType2});
  build::StoreBig(GuestBase(), (kRingPhysical | 0xA0000000) + 4, stream);
}

// The whole ring read by the ring reader from its start.
[[gnu::noinline]] void ExecutorPass(DrawContext& context, uint32_t dwords) {
  InitRing(kRingPhysical, kRingLog2);
  StoreRegister(reg::kRingWritePointer, 1 + dwords);
  while (RingReadPointer() != 1 + dwords) ProcessRing(context);
}

// The reader past the filler, the stream unread behind it, as when a draw waits there.
void PrepareScan(DrawContext& context, uint32_t dwords) {
  InitRing(kRingPhysical, kRingLog2);
  StoreRegister(reg::kRingWritePointer, 1);
  while (RingReadPointer() != 1) ProcessRing(context);
  StoreRegister(reg::kRingWritePointer, 1 + dwords);
}

[[gnu::noinline]] void ScanPass(DrawContext& context) {
  ScanAhead(context, LookaheadSink{.draw = CountScanDraw, .user = nullptr});
}

}  // namespace

int main(int argc, char** argv) {
  const bool counted = argc > 2 && std::strcmp(argv[1], "--instructions") == 0;
  const int rounds = counted ? 1 : argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0 || (counted && std::strcmp(argv[2], "executor") != 0 &&
                      std::strcmp(argv[2], "scan") != 0)) {
    std::fprintf(stderr, "usage: %s [rounds > 0] | --instructions executor|scan [passes]\n",
                 argv[0]);
    return 2;
  }
  if (!MapGuest()) {
    std::fprintf(stderr, "bench: no guest space\n");
    return 1;
  }
  InstallDownstream(CpDownstream{.handleDraw = HandleDraw, .routeShaderLoad = RouteShaderLoad});
  InstallRouteEnds(RouteEnds{.shaderIntake = ShaderIntake, .drawFront = CountDraw});
  DrawContext context;
  const std::vector<uint32_t> stream = BuildStream();
  const uint32_t dwords = static_cast<uint32_t>(stream.size());
  PlaceRing(stream);
  // Both paths once before anything is counted: the intake's store and the scan's memo warm.
  ExecutorPass(context, dwords);
  PrepareScan(context, dwords);
  ScanPass(context);
  if (counted) {
    const int passes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    const bool scan = std::strcmp(argv[2], "scan") == 0;
    for (int i = 0; i < passes; ++i) scan ? ScanPass(context) : ExecutorPass(context, dwords);
    return 0;
  }

  const int runs = std::max(1, rounds / 10);
  DrawCount() = 0;
  const double executor = Best(runs, [&] { ExecutorPass(context, dwords); });
  const uint32_t executed = DrawCount() / (kBatches * runs);
  PrepareScan(context, dwords);
  DrawCount() = 0;
  const double scan = Best(runs, [&] { ScanPass(context); });
  const uint32_t scanned = DrawCount() / (kBatches * runs);
  const double ratio = scan / executor;
  std::printf("lookahead: stream of %u ring dwords, %u draws (%u met by the scan): executor %.2f "
              "ns a dword, scan %.2f ns a dword, %.2fx | goal at most %.1fx: %s\n",
              dwords, executed, scanned, executor * 1e9 / dwords, scan * 1e9 / dwords, ratio,
              kGoalRatio, ratio <= kGoalRatio ? "met" : "not met");
  return 0;
}

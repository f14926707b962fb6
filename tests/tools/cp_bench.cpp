// Command-processor figures (scripts/lib/bench.sh command_processor): register writes per second
// through the packet executor for one-register type-0 packets, the one-register form of 16 words
// and long type-0 runs, each beside a plain store loop over the same words in the same run; the
// one-register packets also through the ring reader; and the process CPU per draw (all threads),
// each draw with its register state, on the direct route and through the draw worker (each in a
// process of its own, their batches in turns, both producers on one CPU and the worker on
// another), their ratio, and the platform's wake round trip between those two CPUs. Every figure
// is the best of a few batches. Argument 1: rounds (default 200), which scales the batches; --draws before it
// runs only the draws (bench.sh repeats them), --ring before it only the ring reader's line. With
// --draw-instructions direct|worker [draws] it runs only four passes of draws inside
// ProducerDraws, and with --ring-instructions PACKETS only the packets through the ring reader,
// indirect buffers and ExecutePacket, for bench.sh to count instructions under callgrind.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "common/guest_memory.h"
#include "platform/address_wait.h"
#include "support/pm4_builder.h"
#include "xenos/pm4_packet.h"

namespace {

using namespace quab2gpu;
namespace build = movratest::pm4;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint32_t kStream = 0xA0100000;      // guest offset of the streams
constexpr uint32_t kRingPhysical = 0x00800000;
constexpr uint32_t kRingLog2 = 15;            // a ring of 65536 dwords
constexpr int kBatches = 5;

// The goals the figures are read against.
constexpr double kGoalWritesPerSecond = 100e6;
constexpr double kGoalWorkerCpuRatio = 1.3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps the compiler from dropping stores nobody reads.
void Touch(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The guest space, reserved whole; pages are committed as the streams first reach them.
bool MapGuest() {
  void* space = mmap(nullptr, kGuestSpace, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return false;
  SetGuestBase(static_cast<uint8_t*>(space));
  return true;
}

void Place(uint32_t offset, const std::vector<uint32_t>& words) {
  build::StoreBig(GuestBase(), offset, words);
}

// Registers no hook watches (gamma ramp, scratch), spread over a few cache lines.
uint32_t PlainRegister(uint32_t i) { return 0x2100 + (i * 7 & 0xFF); }

// The best of kBatches runs of `body`, in seconds a run.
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

struct RegisterStream {
  const char* what = "";
  std::vector<uint32_t> words;  // host order
  uint32_t writes = 0;          // register writes the stream makes
};

RegisterStream OneRegisterPackets(uint32_t packets) {
  RegisterStream s;
  s.what = "one-register packets";
  for (uint32_t i = 0; i < packets; ++i) {
    s.words.push_back(build::Type0(PlainRegister(i), 1));
    s.words.push_back(0x3F800000 + i);
  }
  s.writes = packets;
  return s;
}

RegisterStream OneRegisterForm(uint32_t packets, uint32_t each) {
  RegisterStream s;
  s.what = "one-register form";
  for (uint32_t i = 0; i < packets; ++i) {
    s.words.push_back(build::Type0(PlainRegister(i), each, true));
    for (uint32_t w = 0; w < each; ++w) s.words.push_back(i * each + w);
  }
  s.writes = packets * each;
  return s;
}

RegisterStream LongRuns(uint32_t packets, uint32_t each) {
  RegisterStream s;
  s.what = "long runs";
  for (uint32_t i = 0; i < packets; ++i) {
    s.words.push_back(build::Type0(0x4000 + (i % 4) * each, each));
    for (uint32_t w = 0; w < each; ++w) s.words.push_back(i * each + w);
  }
  s.writes = packets * each;
  return s;
}

// The least any executor can do with the same words: each data word stored into its register
// of a plain array, the packets' headers read for the register and the count. Stores to one
// register are each kept (the barrier); a range is a loop the compiler may vectorize.
void PlainStores(const uint32_t* words, uint32_t dwords, uint32_t* file) {
  for (uint32_t at = 0; at < dwords;) {
    const uint32_t header = __builtin_bswap32(words[at]);
    const uint32_t base = pm4::Type0Base(header);
    const uint32_t count = pm4::Count(header);
    const uint32_t* data = words + at + 1;
    if (pm4::Type0OneRegister(header)) {
      for (uint32_t i = 0; i < count; ++i) {
        file[base] = data[i];
        asm volatile("" : : : "memory");
      }
    } else {
      const uint32_t n = std::min(count, kRegisterCount - base);
      for (uint32_t i = 0; i < n; ++i) file[base + i] = data[i];
    }
    at += count + 1;
  }
}

void RegisterWrites(DrawContext& context, const RegisterStream& s, int rounds) {
  Place(kStream, s.words);
  const uint32_t dwords = static_cast<uint32_t>(s.words.size());
  const int runs = std::max(1, rounds / 4);
  const double executor = Best(runs, [&] { ExecuteIndirectBuffer(context, kStream, dwords); });
  std::vector<uint32_t> file(kRegisterCount);
  const uint32_t* guest = reinterpret_cast<const uint32_t*>(GuestPointer(kStream));
  const double plain = Best(runs, [&] {
    PlainStores(guest, dwords, file.data());
    Touch(file.data());
  });
  const double rate = s.writes / executor;
  std::printf("command_processor: %-22s %6u writes a run: %7.1f M writes/s (%5.2f ns a write) | "
              "plain stores %7.1f M/s (executor %.1fx) | goal 100 M/s: %s\n",
              s.what, s.writes, rate / 1e6, 1e9 / rate, s.writes / plain / 1e6, executor / plain,
              rate >= kGoalWritesPerSecond ? "met" : "not met");
}

// The one-register packets placed in the ring, executed by the ring reader: every lap moves the
// write pointer on by the ring's packets.
void RingWrites(DrawContext& context, uint32_t packetsPerLap, int rounds) {
  InitRing(kRingPhysical, kRingLog2);
  const uint32_t ringDwords = 2u << kRingLog2;
  const RegisterStream s = OneRegisterPackets(ringDwords / 2);
  const uint32_t ringOffset = kRingPhysical | 0xA0000000;
  Place(ringOffset, s.words);
  const uint32_t lap = 2 * packetsPerLap;  // dwords, less than the ring holds
  uint32_t wptr = 0;
  const int runs = std::max(1, rounds / 4);
  const double each = Best(runs, [&] {
    wptr = (wptr + lap) % ringDwords;
    StoreRegister(reg::kRingWritePointer, wptr);
    while (RingReadPointer() != wptr) ProcessRing(context);
  });
  std::vector<uint32_t> file(kRegisterCount);
  const uint32_t* guest = reinterpret_cast<const uint32_t*>(GuestPointer(ringOffset));
  const double plain = Best(runs, [&] {
    PlainStores(guest, lap, file.data());
    Touch(file.data());
  });
  const double rate = packetsPerLap / each;
  std::printf("command_processor: %-22s %6u writes a run: %7.1f M writes/s (%5.2f ns a write) | "
              "plain stores %7.1f M/s (reader %.1fx) | through the ring reader, goal 100 M/s: %s\n",
              "one-register packets", packetsPerLap, rate / 1e6, 1e9 / rate,
              packetsPerLap / plain / 1e6, each / plain,
              rate >= kGoalWritesPerSecond ? "met" : "not met");
}

// One pass for callgrind (bench.sh counts the instructions of ProcessRing, of
// ExecuteIndirectBuffer and of ExecutePacket in it): `packets` one-register packets (a multiple
// of half the ring) through the ring reader half a ring at a time, then the same packets through
// the executor as indirect buffers of half a ring each, then one by one through ExecutePacket.
int RingInstructions(DrawContext& context, uint32_t packets) {
  InitRing(kRingPhysical, kRingLog2);
  const uint32_t ringDwords = 2u << kRingLog2;
  const uint32_t lap = ringDwords / 2;  // dwords, 2 a packet
  if (packets == 0 || packets % (lap / 2) != 0) {
    std::fprintf(stderr, "bench: the packets must be a multiple of %u\n", lap / 2);
    return 2;
  }
  const uint32_t ringOffset = kRingPhysical | 0xA0000000;
  Place(ringOffset, OneRegisterPackets(ringDwords / 2).words);
  uint32_t wptr = 0;
  for (uint32_t done = 0; done < packets; done += lap / 2) {
    wptr = (wptr + lap) % ringDwords;
    StoreRegister(reg::kRingWritePointer, wptr);
    while (RingReadPointer() != wptr) ProcessRing(context);
  }
  for (uint32_t done = 0; done < packets; done += lap / 2)
    ExecuteIndirectBuffer(context, GuestDwordAfter(ringOffset, done * 2 % ringDwords), lap);
  for (uint32_t done = 0; done < packets; ++done)
    ExecutePacket(context, GuestDwordAfter(ringOffset, done * 2 % ringDwords));
  return 0;
}

// ---- Draws ----------------------------------------------------------------------------------

std::atomic<uint64_t>& DrawsSeen() {
  static std::atomic<uint64_t> draws{0};
  return draws;
}

void CountDraw(DrawContext&, uint32_t, uint32_t, uint32_t) {
  DrawsSeen().fetch_add(1, std::memory_order_relaxed);
}

// A draw with its register state: a range of eight registers, four ALU constants, a type-1
// pair and the draw packet.
std::vector<uint32_t> DrawStream(uint32_t draws) {
  std::vector<uint32_t> words;
  for (uint32_t d = 0; d < draws; ++d) {
    words.push_back(build::Type0(0x2100, 8));
    for (uint32_t i = 0; i < 8; ++i) words.push_back(d + i);
    words.push_back(build::Type3(pm4::kSetConstant, 5));
    words.push_back(0x00000000 | (d % 64) * 4);
    for (uint32_t i = 0; i < 4; ++i) words.push_back(0x3F800000 + d + i);
    words.push_back(build::Type1(0x300, 0x301));
    words.push_back(d);
    words.push_back(~d);
    words.push_back(build::Type3(pm4::kDrawIndexAuto, 1));
    words.push_back(0x00030008 + (d << 16));
  }
  return words;
}

// Draws executed, to compare with those that arrived.
uint64_t& DrawsIssued() {
  static uint64_t draws = 0;
  return draws;
}

// CPU time of the whole process (every thread: the producer and the draw worker), and of the
// calling thread alone, in ns.
double CpuNs(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}
double ProcessCpuNs() { return CpuNs(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuNs() { return CpuNs(CLOCK_THREAD_CPUTIME_ID); }

// Keeps the calling thread (and the threads it starts after) on one CPU; -1 leaves it as it is.
void PinCallingThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("bench: sched_setaffinity");
}

// The CPUs the draws run on: the producers of both routes share the one this bench runs on, and
// the draw worker takes the next one it may use (the same when it has only one). A virtual
// machine's CPUs differ in speed from one another, by up to 2x here, as their host's siblings
// come and go; routes compared on different CPUs would compare the CPUs.
struct DrawCpus {
  int producer = -1, worker = -1;
};
DrawCpus ChooseDrawCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  DrawCpus cpus;
  const int current = sched_getcpu();
  if (current < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  cpus.producer = cpus.worker = current;
  for (int step = 1; step < CPU_SETSIZE; ++step) {
    const int cpu = (current + step) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      cpus.worker = cpu;
      break;
    }
  }
  return cpus;
}

// The producer's side of one batch of draws: the executor's call on the command-processor
// thread, out of line so callgrind can count what runs inside it (bench.sh: the producer's
// instructions a draw).
[[gnu::noinline]] void ProducerDraws(DrawContext& context, uint32_t dwords) {
  ExecuteIndirectBuffer(context, kStream, dwords);
  asm volatile("" : : : "memory");
}

constexpr int kDrawBatches = 45;

struct DrawCost {
  double cpuNs = 1e300;  // process CPU a draw, both threads
  double producerNs = 0;  // the producer's part of it, in the same batch
  double wallNs = 1e300;  // elapsed a draw, up to the worker's drain
  uint64_t issued = 0, arrived = 0;
  double batchCpuNs[kDrawBatches] = {};  // every batch's process CPU a draw, in turn
  int batches = 0;
};

// One route's draws, a batch at a time: `runs` passes over a stream of `draws` draws; on the
// worker route each pass ends with the drain, so the worker's part is inside the figure.
struct DrawBatches {
  DrawContext& context;
  bool worker;
  uint32_t dwords = 0;
  int runs = 1;
  uint32_t draws = 0;
  DrawCost best;

  // The producer runs on `producerCpu`; the draw worker, started here, on `workerCpu`.
  void Prepare(uint32_t drawsAPass, int producerCpu, int workerCpu) {
    draws = drawsAPass;
    const std::vector<uint32_t> words = DrawStream(draws);
    Place(kStream, words);
    dwords = static_cast<uint32_t>(words.size());
    if (!worker) {
      PinCallingThread(producerCpu);
      return;
    }
    // A thread starts on its creator's CPUs.
    PinCallingThread(workerCpu);
    StartDrawWorker();
    PinCallingThread(producerCpu);
    // The ring goes round once first, so its pages are all in use as in a running game.
    while (WorkerRingPositionsNow().producer < kWorkerRingSlots) {
      ExecuteIndirectBuffer(context, kStream, dwords);
      DrawsIssued() += draws;
    }
    WaitDrawWorker();
  }

  void Batch() {
    const double cpu = ProcessCpuNs();
    const double producer = ThreadCpuNs();
    const Clock::time_point start = Clock::now();
    for (int run = 0; run < runs; ++run) {
      ExecuteIndirectBuffer(context, kStream, dwords);
      if (worker) WaitDrawWorker();
      DrawsIssued() += draws;
    }
    const double n = static_cast<double>(runs) * draws;
    const double cpuNs = (ProcessCpuNs() - cpu) / n;
    if (best.batches < kDrawBatches) best.batchCpuNs[best.batches++] = cpuNs;
    if (cpuNs < best.cpuNs) {
      best.cpuNs = cpuNs;
      best.producerNs = (ThreadCpuNs() - producer) / n;
    }
    best.wallNs = std::min(best.wallNs, Seconds(Clock::now() - start) * 1e9 / n);
  }

  DrawCost Finish() {
    if (worker) StopDrawWorker();
    best.issued = DrawsIssued();
    best.arrived = DrawsSeen().load();
    return best;
  }
};

// The platform's own cost of a hand-off and back between the two CPUs the draws use: process CPU
// of one round trip of two threads that each sleep on an address until the other wakes them, in
// us (the best of a few batches). Every drain of the worker route costs one such round trip.
double WakeRoundTripUs(const DrawCpus& cpus) {
  constexpr int kTrips = 2000;
  std::atomic<uint64_t> turn{0};
  double best = 1e300;
  for (int batch = 0; batch < 3; ++batch) {
    turn.store(0);
    PinCallingThread(cpus.worker);
    std::thread other([&turn] {
      for (uint64_t odd = 1; odd < 2 * kTrips; odd += 2) {
        uint64_t seen;
        while ((seen = turn.load(std::memory_order_acquire)) != odd) WaitWhileEqual(turn, seen);
        turn.store(odd + 1, std::memory_order_release);
        WakeAllWaiters(turn);
      }
    });
    PinCallingThread(cpus.producer);
    const double start = ProcessCpuNs();
    for (uint64_t even = 0; even < 2 * kTrips; even += 2) {
      turn.store(even + 1, std::memory_order_release);
      WakeAllWaiters(turn);
      uint64_t seen;
      while ((seen = turn.load(std::memory_order_acquire)) != even + 2) WaitWhileEqual(turn, seen);
    }
    best = std::min(best, (ProcessCpuNs() - start) / kTrips / 1e3);
    other.join();
  }
  return best;
}

// A byte through a pipe: the turn passes to the other process.
bool Pass(int fd) { return write(fd, "t", 1) == 1; }
bool Take(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

// The direct route here, the worker route in a child process forked before any worker starts,
// their batches taken in turns, so both routes meet the same load of the machine. Many short
// batches: the best of each route is its cost on a quiet moment of a loaded machine, and the
// ratios of the batches taken side by side show the spread.
void Draws(DrawContext& context, int rounds) {
  constexpr uint32_t kDraws = 4096;
  // At least four passes a batch: the first meets caches the other route's batch just used.
  const int runs = std::max(4, rounds / 50);
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) {
    std::fprintf(stderr, "bench: no pipe\n");
    std::exit(1);
  }
  const DrawCpus cpus = ChooseDrawCpus();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "bench: no fork\n");
    std::exit(1);
  }
  DrawBatches batches{.context = context, .worker = child == 0, .best = {}};
  batches.runs = runs;
  batches.Prepare(kDraws, cpus.producer, cpus.worker);
  const int out = child == 0 ? toParent[1] : toChild[1];
  const int in = child == 0 ? toChild[0] : toParent[0];
  // The child is ready once its ring went round; the parent takes the first batch.
  if (child == 0 ? !Pass(out) : !Take(in)) std::_Exit(1);
  for (int batch = 0; batch < kDrawBatches; ++batch) {
    if (child == 0 && !Take(in)) std::_Exit(1);
    batches.Batch();
    if (!Pass(out)) std::_Exit(1);
    if (child != 0 && !Take(in)) std::exit(1);
  }
  const DrawCost cost = batches.Finish();
  if (child == 0) {
    const bool sent = write(out, &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
    std::_Exit(sent ? 0 : 1);
  }
  DrawCost worker;
  int status = 0;
  const bool received = read(in, &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
  waitpid(child, &status, 0);
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: the worker route's process failed\n");
    std::exit(1);
  }
  const DrawCost& direct = cost;
  std::printf("command_processor: direct route       %8.1f ns process CPU a draw (%.1f ns "
              "elapsed)\n",
              direct.cpuNs, direct.wallNs);
  const double ratio = worker.cpuNs / direct.cpuNs;
  std::printf("command_processor: draw-worker route  %8.1f ns process CPU a draw (producer %.1f, "
              "worker %.1f, %.1f ns elapsed), %.2fx the direct route | goal at most %.1fx: %s\n",
              worker.cpuNs, worker.producerNs, worker.cpuNs - worker.producerNs, worker.wallNs,
              ratio, kGoalWorkerCpuRatio,
              ratio <= kGoalWorkerCpuRatio ? "met" : "not met");
  std::vector<double> pairs;
  for (int b = 0; b < std::min(direct.batches, worker.batches); ++b)
    pairs.push_back(worker.batchCpuNs[b] / direct.batchCpuNs[b]);
  std::sort(pairs.begin(), pairs.end());
  if (!pairs.empty())
    std::printf("command_processor: draw-worker route  batch beside batch over %zu batches of %d "
                "x %u draws: median %.2fx, quartiles %.2fx-%.2fx | goal at most %.1fx: %s\n",
                pairs.size(), runs, kDraws, pairs[pairs.size() / 2], pairs[pairs.size() / 4],
                pairs[pairs.size() * 3 / 4], kGoalWorkerCpuRatio,
                pairs[pairs.size() / 2] <= kGoalWorkerCpuRatio ? "met" : "not met");
  const double tripUs = WakeRoundTripUs(cpus);
  std::printf("command_processor: draw-worker route  a wake round trip between its two CPUs costs "
              "%.1f us of process CPU, %.1f ns a draw at one drain every %u draws (%.2fx of the "
              "direct route's draw)\n",
              tripUs, tripUs * 1e3 / kDraws, kDraws, tripUs * 1e3 / kDraws / direct.cpuNs);
  for (const DrawCost* c : {&direct, static_cast<const DrawCost*>(&worker)})
    if (c->arrived != c->issued)
      std::printf("command_processor: %s route: %llu draws arrived of %llu\n",
                  c == &direct ? "direct" : "draw-worker",
                  static_cast<unsigned long long>(c->arrived),
                  static_cast<unsigned long long>(c->issued));
}

// For callgrind (bench.sh): `draws` draws a pass, `passes` passes inside ProducerDraws on the
// route asked for, after one pass outside it; the worker drains between passes, outside it.
void CountedDraws(DrawContext& context, bool worker, uint32_t draws, int passes) {
  const std::vector<uint32_t> words = DrawStream(draws);
  Place(kStream, words);
  const uint32_t dwords = static_cast<uint32_t>(words.size());
  if (worker) StartDrawWorker();
  ExecuteIndirectBuffer(context, kStream, dwords);
  WaitDrawWorker();
  for (int pass = 0; pass < passes; ++pass) {
    ProducerDraws(context, dwords);
    WaitDrawWorker();
  }
  std::printf("command_processor: %llu draws counted\n",
              static_cast<unsigned long long>(uint64_t{draws} * passes));
  if (worker) StopDrawWorker();
}

}  // namespace

int main(int argc, char** argv) {
  // For callgrind (bench.sh), one path alone:
  //   --ring-instructions PACKETS                      the ring reader's pass
  //   --draw-instructions direct|worker [draws [passes]]  only the draws
  //   --draws [rounds]                                 only the draws' process CPU
  //   --ring [rounds]                                  only the writes through the ring reader
  const bool ringPass = argc > 2 && std::strcmp(argv[1], "--ring-instructions") == 0;
  const bool counted = argc > 2 && std::strcmp(argv[1], "--draw-instructions") == 0;
  const bool drawsOnly = argc > 1 && std::strcmp(argv[1], "--draws") == 0;
  const bool ringOnly = argc > 1 && std::strcmp(argv[1], "--ring") == 0;
  if (drawsOnly || ringOnly) {
    --argc;
    ++argv;
  }
  const int rounds = ringPass || counted ? 1 : argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0 || (counted && std::strcmp(argv[2], "direct") != 0 &&
                      std::strcmp(argv[2], "worker") != 0)) {
    std::fprintf(stderr,
                 "usage: %s [--draws | --ring] [rounds > 0] | --ring-instructions packets | "
                 "--draw-instructions direct|worker [draws [passes]]\n",
                 argv[0]);
    return 2;
  }
  if (!MapGuest()) {
    std::fprintf(stderr, "bench: no guest space\n");
    return 1;
  }
  InstallDownstream(CpDownstream{
      .handleDraw = HandleDraw,
      .routeShaderLoad = RouteShaderLoad,
      .drawWorkerRunning = DrawWorkerRunning,
      .putWorkerRecord = PutWorkerRecord,
      .publishWorkerRecords = PublishWorkerRecords,
      .waitDrawWorker = WaitDrawWorker,
  });
  InstallRouteEnds(RouteEnds{.drawFront = CountDraw});
  DrawContext context;
  if (ringPass) return RingInstructions(context, static_cast<uint32_t>(std::atoi(argv[2])));
  if (counted) {
    const uint32_t draws = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 4096;
    const int passes = argc > 4 ? std::atoi(argv[4]) : 4;
    CountedDraws(context, std::strcmp(argv[2], "worker") == 0, std::max(draws, 1u),
                 std::max(passes, 1));
    return 0;
  }
  if (drawsOnly) {
    Draws(context, rounds);
    return 0;
  }
  if (ringOnly) {
    RingWrites(context, 16384, rounds);
    return 0;
  }
  std::printf("command_processor: %d rounds\n", rounds);

  RegisterWrites(context, OneRegisterPackets(32768), rounds);
  RegisterWrites(context, OneRegisterForm(4096, 16), rounds);
  RegisterWrites(context, LongRuns(256, 256), rounds);
  RingWrites(context, 16384, rounds);

  Draws(context, rounds);
  return 0;
}

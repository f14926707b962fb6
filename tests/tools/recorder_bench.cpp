// movra-recorder-bench: what a recorded command costs the drawing thread, as figures. Each
// round appends a draw's worth of records (barrier, root signature, two tables, constants,
// viewport, pipeline, draw) many times over a command list that does nothing, then drains.
// Printed are:
//   - the median and worst nanoseconds per record of the appends alone and of appends plus
//     drain, with the replay thread and in immediate mode;
//   - per op with the replay thread in the steady state (the appends of a round, its 64 KiB
//     hand-offs included), beside a memcpy of the same records' bytes op by op into a buffer of
//     the recorder's size, timed round for round in the same run (goal: at most 2x);
//   - the drain: one record and DirectList once the replay thread has caught up and gone to
//     sleep, in microseconds (goal: under 50 us).
//
//   movra-recorder-bench [ROUNDS]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "renderer/command_recorder.h"
#include "support/mock_command_list.h"

namespace {

using namespace quab2gpu;

constexpr int kDrawsPerRound = 4000;
constexpr int kRecordsPerDraw = 8;
constexpr double kOpGoal = 2.0;       // recorder time per op over memcpy time per op
constexpr double kDrainGoalUs = 50.0;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Worst(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

const char* Verdict(bool met) { return met ? "met" : "not met"; }

void RecordOneDraw(CommandRecorder& recorder) {
  static const uint32_t constants[4] = {1, 2, 3, 4};
  static const D3D12_VIEWPORT viewport{0, 0, 1280, 720, 0, 1};
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  recorder.ResourceBarrier(1, &barrier);
  recorder.SetGraphicsRootSignature(reinterpret_cast<ID3D12RootSignature*>(uintptr_t{0x40}));
  recorder.Append(kOpTable, rec::Table{2, 0x1000});
  recorder.Append(kOpTable, rec::Table{3, 0x2000});
  recorder.Append(kOpRoot32, rec::Root32{0, 4, 0}, constants, sizeof(constants));
  recorder.Append(kOpViewport, rec::Count{1}, &viewport, sizeof(viewport));
  recorder.Append(kOpPipeline, rec::Pipeline{reinterpret_cast<ID3D12PipelineState*>(uintptr_t{0x50})});
  recorder.DrawInstanced(3, 1, 0, 0);
}

__attribute__((noinline)) void RecordDraws(CommandRecorder& recorder) {
  for (int i = 0; i < kDrawsPerRound; ++i) RecordOneDraw(recorder);
}

// One draw's records as the recorder lays them out, and each record's length.
struct DrawBytes {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> sizes;
};

DrawBytes OneDrawsBytes() {
  // Not immediate and without a thread: the records stay in the open buffer.
  CommandRecorder held;
  held.immediate = false;
  RecordOneDraw(held);
  DrawBytes draw;
  draw.bytes.assign(held.openBuffer.data.get(), held.openBuffer.data.get() + held.openBuffer.size);
  for (size_t at = 0; at + 8 <= draw.bytes.size();) {
    uint32_t size;
    std::memcpy(&size, draw.bytes.data() + at + 4, 4);
    draw.sizes.push_back(8 + size);
    at += 8 + size;
  }
  return draw;
}

// The reference: the same records copied op by op, each with a memcpy of its length, into a
// buffer the size of the recorder's, started again where the recorder would hand its buffer off.
__attribute__((noinline)) void CopyDraws(uint8_t* destination, const DrawBytes& draw) {
  const uint8_t* source = draw.bytes.data();
  const uint32_t* sizes = draw.sizes.data();
  const size_t records = draw.sizes.size();
  size_t at = 0;
  for (int i = 0; i < kDrawsPerRound; ++i) {
    const uint8_t* from = source;
    for (size_t r = 0; r < records; ++r) {
      std::memcpy(destination + at, from, sizes[r]);
      from += sizes[r];
      at += sizes[r];
    }
    if (at >= kRecorderFlushBytes) at = 0;
  }
  asm volatile("" : : "r"(destination) : "memory");
}

void Measure(const char* mode, CommandRecorder& recorder, int rounds) {
  std::vector<double> append;
  std::vector<double> total;
  const double records = double{kDrawsPerRound} * kRecordsPerDraw;
  RecordDraws(recorder);  // fills the buffer pool
  recorder.DirectList();
  for (int i = 0; i < rounds; ++i) {
    int64_t start = Now();
    RecordDraws(recorder);
    int64_t appended = Now();
    recorder.DirectList();
    int64_t drained = Now();
    append.push_back(static_cast<double>(appended - start) / records);
    total.push_back(static_cast<double>(drained - start) / records);
  }
  std::printf("recorder %-10s append median %6.1f ns/record, worst %6.1f; with drain median %6.1f, worst %6.1f\n",
              mode, Median(append), Worst(append), Median(total), Worst(total));
}

// Per op in the steady state, round for round beside the reference copy.
void MeasureAgainstMemcpy(CommandRecorder& recorder, int rounds) {
  const DrawBytes draw = OneDrawsBytes();
  std::vector<uint8_t> destination(kRecorderBufferReserve);
  const double records = double{kDrawsPerRound} * kRecordsPerDraw;
  std::vector<double> recorded, copied, ratios;
  RecordDraws(recorder);
  recorder.DirectList();
  CopyDraws(destination.data(), draw);
  for (int i = 0; i < rounds; ++i) {
    const int64_t t0 = Now();
    RecordDraws(recorder);
    const int64_t t1 = Now();
    // The replay thread finishes the round before the reference runs, so it never competes
    // with the copy for this thread's core.
    recorder.DirectList();
    const int64_t t2 = Now();
    CopyDraws(destination.data(), draw);
    const int64_t t3 = Now();
    recorded.push_back(static_cast<double>(t1 - t0) / records);
    copied.push_back(static_cast<double>(t3 - t2) / records);
    ratios.push_back(static_cast<double>(t1 - t0) / static_cast<double>(std::max<int64_t>(t3 - t2, 1)));
  }
  const double ratio = Median(ratios);
  std::printf("recorder per op with the replay thread: median %.1f ns, memcpy of the same %zu bytes "
              "a draw %.1f ns per op: %.2fx (worst round %.2fx); goal at most %.0fx: %s\n",
              Median(recorded), draw.bytes.size(), Median(copied), ratio, Worst(ratios), kOpGoal,
              Verdict(ratio <= kOpGoal));
}

// Returns once the replay thread has replayed everything and gone to sleep: it says so just
// before it waits, so the wait has begun well within the 200 us after that.
void UntilReplayThreadSleeps(const CommandRecorder& recorder) {
  while (!recorder.replayThreadSleeps.load()) std::this_thread::yield();
  const int64_t asleep = Now() + 200'000;
  while (Now() < asleep) std::this_thread::yield();
}

void MeasureDrain(CommandRecorder& recorder, int samples) {
  std::vector<double> drains;
  for (int i = 0; i < samples; ++i) {
    UntilReplayThreadSleeps(recorder);
    const int64_t t0 = Now();
    recorder.DrawInstanced(3, 1, 0, 0);
    recorder.DirectList();
    const int64_t t1 = Now();
    drains.push_back(static_cast<double>(t1 - t0) / 1000.0);
  }
  std::sort(drains.begin(), drains.end());
  const double median = Median(drains);
  std::printf("recorder drain (one record and DirectList, the replay thread asleep): median %.1f us, "
              "90th percentile %.1f, worst %.1f; goal under %.0f us: %s\n",
              median, drains[drains.size() * 9 / 10], drains.back(), kDrainGoalUs,
              Verdict(median < kDrainGoalUs));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto* list = new movratest::MockCommandList;
  auto* threaded = new CommandRecorder;  // its replay thread outlives main
  CommandRecorder::Init(threaded, list, false);
  Measure("threaded", *threaded, rounds);
  MeasureAgainstMemcpy(*threaded, rounds);
  MeasureDrain(*threaded, std::max(rounds, 20));
  CommandRecorder immediate;
  CommandRecorder::Init(&immediate, list, true);
  Measure("immediate", immediate, rounds);
  return 0;
}

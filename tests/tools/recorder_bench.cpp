// movra-recorder-bench: what a recorded command costs the drawing thread, as figures. Each
// round appends a draw's worth of records (barrier, root signature, two tables, constants,
// viewport, pipeline, draw) many times over a command list that does nothing, then drains;
// printed are the median and worst nanoseconds per record of the appends alone and of appends
// plus drain, with the replay thread and in immediate mode.
//
//   movra-recorder-bench [ROUNDS]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "renderer/command_recorder.h"
#include "support/mock_command_list.h"

namespace {

using namespace quab2gpu;

constexpr int kDrawsPerRound = 4000;
constexpr int kRecordsPerDraw = 8;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RecordDraws(CommandRecorder& recorder) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  const uint32_t constants[4] = {1, 2, 3, 4};
  const D3D12_VIEWPORT viewport{0, 0, 1280, 720, 0, 1};
  for (int i = 0; i < kDrawsPerRound; ++i) {
    recorder.ResourceBarrier(1, &barrier);
    recorder.SetGraphicsRootSignature(reinterpret_cast<ID3D12RootSignature*>(uintptr_t{0x40}));
    recorder.Append(kOpTable, rec::Table{2, 0x1000});
    recorder.Append(kOpTable, rec::Table{3, 0x2000});
    recorder.Append(kOpRoot32, rec::Root32{0, 4, 0}, constants, sizeof(constants));
    recorder.Append(kOpViewport, rec::Count{1}, &viewport, sizeof(viewport));
    recorder.Append(kOpPipeline, rec::Pipeline{reinterpret_cast<ID3D12PipelineState*>(uintptr_t{0x50})});
    recorder.DrawInstanced(3, 1, 0, 0);
  }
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
  std::sort(append.begin(), append.end());
  std::sort(total.begin(), total.end());
  std::printf("recorder %-10s append median %6.1f ns/record, worst %6.1f; with drain median %6.1f, worst %6.1f\n",
              mode, append[append.size() / 2], append.back(), total[total.size() / 2],
              total.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto* list = new movratest::MockCommandList;
  auto* threaded = new CommandRecorder;  // its replay thread outlives main
  CommandRecorder::Init(threaded, list, false);
  Measure("threaded", *threaded, rounds);
  CommandRecorder immediate;
  CommandRecorder::Init(&immediate, list, true);
  Measure("immediate", immediate, rounds);
  return 0;
}

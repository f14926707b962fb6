// What the static-shader and seed-pipeline tests share: a process whose background compiles are
// held (records stay pending until a test readies them, as a compile worker would), a cache
// folder of its own, a clock that moves only when the code under test sleeps (and lets the test
// act at each sleep, standing in for the workers), salted programs, and a pipeline map whose
// builds are queued to nobody.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/host_table.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/shader_compilers.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/ucode_assembler.h"
#include "xenos/shader_hash.h"

namespace movratest::warmup {

using namespace movratest::ucode;

// The clock: sleeps move it and then run the test's worker step.
inline std::atomic<int64_t>& Now() {
  static std::atomic<int64_t> now{1'000'000'000};
  return now;
}
inline std::function<void()>& OnSleep() {
  static std::function<void()> step;
  return step;
}
inline std::atomic<uint64_t>& Sleeps() {
  static std::atomic<uint64_t> sleeps{0};
  return sleeps;
}

class WarmupProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("warmup_test_" + std::to_string(movratest::CurrentProcessId()));
    quab2gpu::GetConfig().cacheDir = folder_;
    quab2gpu::HoldBackgroundCompiles();
    saved_ = quab2gpu::Clock();
    quab2gpu::ClockHooks hooks = saved_;
    hooks.nowNs = [] { return Now().load(); };
    hooks.sleepMs = [](uint32_t ms) {
      Now() += ms == 0 ? 1000 : int64_t{ms} * 1'000'000;
      ++Sleeps();
      if (OnSleep()) OnSleep()();
    };
    quab2gpu::InstallClock(hooks);
  }
  void TearDown() override {
    quab2gpu::InstallClock(saved_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  quab2gpu::ClockHooks saved_{};
};

// r2.x = r1.x + c[salt]: each test salts its programs, so they are new to the process.
inline ClauseInstruction Salt(uint32_t salt) {
  return AluOp({.vectorOpcode = VectorOpcode("add"),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = 2,
                .vectorWriteMask = WriteMask("x"),
                .a = Temp(1),
                .b = Const(salt & 0xFF)});
}

// Straight-line programs in guest order; `salt` up to 255 for each of two constants.
inline std::vector<uint32_t> PixelWords(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = quab2gpu::kCfExecEnd}, {Salt(salt), Salt(salt >> 8)});
  return builder.GuestWords();
}
inline std::vector<uint32_t> VertexWords(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = quab2gpu::kCfExecEnd},
                 {VertexFetchOp({.destRegister = 1, .fetchConstant = 3, .format = 6, .stride = 4}),
                  Salt(salt), Salt(salt >> 8)});
  return builder.GuestWords();
}
// A program the parse check refuses: its clause never ends the program.
inline std::vector<uint32_t> EndlessWords(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = quab2gpu::kCfExec}, {Salt(salt)});
  return builder.GuestWords();
}

inline uint64_t HashOf(const std::vector<uint32_t>& words, bool isPixel) {
  return quab2gpu::ShaderHash(words.data(), static_cast<uint32_t>(words.size()), isPixel ? 1 : 0);
}

// A record made as a background request makes it: pending (held) until readied.
inline quab2gpu::CompiledShader* MakeRecord(uint64_t hash, const std::vector<uint32_t>& words,
                                           bool isPixel) {
  std::lock_guard lock(quab2gpu::ShaderLock());
  return quab2gpu::GetShader(hash, words, isPixel, true);
}

// What a compile worker does for a record: code and state 1 (or 2 for a failed compile).
inline void Finish(quab2gpu::CompiledShader* record, int32_t state = 1) {
  Microsoft::WRL::ComPtr<ID3DBlob> blob;
  ASSERT_TRUE(SUCCEEDED(quab2gpu::CallD3DCreateBlob(16, &blob)));
  std::lock_guard lock(quab2gpu::ShaderLock());
  if (state == 1) record->blob = blob;
  record->state.store(state);
}

// Builds are queued to nobody: a test finishes entries by hand.
inline quab2gpu::PipelineMapSteps QueuedToNobody() {
  return quab2gpu::PipelineMapSteps{
      .hasShaderOverride = [](uint64_t) { return false; },
      .recordShader = [](bool, uint64_t, const std::vector<uint32_t>&) {},
      .recordPipeline = [](const quab2gpu::PipelineKey&) {},
      .startPipelineWorkers = [] {},
      .beginBlockingJob = [](const std::string&) {},
      .queuePipelineJob = [](std::function<void()>) {},
  };
}

inline std::shared_ptr<quab2gpu::PipelineEntry> EntryOf(const quab2gpu::PipelineKey& key) {
  std::lock_guard lock(quab2gpu::ShaderLock());
  return quab2gpu::FindPipelineEntry(key);
}

}  // namespace movratest::warmup

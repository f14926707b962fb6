// For test programs of the shader map and its lookups: a cache folder of the process's own with
// background compiles held, so no record a test makes is ever compiled, and a program the
// translator refuses, whose records fail at once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/config.h"
#include "pipelines/compile_queue.h"
#include "support/child_process.h"
#include "support/ucode_assembler.h"
#include "xenos/ucode_program.h"

namespace movratest {

// Registered once per test program as a global environment: the folder is
// "<temp>/<prefix><process id>", made before the first test and removed after the last.
class HeldCompilesProcess : public ::testing::Environment {
 public:
  explicit HeldCompilesProcess(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              (prefix_ + std::to_string(CurrentProcessId()));
    quab2gpu::GetConfig().cacheDir = folder_;
    std::filesystem::create_directories(folder_ / "shadercache");
    quab2gpu::HoldBackgroundCompiles();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string prefix_;
  std::filesystem::path folder_;
};

// A program the translator refuses (an exec clause, no end): a record made from it fails at once
// and is never compiled. The shader hash is the only key, so one program serves every hash.
inline const std::vector<uint32_t>& EndlessProgram() {
  static const std::vector<uint32_t> words = [] {
    ucode::ProgramBuilder builder;
    builder.Clause({.kind = quab2gpu::kCfExec}, {});
    return builder.GuestWords();
  }();
  return words;
}

}  // namespace movratest

// The packet executor over the fuzzer's inputs: its seeds and every input that once broke it
// (tests/fuzz_regressions/pm4/), each run as the fuzzing target runs it (support/pm4_fuzz.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pm4_fuzz.h"

namespace {

std::string RegressionFolder() {
  const std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/') + 1) + "../fuzz_regressions/pm4";
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  uint8_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(in);
  return bytes;
}

TEST(Pm4Robustness, SeedsKeepTheirPromises) {
  for (const auto& [name, input] : movratest::Pm4FuzzSeeds()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunPm4Input(input.data(), input.size()), "");
  }
}

TEST(Pm4Robustness, FuzzerRegressionsKeepTheirPromises) {
  std::error_code error;
  std::filesystem::directory_iterator it(RegressionFolder(), error);
  ASSERT_FALSE(error) << RegressionFolder() << ": " << error.message();
  for (const std::filesystem::directory_entry& entry : it) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<uint8_t> bytes = ReadFile(entry.path());
    EXPECT_EQ(movratest::RunPm4Input(bytes.data(), bytes.size()), "");
  }
}

}  // namespace

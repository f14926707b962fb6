// The packet executor over the fuzzer's inputs: its seeds and every input that once broke it
// (tests/fuzz_regressions/pm4/), each run as the fuzzing target runs it (support/pm4_fuzz.h).
#include <gtest/gtest.h>

#include <string>

#include "support/fuzz_regressions.h"
#include "support/pm4_fuzz.h"

namespace {

TEST(Pm4Robustness, SeedsKeepTheirPromises) {
  for (const auto& [name, input] : movratest::Pm4FuzzSeeds()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunPm4Input(input.data(), input.size()), "");
  }
}

TEST(Pm4Robustness, FuzzerRegressionsKeepTheirPromises) {
  std::string error;
  for (const auto& [name, input] : movratest::FuzzRegressions("pm4", error)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunPm4Input(input.data(), input.size()), "");
  }
  EXPECT_EQ(error, "");
}

}  // namespace

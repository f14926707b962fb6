// The readers of the game's files over their fuzzers' inputs: the seeds and every input that once
// broke one (tests/fuzz_regressions/formats_<reader>/), each run as the fuzzing target runs it
// (support/formats_fuzz.h).
#include <gtest/gtest.h>

#include <string>

#include "support/formats_fuzz.h"
#include "support/fuzz_regressions.h"

namespace {

using movratest::FormatsReaders;
using movratest::RunFormatsInput;

TEST(FormatsRobustness, SeedsKeepTheirPromises) {
  for (const auto& [reader, name] : FormatsReaders()) {
    for (const auto& [seed, input] : movratest::FormatsFuzzSeeds(reader)) {
      SCOPED_TRACE(std::string(name) + "/" + seed);
      EXPECT_EQ(RunFormatsInput(reader, input.data(), input.size()), "");
    }
  }
}

TEST(FormatsRobustness, FuzzerRegressionsKeepTheirPromises) {
  for (const auto& [reader, name] : FormatsReaders()) {
    std::string error;
    const std::string folder = std::string("formats_") + name;
    for (const auto& [file, input] : movratest::FuzzRegressions(folder.c_str(), error)) {
      SCOPED_TRACE(folder + "/" + file);
      EXPECT_EQ(RunFormatsInput(reader, input.data(), input.size()), "");
    }
    EXPECT_EQ(error, "");
  }
}

}  // namespace

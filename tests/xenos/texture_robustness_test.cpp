// The texture code over the fuzzer's inputs: its seeds and every input that once broke it
// (tests/fuzz_regressions/texture/), each run as the fuzzing target runs it
// (support/texture_fuzz.h).
#include <gtest/gtest.h>

#include <string>

#include "support/fuzz_regressions.h"
#include "support/texture_fuzz.h"

namespace {

TEST(TextureRobustness, SeedsKeepTheirPromises) {
  for (const auto& [name, input] : movratest::TextureFuzzSeeds()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunTextureInput(input.data(), input.size()), "");
  }
}

TEST(TextureRobustness, FuzzerRegressionsKeepTheirPromises) {
  std::string error;
  for (const auto& [name, input] : movratest::FuzzRegressions("texture", error)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(movratest::RunTextureInput(input.data(), input.size()), "");
  }
  EXPECT_EQ(error, "");
}

}  // namespace

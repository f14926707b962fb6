/*
 * Pins down when a resolve is asked to be written back, as seen from the policy string, the frame
 * history and the key. The cases that need history share one ResolveMemory across calls, since the
 * "some" answers depend on earlier ones.
 */
#include "shell/writeback_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace quab2gpu {
namespace {

// Runs all frames through one fresh memory under the fixed key 42, so cases can't affect each
// other.
std::vector<uint32_t> Modes(std::string_view policy, const std::vector<uint64_t>& frames) {
  ResolveMemory memory;
  std::vector<uint32_t> modes;
  for (uint64_t frame : frames) modes.push_back(WritebackModeFor(policy, memory, 42, frame));
  return modes;
}

TEST(WritebackPolicy, SomeAsksAgainOnlyAfterSixtyIdleFrames) {
  EXPECT_EQ(Modes("some", {100, 130, 200}), (std::vector<uint32_t>{2, 0, 2}));
  // Frame 220 is 120 past the last 2 yet gets 0: idleness counts from the last call, here 160, and
  // a gap of exactly 60 isn't enough.
  EXPECT_EQ(Modes("some", {100, 160, 220}), (std::vector<uint32_t>{2, 0, 0}));
  EXPECT_EQ(Modes("some", {100, 161}), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(Modes("some", {100, 100}), (std::vector<uint32_t>{2, 0}));
}

TEST(WritebackPolicy, OtherPoliciesIgnoreHistory) {
  EXPECT_EQ(Modes("none", {1, 2}), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(Modes("now", {1, 2}), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(Modes("NOW", {1, 2}), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(Modes("off", {1, 2}), (std::vector<uint32_t>{2, 2}));
}

TEST(WritebackPolicy, KeyFoldsTheResolvesFields) {
  const ResolveInfo a{0x1000, 1280, 720, 0x86, 1, 4, 0, 720};
  const ResolveInfo b{0x1000, 1280, 720, 0x86, 1, 1, 360, 720};  // samples and rows drop out
  const ResolveInfo c{0x1000, 1280, 720, 0x86, 0, 4, 0, 720};
  EXPECT_EQ(ResolveKey(a), ResolveKey(b));
  EXPECT_NE(ResolveKey(a), ResolveKey(c));
  // The fifth field is 0 in c, so it adds no term here.
  EXPECT_EQ(ResolveKey(c), (uint64_t{0x1000} << 32) ^ (uint64_t{1280} << 18) ^ (720u << 6) ^ 0x86);
}

TEST(WritebackPolicy, DistinctResolvesAreRememberedApart) {
  ResolveMemory memory;
  EXPECT_EQ(WritebackModeFor("some", memory, 1, 10), 2u);
  EXPECT_EQ(WritebackModeFor("some", memory, 2, 11), 2u);
  EXPECT_EQ(WritebackModeFor("some", memory, 1, 12), 0u);
}

}  // namespace
}  // namespace quab2gpu

// Environment writes as the process and the C runtime see them.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quab2gpu {
namespace {

// Sets one variable and then removes it, checking after each step that the C runtime's getenv and
// the process environment agree.
TEST(ProcessEnvironment, WritesReachGetenvAndTheProcessEnvironment) {
  const char* name = "MOVRA_TEST_PLATFORM_ENV";
  SetEnvironmentValue(name, "yes");
  // Fatal, because building a std::string from a null pointer below would be undefined.
  ASSERT_NE(std::getenv(name), nullptr);
  EXPECT_EQ(std::string(std::getenv(name)), "yes");
  EXPECT_TRUE(ProcessEnvironmentHas(name));
  ASSERT_TRUE(EnvironmentPath(name).has_value());
  EXPECT_EQ(EnvironmentPath(name)->string(), "yes");

  // Null removes the name instead of leaving it empty.
  SetEnvironmentValue(name, nullptr);
  EXPECT_EQ(std::getenv(name), nullptr);
  EXPECT_FALSE(ProcessEnvironmentHas(name));
  EXPECT_FALSE(EnvironmentPath(name).has_value());
}

}  // namespace
}  // namespace quab2gpu

#include "shell/cvar_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quab2gpu {
namespace {

TEST(CvarText, IntegerParseTakesLeadingDigitsAndRefusesOverflow) {
  const struct {
    const char* text;
    bool accepted;
    int32_t value;
  } cases[] = {
      {"12abc", true, 12},
      {"-7", true, -7},
      {"0", true, 0},
      {"-", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {" 5", false, 0},
      {"2147483647", true, std::numeric_limits<int32_t>::max()},
      {"2147483648", false, 0},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    int32_t value = 77;
    EXPECT_EQ(ParseCvarInt(c.text, &value), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(value, c.accepted ? c.value : 77) << "'" << c.text << "'";
  }
}

TEST(CvarText, BooleanParseKnowsOnlyThreeTrueWords) {
  for (const char* text : {"1", "yes", "true"}) EXPECT_TRUE(ParseCvarBool(text)) << text;
  for (const char* text : {"TRUE", "Yes", "on", "2", "", "true "})
    EXPECT_FALSE(ParseCvarBool(text)) << text;
}

TEST(CvarText, OneSurroundingQuotePairIsRemoved) {
  EXPECT_EQ(StripQuotes("\"dlss_quality\""), "dlss_quality");
  EXPECT_EQ(StripQuotes("\"\"x\"\""), "\"x\"");
  EXPECT_EQ(StripQuotes("\""), "\"");
  EXPECT_EQ(StripQuotes("\"\""), "");
  EXPECT_EQ(StripQuotes("\"open"), "\"open");
  EXPECT_EQ(CvarInt("\"4\"", 1), 4);
  EXPECT_EQ(CvarInt("", 1), 1);
}

TEST(CvarText, OverridesNeedTwoDashesTheNameAndAnEqualsSign) {
  const struct {
    std::vector<std::wstring> args;
    const char* expect;
  } cases[] = {
      {{L"--resolution_scale=2"}, "2"},
      {{L"--resolution_scale"}, ""},
      {{L"-resolution_scale=2"}, ""},
      {{L"--resolution_scale="}, ""},
      {{L"--resolution_scale_x=2"}, ""},
      {{L"--vsync=false", L"--resolution_scale=3"}, "3"},
      {{L"--resolution_scale=1", L"--resolution_scale=2"}, "12"},
      {{L"--resolution_scale=\x0132"}, "2"},  // each UTF-16 unit keeps its low 8 bits
  };
  for (const auto& c : cases) EXPECT_EQ(OverrideValue(c.args, "resolution_scale"), c.expect);
}

TEST(CvarText, TextureFilteringMapsLevelsToAnisotropy) {
  const struct {
    const char* text;
    int32_t expect;
  } cases[] = {
      {"", -1}, {"-1", -1}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", 4},
      {"5", 16}, {"6", 32}, {"33", 1}, {"abc", 0}, {"-9", -9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextureFilteringFromText(c.text), c.expect) << "'" << c.text << "'";
}

}  // namespace
}  // namespace quab2gpu

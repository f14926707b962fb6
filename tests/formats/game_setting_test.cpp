#include "formats/game_setting.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using quab2gpu::GameLocationText;
using quab2gpu::StripQuotePair;

TEST(GameSetting, OnePairOfTheSameQuoteIsDropped) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"\"D:\\Games\\tq5\"", "D:\\Games\\tq5"},
      {"'D:\\Games\\tq5.iso'", "D:\\Games\\tq5.iso"},
      {"\"", "\""},             // one character stays as it is
      {"'", "'"},
      {"\"\"", ""},
      {"\"x'", "\"x'"},         // different quotes
      {"\"\"x\"\"", "\"x\""},   // only one pair
      {"x", "x"},
      {"", ""},
      {"`x`", "`x`"},
  };
  for (const Case& c : cases) EXPECT_EQ(GameLocationText(c.text), c.expected) << c.text;
  // With double quotes only, as the live settings compare their texts.
  EXPECT_EQ(StripQuotePair("'x'", "\""), "'x'");
  EXPECT_EQ(StripQuotePair("\"x\"", "\""), "x");
}

}  // namespace

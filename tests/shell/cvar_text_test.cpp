/*
 * Checks how setting texts turn into numbers, flags, override values and log notes. The tests call
 * free functions directly on literal texts, so they need no runtime and no child process, and no
 * state passes from one test to the next. Tables pair an input with its expected result, and where
 * a function also writes through an argument, that argument starts with a marker value so that an
 * untouched output can be told from a written one.
 */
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
    // No row expects 77, so finding it afterwards proves that a refused text leaves the output
    // alone instead of zeroing it.
    int32_t value = 77;
    EXPECT_EQ(ParseCvarInt(c.text, &value), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(value, c.accepted ? c.value : 77) << "'" << c.text << "'";
  }
}

TEST(CvarText, BooleanParseKnowsOnlyThreeTrueWords) {
  for (const char* text : {"1", "yes", "true"}) EXPECT_TRUE(ParseCvarBool(text)) << text;
  // Matching is exact in case and length: "true " fails for its trailing space, and a non-zero
  // number such as 2 is not true either.
  for (const char* text : {"TRUE", "Yes", "on", "2", "", "true "})
    EXPECT_FALSE(ParseCvarBool(text)) << text;
}

TEST(CvarText, OneSurroundingQuotePairIsRemoved) {
  EXPECT_EQ(Unquote("\"dlss_quality\""), "dlss_quality");
  EXPECT_EQ(Unquote("\"\"x\"\""), "\"x\"");
  // A lone quote is both the first and the last character, yet it is not a pair and has to stay.
  EXPECT_EQ(Unquote("\""), "\"");
  EXPECT_EQ(Unquote("\"\""), "");
  EXPECT_EQ(Unquote("\"open"), "\"open");
  // Quotes come off before the number is read, so the quoted 4 wins over the fallback of 1; the
  // empty text takes the fallback.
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
  // A repeated override is joined, not replaced: =1 followed by =2 reads back as "12". An override
  // without a value and a missing one both give the empty text, so a caller cannot tell them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(OverrideValue(c.args, "resolution_scale"), c.expect);
}

TEST(CvarText, LiveTextureFilteringDoublesPerLevelUpTo16x) {
  const struct {
    const char* text;
    int32_t expect;
  } cases[] = {{"", -1}, {"-1", -1}, {"-7", -7}, {"0", 0},  {"abc", 0},  {"1", 1},
               {"2", 2}, {"3", 4},   {"4", 8},   {"5", 16}, {"6", 16},   {"33", 16}};
  // From level 1 on the result is 2 to the power of level minus 1, held at 16: level 4 gives 8,
  // level 6 would give 32 and gives 16. Negative numbers pass through. Text that is no number
  // gives 0 here but -1 in TextureFilteringFromText.
  for (const auto& c : cases)
    EXPECT_EQ(LiveTextureFilteringFromText(c.text), c.expect) << '"' << c.text << '"';
}

TEST(CvarText, TextureFilteringMapsLevelsToAnisotropyUpTo16x) {
  const struct {
    const char* text;
    int32_t expect;
    const char* note;  // what the log says, or empty
  } cases[] = {
      {"", -1, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"1", 1, ""},
      {"2", 2, ""},
      {"3", 4, ""},
      {"5", 16, ""},
      {"12abc", 16, "texture filtering 12 is past 5 (16x): 16x used"},
      {"6", 16, "texture filtering 6 is past 5 (16x): 16x used"},
      {"32", 16, "texture filtering 32 is past 5 (16x): 16x used"},
      {"33", 16, "texture filtering 33 is past 5 (16x): 16x used"},
      {"2147483647", 16, "texture filtering 2147483647 is past 5 (16x): 16x used"},
      {"abc", -1, "texture filtering 'abc' is not a number: the game's own filtering used"},
      {"2147483648", -1,
       "texture filtering '2147483648' is not a number: the game's own filtering used"},
      {"-9", -9, ""},
  };
  for (const auto& c : cases) {
    // The stale text shows that the note is cleared when there is nothing to report, so a caller
    // may reuse one string.
    std::string note = "stale";
    EXPECT_EQ(TextureFilteringFromText(c.text, &note), c.expect) << "'" << c.text << "'";
    EXPECT_EQ(note, c.note) << "'" << c.text << "'";
    // The note is optional, and leaving it out must not change the result.
    EXPECT_EQ(TextureFilteringFromText(c.text), c.expect) << "'" << c.text << "'";
  }
}

TEST(CvarText, ResolutionScaleClampsToOneToThree) {
  const struct {
    const char* text;
    uint32_t expect;
    const char* note;
  } cases[] = {
      {"1", 1, ""},
      {"2", 2, ""},
      {"\"3\"", 3, ""},
      {"0", 1, "resolution_scale 0 is outside 1 to 3: 1 used"},
      {"-2", 1, "resolution_scale -2 is outside 1 to 3: 1 used"},
      {"7", 3, "resolution_scale 7 is outside 1 to 3: 3 used"},
      {"x", 1, "resolution_scale 'x' is not a number: 1 used"},
      {"", 1, "resolution_scale '' is not a number: 1 used"},
  };
  // Unlike the texture filtering parse, an empty text counts as not a number here and earns a
  // note. The row with a quoted 3 shows that quotes are removed before the range check.
  for (const auto& c : cases) {
    std::string note = "stale";
    EXPECT_EQ(ResolutionScaleFromText(c.text, note), c.expect) << "'" << c.text << "'";
    EXPECT_EQ(note, c.note) << "'" << c.text << "'";
  }
}

TEST(CvarText, VsyncValuesAreSixWords) {
  for (const char* text : {"1", "yes", "true", "0", "no", "false"})
    EXPECT_TRUE(KnownVsyncText(text)) << text;
  // The check asks whether the word is recognised, not whether it turns vsync on, so "false"
  // passes above while "off" and the empty text fail here.
  for (const char* text : {"", "maybe", "TRUE", "off", "2", "true "})
    EXPECT_FALSE(KnownVsyncText(text)) << text;
}

}  // namespace
}  // namespace quab2gpu

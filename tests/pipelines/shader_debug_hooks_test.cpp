// The debug hooks between translation and the cache key, on short HLSL texts that hold the
// translator's anchors: the return of a pixel shader, the vertex entry line and numbered
// control-flow blocks.
#include "pipelines/shader_debug_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "pipelines/compiled_shader.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"
#include "support/temp_files.h"
#include "support/text_lines.h"
#include "support/ucode_assembler.h"

namespace {

using namespace quab2gpu;
namespace fs = std::filesystem;
using movratest::EnvChanges;
using movratest::Text;

// The spacing and line breaks are part of the fixture, since kEntry, kBlock3 and the edits in the
// tables match them byte for byte. The closing brace of GuestMain stands directly before the entry
// line, so code placed in front of that pair runs after the loop, as the last statement of
// GuestMain.
const std::string kVertexText =
    "void GuestMain(inout float4 r[64])\n"
    "{\n"
    "    uint cfpc = 0u;\n"
    "    while (true)\n"
    "    {\n"
    "        if (cfpc == 2u)\n"
    "        {\n"
    "            r[0] = 1;\n"
    "        }\n"
    "        if (cfpc == 3u)\n"
    "        {\n"
    "            r[1] = 2;\n"
    "        }\n"
    "    }\n"
    "}\n"
    "void GuestVS(uint vindex, out float4 opos, out float4 o[16])\n"
    "{\n"
    "    opos = 0;\n"
    "}\n";

// The two identical mark lines let a test tell an edit of the first occurrence from an edit of
// every occurrence. The return statement occurs once, so one replacement uses up the anchor.
const std::string kPixelText =
    "float4 GuestPS()\n"
    "{\n"
    "    float4 oC[4];\n"
    "    oC[0] = 1;\n"
    "    // mark\n"
    "    oC[1] = 2;\n"
    "    // mark\n"
    "    return oC[0];\n"
    "}\n";

// `text` with the first `before` replaced by `after`; `text` itself when `before` is empty.
std::string Edited(const std::string& text, const std::string& before, const std::string& after) {
  // Without this return, find would match an empty string at position 0 and replace would put
  // `after` in front of the text.
  if (before.empty()) return text;
  std::string edited = text;
  const size_t at = edited.find(before);
  // A table row whose `before` isn't in the text is reported here instead of passing as "no
  // change". The check doesn't end the function, so the next line still has to guard replace,
  // which throws for npos.
  EXPECT_NE(at, std::string::npos) << before;
  if (at != std::string::npos) edited.replace(at, before.size(), after);
  return edited;
}

// Holds the brace that closes GuestMain as well as the start of the entry line, so code + kEntry
// describes an insertion inside the function rather than between the two functions.
const std::string kEntry = "}\nvoid GuestVS(";
// Ends after the opening brace, so kBlock3 + code puts the code first in the block, ahead of r[1]
// = 2.
const std::string kBlock3 = "        if (cfpc == 3u)\n        {\n";
const std::string kReturn = "return oC[0];";

// The expected values are those of strtoull in base 16: leading blanks count as used, the 0x
// prefix is optional, and 17 digits that overflow give all ones with every digit consumed. In "0x"
// and "0xg" no digit follows the prefix, so only the "0" is read and `used` is 1.
TEST(ShaderHashText, ReadsHexUpToTheFirstOtherCharacter) {
  const struct {
    const char* text;
    uint64_t hash;
    size_t used;
  } cases[] = {
      {"12ab:code", 0x12ab, 4},
      {"0x12AB:code", 0x12ab, 6},
      {"0X12ab", 0x12ab, 6},
      {"  fe", 0xfe, 4},
      {"fedcba9876543210", 0xfedcba9876543210ull, 16},
      {"1fedcba9876543210", ~0ull, 17},
      {"0x", 0, 1},
      {"0xg", 0, 1},
      {"g12", 0, 0},
      {"", 0, 0},
      {":code", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 99, so a parser that leaves `used` unwritten fails even in the rows that
    // expect 0.
    size_t used = 99;
    EXPECT_EQ(ParseShaderHashText(c.text, &used), c.hash);
    EXPECT_EQ(used, c.used);
  }
}

// The list ends at the first entry without a digit or the first separator that isn't a comma:
// "a,,b" gives only a, "a;b" likewise, and "x,a" gives nothing. "a, b" gives both because a hash
// may start with blanks. The last row has fourteen entries, of which d and e are dropped.
TEST(TintList, ReadsAtMostTwelveHashesSeparatedByCommas) {
  const struct {
    const char* text;
    std::vector<uint64_t> hashes;
  } cases[] = {
      {"", {}},
      {"a", {0xa}},
      {"a,0xb", {0xa, 0xb}},
      {"a,b,", {0xa, 0xb}},
      {"a;b", {0xa}},
      {"a,,b", {0xa}},
      {"a, b", {0xa, 0xb}},
      {"x,a", {}},
      {"1,2,3,4,5,6,7,8,9,a,b,c,d,e", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb, 0xc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTintList(c.text), c.hashes);
  }
  EXPECT_STREQ(TintColour(0), "1,0,0");
  EXPECT_STREQ(TintColour(7), "1,0.5,0");
  // Index 11 is the last one a list of twelve hashes can yield; the tint table below uses the same
  // colour for its twelfth hash.
  EXPECT_STREQ(TintColour(11), "0.3,0.15,0");
}

TEST(ShaderHookTexts, AnchorsOfTheFixtureAreTheTranslatorsOwn) {
  // The length is checked too, because the search on the next line would also succeed with a
  // shortened or empty anchor.
  EXPECT_EQ(kVertexEntryLine.size(), 63u);
  EXPECT_NE(kVertexText.find(kVertexEntryLine), std::string::npos);
  // The block number is passed as text, and the result reaches past the opening brace, so what is
  // inserted behind it belongs to the block.
  EXPECT_EQ(BlockHead("3"), kBlock3);
}

enum class Hook { kDebugVs, kTint, kDebugPs };

// One switch value against one shader of the fixture: the text expected afterwards, as an edit.
struct HookCase {
  const char* name;
  Hook hook;
  // Picks only the fixture. The three functions under test aren't told the shader's kind, which
  // lets a row run the vertex hook on a text without an entry line.
  bool pixel;
  // The hash of the shader being hooked; the hash it is compared with is inside `value`.
  uint64_t hash;
  const char* value;
  std::string before;  // replaced in the fixture by `after`; empty: no change
  std::string after;
};

TEST(ShaderHookTexts, SwitchValuesChangeOnlyTheNamedShader) {
  // The switch values carry neither indentation nor a line end, so the twelve blanks and the
  // newline expected here are added by the hook.
  const std::string code12 = "            r[5] = 7;\n";
  // c is the twelfth entry and 99 the thirteenth, so the same list serves the row that must tint
  // and the row that must not. It needs a name because HookCase::value is a bare pointer into it
  // and the rows must not outlive it.
  const std::string thirteen = "1,2,3,4,5,6,7,8,9,a,b,c,99";
  // The first colon ends the hash, and later ones belong to the code unless the code starts with @
  // and a block number: "99:@3:r[5] = 7;" goes into block 3. A missing colon means no change,
  // while "5:" is a valid empty expression and gives "return ;". In "5;6" the list stops at the
  // semicolon, so shader 6 stays untouched.
  const HookCase cases[] = {
      {"vs line at the end of the function", Hook::kDebugVs, false, 0x99, "99:r[5] = 7;", kEntry,
       code12 + kEntry},
      {"vs line, 0x hash", Hook::kDebugVs, false, 0x99, "0x99:r[5] = 7;", kEntry, code12 + kEntry},
      {"vs line, only the first colon splits", Hook::kDebugVs, false, 0x99, "99:a ? b : c;", kEntry,
       "            a ? b : c;\n" + kEntry},
      {"vs line, other hash", Hook::kDebugVs, false, 0x98, "99:r[5] = 7;", "", ""},
      {"vs line, no colon", Hook::kDebugVs, false, 0x99, "99", "", ""},
      {"vs line after block 3", Hook::kDebugVs, false, 0x99, "99:@3:r[5] = 7;", kBlock3,
       kBlock3 + code12},
      {"vs line, no block 4", Hook::kDebugVs, false, 0x99, "99:@4:r[5] = 7;", "", ""},
      {"vs line, block without code", Hook::kDebugVs, false, 0x99, "99:@3", "", ""},
      {"vs line, no entry line", Hook::kDebugVs, true, 0x99, "99:r[5] = 7;", "", ""},
      {"tint, first listed", Hook::kTint, true, 0x5, "5,6", kReturn, "return float4(1,0,0, 1);"},
      {"tint, second listed", Hook::kTint, true, 0x6, "5,6", kReturn, "return float4(0,1,0, 1);"},
      {"tint, twelfth listed", Hook::kTint, true, 0xc, thirteen.c_str(), kReturn,
       "return float4(0.3,0.15,0, 1);"},
      {"tint, thirteenth ignored", Hook::kTint, true, 0x99, thirteen.c_str(), "", ""},
      {"tint, not listed", Hook::kTint, true, 0x7, "5,6", "", ""},
      {"tint, after a stop", Hook::kTint, true, 0x6, "5;6", "", ""},
      {"debug ps", Hook::kDebugPs, true, 0x5, "5:float4(r0.xyz, 1)", kReturn,
       "return float4(r0.xyz, 1);"},
      {"debug ps, other hash", Hook::kDebugPs, true, 0x6, "5:float4(1,1,1,1)", "", ""},
      {"debug ps, no colon", Hook::kDebugPs, true, 0x5, "5", "", ""},
      {"debug ps, empty expression", Hook::kDebugPs, true, 0x5, "5:", kReturn, "return ;"},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& fixture = c.pixel ? kPixelText : kVertexText;
    std::string hlsl = fixture;
    bool changed = false;
    // Each function edits the text in place and returns whether it did, so both results are kept
    // for the checks below.
    switch (c.hook) {
      case Hook::kDebugVs:
        changed = ApplyDebugVertexLine(hlsl, c.hash, c.value);
        break;
      case Hook::kTint:
        changed = ApplyTint(hlsl, c.hash, c.value);
        break;
      case Hook::kDebugPs:
        changed = ApplyDebugPixelReturn(hlsl, c.hash, c.value);
        break;
    }
    EXPECT_EQ(hlsl, Edited(fixture, c.before, c.after));
    // The return value has to agree with the text: true exactly in the rows that name an edit.
    EXPECT_EQ(changed, !c.before.empty());
  }
}

TEST(ShaderHookTexts, ReturnIsReplacedOnceAndOnlyWhereItIsWritten) {
  std::string twice = "return oC[0];\nreturn oC[0];\n";
  EXPECT_TRUE(ReplacePixelReturn(twice, "x"));
  EXPECT_EQ(twice, "return x;\nreturn oC[0];\n");
  // The semicolon is part of the anchor, so a return without it is not a match and the text must
  // stay whole.
  std::string shortText = "return oC[0]";
  EXPECT_FALSE(ReplacePixelReturn(shortText, "x"));
  EXPECT_EQ(shortText, "return oC[0]");
}

struct OverrideCase {
  const char* name;
  // Independent of `fixture`: some rows pair the pixel form with the vertex text, or the reverse,
  // to get a text that lacks the expected anchor.
  bool pixel;                  // the shader's kind, which picks the text's form
  const std::string* fixture;  // the shader's text
  const char* text;
  std::string before;  // as in HookCase
  std::string after;
  std::string log;  // "ALIAS" stands for the alias in 16 hex digits; empty: no line
};

TEST(ShaderOverrideTexts, BothFormsChangeTheTextAndSaySo) {
  // Includes the line end, because the code goes on a new line after the line that holds the
  // anchor, not directly behind the anchor.
  const std::string mark = "    // mark\n";
  const std::string* ps = &kPixelText;
  const std::string* vs = &kVertexText;
  // A text that starts with @ is an anchor and code, split at the bar. Pixel code goes in as
  // written and vertex code is indented by twelve blanks. In the last-line row the anchor takes
  // the final newline itself, so no line end follows it and it counts as not found. The pixel form
  // logs the whole text, the vertex form only the code, and a vertex anchor that fails with no
  // code to run logs nothing.
  const OverrideCase cases[] = {
      {"ps expression", true, ps, "float4(1,0,0,1)", kReturn, "return float4(1,0,0,1);",
       "debug: ps alias ALIAS returns float4(1,0,0,1)"},
      {"ps expression without a return", true, vs, "float4(1,0,0,1)", "", "",
       "debug: ps alias ALIAS returns float4(1,0,0,1)"},
      {"ps anchor, first occurrence only", true, ps, "@// mark|oC[2] = 3;", mark,
       mark + "oC[2] = 3;\n", "debug: ps alias ALIAS runs @// mark|oC[2] = 3;"},
      {"ps anchor missing", true, ps, "@// gone|oC[2] = 3;", "", "",
       "debug: ps alias ALIAS: the anchor wasn't found"},
      {"ps anchor without a bar", true, ps, "@// mark", "", "",
       "debug: ps alias ALIAS: the anchor wasn't found"},
      {"ps anchor on the last line", true, ps, "@}\n|x;", "", "",
       "debug: ps alias ALIAS: the anchor wasn't found"},
      {"vs code at the end of the function", false, vs, "r[7] = 0;", kEntry,
       "            r[7] = 0;\n" + kEntry, "debug: vs alias ALIAS runs r[7] = 0;"},
      {"vs code without the entry line", false, ps, "r[7] = 0;", "", "",
       "debug: vs alias ALIAS: the anchor wasn't found"},
      {"vs anchor", false, vs, "@if (cfpc == 3u)|r[8] = 1;", "        if (cfpc == 3u)\n",
       "        if (cfpc == 3u)\n            r[8] = 1;\n", "debug: vs alias ALIAS runs r[8] = 1;"},
      {"vs anchor missing", false, vs, "@if (cfpc == 9u)|r[8] = 1;", "", "",
       "debug: vs alias ALIAS: the anchor wasn't found"},
      {"vs anchor missing, no code", false, vs, "@if (cfpc == 9u)|", "", "", ""},
      {"vs anchor without a bar", false, vs, "@if (cfpc == 3u)", "", "", ""},
      {"empty text", true, ps, "", "", "", ""},
      {"empty text, vs", false, vs, "", "", "", ""},
  };
  // The top bit is set, so the expected log text 8000000000000abc only appears if all 64 bits are
  // printed.
  const uint64_t alias = 0x8000000000000abcull;
  const std::string aliasText = Text("%016llx", static_cast<unsigned long long>(alias));
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hlsl = *c.fixture;
    const std::string log = ApplyOverrideText(hlsl, alias, c.pixel, c.text);
    EXPECT_EQ(hlsl, Edited(*c.fixture, c.before, c.after));
    // Rows that expect no log line pass an empty `before`; otherwise Edited would look for ALIAS
    // in an empty string and report a failure.
    EXPECT_EQ(log, Edited(c.log, c.log.empty() ? "" : "ALIAS", aliasText));
  }
}

// The override step reads the text registered for the record's hash, which for an overridden
// shader is its alias; the unchanged shader's own hash has none.
TEST(ShaderDebugHooks, AppliesTheOverrideTextRegisteredForTheAlias) {
  const uint64_t guestHash = 0x77;
  const uint64_t alias = SetShaderOverride(guestHash, "float4(0,1,0,1)");
  ASSERT_NE(alias, 0u);
  // Builds a fresh record for each call, so every call starts from the unedited fixture and no
  // result depends on an earlier one.
  const auto hooked = [](uint64_t hash) {
    CompiledShader record;
    record.isPixel = true;
    record.hash = hash;
    record.translated.ok = true;
    record.translated.hlsl = kPixelText;
    ShaderDebugHooks(record);
    return record.translated.hlsl;
  };
  EXPECT_EQ(hooked(alias), Edited(kPixelText, kReturn, "return float4(0,1,0,1);"));
  // Other messages may stand among the recent lines, so they are filtered by prefix and the newest
  // match is compared.
  const std::vector<std::string> logged =
      movratest::MessagesWithPrefix(RecentLogLines(8), "debug: ps alias ");
  // Has to stop the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), Text("debug: ps alias %016llx returns float4(0,1,0,1)",
                                static_cast<unsigned long long>(alias)));
  EXPECT_EQ(hooked(guestHash), kPixelText);
  // Setting an empty text withdraws the override: the same alias that changed the shader above now
  // leaves it alone. It also keeps the override from reaching later tests in this process.
  SetShaderOverride(guestHash, "");
  EXPECT_EQ(hooked(alias), kPixelText);
}

using movratest::FileBytes;
using movratest::TempFolder;

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error code, a folder that doesn't exist gives an empty list instead of an exception,
  // and the tests rely on that for "nothing was dumped".
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Child: in the working folder argv[0], runs the hooks on the fixture of kind argv[1] ("ps" or
// "vs") under hash argv[2] and prints the text they leave.
MOVRA_CHILD(run_hooks) {
  // The HLSL dump goes to out/hlsl relative to the working folder. That folder belongs to the
  // whole process, which is one reason the hooks run in a child here.
  fs::current_path(argv[0]);
  CompiledShader record;
  record.isPixel = std::string(argv[1]) == "ps";
  record.hash = std::stoull(argv[2], nullptr, 16);
  record.translated.ok = true;
  record.translated.hlsl = record.isPixel ? kPixelText : kVertexText;
  ShaderDebugHooks(record);
  // Standard output carries the text and nothing else, because the parent compares all of it; the
  // parent looks for messages on standard error.
  std::fputs(record.translated.hlsl.c_str(), stdout);
  return 0;
}

struct SwitchCase {
  const char* name;
  bool pixel;
  // Only the switches this case sets; the test first unsets all five and then adds these.
  EnvChanges env;
  std::string before;  // as in HookCase
  std::string after;
  bool dumped = false;     // out/hlsl holds the fixture
  bool outIsFile = false;  // "out" in the working folder is a file
};

TEST(ShaderDebugHooks, SwitchesActInTheirOrderAfterTheDump) {
  // The shader's hash is 5 throughout. A pixel hook that fires replaces "return oC[0];", so a
  // later one finds no anchor: the tint beats debug ps, and debug ps all beats debug ps. A switch
  // that is set but empty still counts as set, both for the dump and for debug ps all. In the last
  // case the dump fails, yet the hooks after it still run.
  const std::vector<SwitchCase> cases = {
      {"tint wins over debug ps",
       true,
       {{"MOVRA_TINT_PS", "5"}, {"MOVRA_DEBUG_PS", "5:float4(9,9,9,9)"}},
       kReturn,
       "return float4(1,0,0, 1);"},
      {"debug ps all with an empty value", true, {{"MOVRA_DEBUG_PS_ALL", ""}}, kReturn, "return ;"},
      {"debug ps all before debug ps",
       true,
       {{"MOVRA_DEBUG_PS_ALL", "float4(0,0,0,1)"}, {"MOVRA_DEBUG_PS", "5:x"}},
       kReturn,
       "return float4(0,0,0,1);"},
      {"dump holds the text before the hooks",
       true,
       {{"MOVRA_DUMP_HLSL", ""}, {"MOVRA_DEBUG_PS_ALL", "float4(0,0,0,1)"}},
       kReturn,
       "return float4(0,0,0,1);",
       true},
      {"pixel switches leave a vertex shader",
       false,
       {{"MOVRA_TINT_PS", "5"}, {"MOVRA_DEBUG_PS_ALL", "x"}, {"MOVRA_DEBUG_VS", "5:r[1] = 0;"}},
       kEntry,
       "            r[1] = 0;\n" + kEntry},
      {"the vertex switch leaves a pixel shader",
       true,
       {{"MOVRA_DEBUG_VS", "5:r[1] = 0;"}},
       "",
       ""},
      {"a dump folder that can't be made",
       true,
       {{"MOVRA_DUMP_HLSL", "1"}, {"MOVRA_DEBUG_PS_ALL", "x"}},
       kReturn,
       "return x;",
       false,
       true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = TempFolder("hooks");
    // A file in the place of the folder makes creating out/hlsl fail. The temporary stream is
    // closed at the end of the statement, so the file exists before the child starts.
    if (c.outIsFile) std::ofstream(folder / "out") << "a file";
    // Unsetting every switch keeps the result independent of the environment the tests are started
    // from. The case's own entries are appended afterwards, so for a name that occurs twice the
    // later entry is the one that has to count.
    EnvChanges env = {{"MOVRA_DUMP_HLSL", std::nullopt},
                      {"MOVRA_DEBUG_VS", std::nullopt},
                      {"MOVRA_TINT_PS", std::nullopt},
                      {"MOVRA_DEBUG_PS_ALL", std::nullopt},
                      {"MOVRA_DEBUG_PS", std::nullopt}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto result =
        movratest::RunChild("run_hooks", {folder.string(), c.pixel ? "ps" : "vs", "5"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string& fixture = c.pixel ? kPixelText : kVertexText;
    EXPECT_EQ(result.out, Edited(fixture, c.before, c.after));
    const std::string dumpName = std::string(c.pixel ? "ps" : "vs") + "_0000000000000005.hlsl";
    if (c.dumped) {
      EXPECT_EQ(FileNames(folder / "out" / "hlsl"), std::vector<std::string>{dumpName});
      // The dump holds the unedited fixture although the printed text was changed, which shows
      // that it is written before the hooks.
      EXPECT_EQ(FileBytes(folder / "out" / "hlsl" / dumpName), fixture);
    } else if (!c.outIsFile) {
      // Without the dump switch not even the folder may appear. The case that put a file at this
      // path is left out.
      EXPECT_FALSE(fs::exists(folder / "out"));
    }
    // The whole list is compared, so a case that should be silent also fails on an unexpected
    // debug line.
    EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(result.err), "debug: "),
              c.outIsFile ? std::vector<std::string>{"debug: can't write out/hlsl/" + dumpName +
                                                     "; HLSL dumps that fail are skipped"}
                          : std::vector<std::string>{});
    std::error_code error;
    fs::remove_all(folder, error);
  }
}

// Child: with the cache folder argv[0], dumps three shaders that failed to translate, the
// last one under the first one's name.
MOVRA_CHILD(dump_failed) {
  GetConfig().cacheDir = argv[0];
  // The second argument is optional, hence the test of argc before it is read.
  GetConfig().cacheReadOnly = argc > 1 && std::string(argv[1]) == "read-only";
  // All three share the hash 0xab, so the kind in the file name is what keeps the pixel dump
  // apart. The third shader is shorter than the first: if the old file weren't truncated it would
  // keep 12 bytes instead of 8, and if it weren't replaced it would still hold 1, 2, 3.
  const struct {
    bool pixel;
    std::vector<uint32_t> words;
  } shaders[] = {{false, {1, 2, 3}}, {true, {0x11223344}}, {false, {5, 6}}};
  for (const auto& shader : shaders) {
    CompiledShader record;
    record.hash = 0xab;
    record.isPixel = shader.pixel;
    record.microcode = shader.words;
    DumpFailedMicrocode(record);
  }
  return 0;
}

TEST(DumpFailedMicrocode, WritesTheWordsUnderTheCacheFolderWhenAsked) {
  // The words 5 and 6 in little-endian order. The explicit length is needed because the string
  // would otherwise end at the first zero byte.
  const std::string vs("\5\0\0\0\6\0\0\0", 8);
  const std::string ps("\x44\x33\x22\x11", 4);
  const struct {
    const char* name;
    std::optional<std::string> dumpSwitch;
    bool cacheIsFile;
    std::vector<std::string> files;
    // Three shaders are dumped in each run, so the 1 in the failing case means the failure is
    // reported once and not per shader.
    size_t logLines;
    bool readOnly = false;
  } cases[] = {
      {"asked", "", false, {"fail_ps_00000000000000ab.bin", "fail_vs_00000000000000ab.bin"}, 0},
      {"not asked", std::nullopt, false, {}, 0},
      {"a folder that can't be made", "1", true, {}, 1},
      // Neither made nor written, and the set-up's line has said so already.
      {"asked, a read-only cache folder", "1", false, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = TempFolder("dump_failed");
    const fs::path cache = root / "cache";
    // With a file named cache, the folder cache/shaders can't be created.
    if (c.cacheIsFile) std::ofstream(cache) << "a file";
    std::vector<std::string> args = {cache.string()};
    if (c.readOnly) args.push_back("read-only");
    const auto result =
        movratest::RunChild("dump_failed", args, {{"MOVRA_DUMP_SHADERS", c.dumpSwitch}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(FileNames(cache / "shaders"), c.files);
    if (c.readOnly) {
      // Stricter than the empty list above, which would also hold if the folder had been made and
      // left empty.
      EXPECT_FALSE(fs::exists(cache));
    }
    if (!c.files.empty()) {
      // The names are sorted, so ps comes before vs and index 0 is the pixel dump.
      EXPECT_EQ(FileBytes(cache / "shaders" / c.files[0]), ps);
      EXPECT_EQ(FileBytes(cache / "shaders" / c.files[1]), vs);
    }
    EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(result.err), "debug: ").size(),
              c.logLines);
    std::error_code error;
    fs::remove_all(root, error);
  }
}

// A vertex shader that exports constant 0 as its position, and a program without an end.
std::vector<uint32_t> TranslatableShader() {
  using namespace movratest::ucode;
  ProgramBuilder builder;
  // The maximum of a constant and itself is that constant, so the instruction is a plain copy. The
  // full write mask is what leads to the "opos.xyzw = v.xyzw;" line the test searches for.
  builder.Clause({.kind = kCfExecEnd}, {AluOp({.vectorOpcode = VectorOpcode("max"),
                                               .scalarOpcode = ScalarOpcode("retain_prev"),
                                               .vectorDest = 62,
                                               .vectorWriteMask = WriteMask("xyzw"),
                                               .exportData = true,
                                               .a = Const(0),
                                               .b = Const(0)})});
  return builder.GuestWords();
}

std::vector<uint32_t> EndlessShader() {
  using namespace movratest::ucode;
  // Both clauses are plain kCfExec, where the shader above closes with kCfExecEnd; this is what
  // makes the translation fail.
  return ToGuestOrder(PackCf({Exec({.kind = kCfExec}), Exec({.kind = kCfExec})}));
}

// Child: in the working folder argv[0] (the cache folder "cache" in it), asks for a vertex
// shader that translates and a pixel shader that does not.
MOVRA_CHILD(dumps_through_get_shader) {
  // The two dumps have different roots: HLSL texts go below the working folder, failed microcode
  // below the cache folder.
  fs::current_path(argv[0]);
  GetConfig().cacheDir = fs::path(argv[0]) / "cache";
  // Held across both GetShader calls. The returned shaders are ignored, since the parent judges
  // only by the files left behind.
  std::lock_guard lock(ShaderLock());
  GetShader(0x1234, TranslatableShader(), false, false);
  GetShader(0x5678, EndlessShader(), true, false);
  return 0;
}

TEST(ShaderDebugHooks, GetShaderDumpsTranslatedTextsAndFailedMicrocode) {
  const fs::path folder = TempFolder("get_shader_dumps");
  const auto result = movratest::RunChild("dumps_through_get_shader", {folder.string()},
                                          {{"MOVRA_DUMP_HLSL", ""}, {"MOVRA_DUMP_SHADERS", ""}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The exact list also shows that the shader that failed to translate leaves no HLSL text.
  EXPECT_EQ(FileNames(folder / "out" / "hlsl"),
            std::vector<std::string>{"vs_0000000000001234.hlsl"});
  const std::string text = FileBytes(folder / "out" / "hlsl" / "vs_0000000000001234.hlsl");
  EXPECT_NE(text.find("opos.xyzw = v.xyzw;"), std::string::npos) << text;
  // The dumped text includes the main function around the guest code, not just the translated
  // body.
  EXPECT_NE(text.find("VSOut main("), std::string::npos);
  EXPECT_EQ(FileNames(folder / "cache" / "shaders"),
            std::vector<std::string>{"fail_ps_0000000000005678.bin"});
  const std::vector<uint32_t> words = EndlessShader();
  // The dump must equal the words as they were handed to GetShader, with no change of byte order.
  // The length is given in bytes, four per word, because the data may contain zeros.
  EXPECT_EQ(FileBytes(folder / "cache" / "shaders" / "fail_ps_0000000000005678.bin"),
            std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  std::error_code error;
  fs::remove_all(folder, error);
}

}  // namespace

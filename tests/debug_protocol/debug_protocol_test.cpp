// The debug server's protocol without a socket: framing, command words and arguments, replies
// and their escaping, the pad commands, the guest-memory arguments and search, and what the
// server accepts of names and paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "debug_protocol/command_line.h"
#include "debug_protocol/frame_stats.h"
#include "debug_protocol/line_framing.h"
#include "debug_protocol/memory_commands.h"
#include "debug_protocol/name_rules.h"
#include "debug_protocol/pad_commands.h"
#include "debug_protocol/replies.h"
#include "debug_protocol/shader_commands.h"
#include "support/debug_protocol_fuzz.h"
#include "support/fuzz_regressions.h"

namespace quab2gpu {
namespace {

// Drains the framer: takes lines until kNone, so a partial line stays behind for the next Feed. On
// kTooLong it stops at once and keeps the lines already taken. The flag is only ever set to true,
// so the caller must start it at false; without a flag the stop goes unreported.
std::vector<std::string> Lines(LineFramer& framer, bool* tooLong = nullptr) {
  std::vector<std::string> lines;
  std::string line;
  for (LineFramer::Next next; (next = framer.Take(&line)) != LineFramer::Next::kNone;) {
    if (next == LineFramer::Next::kTooLong) {
      if (tooLong) *tooLong = true;
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

void Feed(LineFramer& framer, std::string_view bytes) { framer.Append(bytes.data(), bytes.size()); }

// Quotes, backslashes and line feeds become two-character escapes, while other bytes below 0x20
// turn into one blank each. 0x7f and the bytes of UTF-8 text pass unchanged. The case with a zero
// byte gives its length, since a plain literal would end at that byte.
TEST(DebugReplies, EscapeQuotesBackslashesLineFeedsAndControlBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\tb\rc", "a b c"},
      {std::string("a\0b", 3), "a b"},
      {"\x1f\x7f", " \x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

// An empty body must not leave a comma behind "ok":true, and a body is joined with exactly one.
// The error text goes through the same escaping as JsonString: its line feed becomes \n and its
// tab a blank.
TEST(DebugReplies, OkAndErrorForms) {
  EXPECT_EQ(ReplyOk(""), "{\"ok\":true}");
  EXPECT_EQ(ReplyOk("\"frame\":3"), "{\"ok\":true,\"frame\":3}");
  EXPECT_EQ(ReplyError("say \"hi\"\\\n\t"),
            "{\"ok\":false,\"error\":\"say \\\"hi\\\"\\\\\\n \"}");
  EXPECT_EQ(JsonString("a\"b"), "\"a\\\"b\"");
}

TEST(DebugFraming, SplitAndMergedPacketsGiveWholeLines) {
  LineFramer framer;
  Feed(framer, "pi");
  EXPECT_TRUE(Lines(framer).empty());
  // The carriage return ends this piece without its line feed, so nothing may come out yet; the
  // line is complete only with the first byte of the next piece.
  Feed(framer, "ng\r");
  EXPECT_TRUE(Lines(framer).empty());
  Feed(framer, "\nstatus\nwait 2\r\nsh");
  EXPECT_EQ(Lines(framer), (std::vector<std::string>{"ping", "status", "wait 2"}));
  // The two bytes are "sh", the start of the line that "ot\n" completes to "shot".
  EXPECT_EQ(framer.Pending(), 2u);
  Feed(framer, "ot\n");
  EXPECT_EQ(Lines(framer), (std::vector<std::string>{"shot"}));
  EXPECT_EQ(framer.Pending(), 0u);
}

TEST(DebugFraming, EmptyLinesAndLoneCarriageReturnsAreSkipped) {
  LineFramer framer;
  // Split at the line feeds this is "", "\r", "\r\r", "ping\r\r" and three blanks. Each loses at
  // most one trailing carriage return, and what is then empty is skipped, so the first two vanish
  // and the other three remain.
  Feed(framer, "\n\r\n\r\r\nping\r\r\n   \n");
  // Only one carriage return is dropped: "\r" stays a line of its own, as does one of blanks.
  EXPECT_EQ(Lines(framer), (std::vector<std::string>{"\r", "ping\r", "   "}));
}

// The limit counts the bytes of the line without its line feed. A line over the limit is refused
// even when no line feed has come, so a client that never ends its line can't make the framer
// collect without bound.
TEST(DebugFraming, LinesUpToTheLimitPassLongerOnesEndTheConnection) {
  struct Case {
    size_t length;
    bool feed;  // ended by a line feed
    bool tooLong;
  } cases[] = {
      {kMaxDebugLineBytes, true, false},
      {kMaxDebugLineBytes + 1, true, true},
      {kMaxDebugLineBytes, false, false},
      {kMaxDebugLineBytes + 1, false, true},
  };
  for (const Case& c : cases) {
    LineFramer framer;
    // "ping" and length - 4 blanks make exactly c.length bytes; the line feed added below is not
    // part of that count.
    std::string line = "ping" + std::string(c.length - 4, ' ');
    if (c.feed) line += '\n';
    // In receive-sized pieces, as the client thread feeds it.
    bool tooLong = false;
    std::vector<std::string> lines;
    // Lines are taken after each piece, and the loop ends on the first refusal, so a refused
    // framer gets no more of this line.
    for (size_t at = 0; at < line.size() && !tooLong; at += 4096) {
      Feed(framer, std::string_view(line).substr(at, 4096));
      for (std::string& l : Lines(framer, &tooLong)) lines.push_back(l);
    }
    EXPECT_EQ(tooLong, c.tooLong) << c.length << " " << c.feed;
    // A line comes out only if it fits and is ended. The unended one at exactly the limit gives
    // neither a line nor a refusal: it is still waiting.
    EXPECT_EQ(lines.size(), (!c.tooLong && c.feed) ? 1u : 0u) << c.length;
    if (tooLong) {
      // Nothing more is taken on a refused connection.
      Feed(framer, "ping\n");
      EXPECT_EQ(framer.Pending(), 0u);
    }
  }
}

// The word comes back in lower case even when it is unknown, so a reply can name it. Only a whole
// word matches: "pingx" is not "ping". A blank line gives an empty word and no id.
TEST(DebugCommandLine, WordsAreCaseInsensitiveAndUnknownOnesNamed) {
  struct Case {
    const char* line;
    const char* word;
    bool known;
  } cases[] = {
      {"PING", "ping", true},     {"  Ping extra words", "ping", true},
      {"\tstatus", "status", true}, {"frobnicate", "frobnicate", false},
      {"   ", "", false},         {"GET / HTTP/1.1", "get", false},
      {"pingx", "pingx", false},  {"switches", "switches", true},
      {"vs 12", "vs", true},      {"quit", "quit", true},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(c.line);
    EXPECT_EQ(parsed.word, c.word) << c.line;
    EXPECT_EQ(parsed.id.has_value(), c.known) << c.line;
  }
  // Checks that each command's word leads back to the same id. The loop needs the ids to run from
  // 0 without gaps and kQuit to be the last; a command added behind kQuit would not be visited.
  for (int id = 0; id <= static_cast<int>(DebugCommandId::kQuit); ++id) {
    const auto command = static_cast<DebugCommandId>(id);
    EXPECT_EQ(FindDebugCommand(DebugCommandWord(command)), command) << id;
  }
}

// One stream is read from left to right, so the order of these calls matters. A number read uses
// up its whole word whether or not it succeeds: "abc" is consumed and counts as missing, and "7x"
// gives 7 with the "x" gone.
TEST(DebugCommandLine, ArgumentsNumbersAndTheRestOfTheLine) {
  ArgStream args("  12  -3.5e1 abc 7x  rest of  it  ");
  EXPECT_EQ(args.Integer(), 12);
  EXPECT_EQ(args.Number(), -35.0);
  EXPECT_EQ(args.Integer(), std::nullopt);  // a word that is no number counts as missing
  EXPECT_EQ(args.Integer(), 7);
  // Rest skips the blanks in front but keeps those inside and at the end. It doesn't consume
  // anything, which is why Word still finds "rest" afterwards.
  EXPECT_EQ(args.Rest(), "rest of  it  ");
  EXPECT_EQ(args.Word(), "rest");
  EXPECT_EQ(ArgStream("env  \tX").Rest(), "env  \tX");
  ArgStream empty("");
  EXPECT_EQ(empty.Word(), "");
  EXPECT_EQ(empty.Integer(), std::nullopt);
  // Numbers beyond 64 bits stop at the nearest limit instead of wrapping or counting as missing.
  EXPECT_EQ(LeadingInteger("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(LeadingInteger("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(LeadingInteger("+5"), 5);
  EXPECT_EQ(LeadingInteger("-"), std::nullopt);
}

struct PadOutcome {
  std::string error;
  PadState pad;
  std::vector<PadPulse> pulses;
};
// Runs the lines in order on one pad, all at the same time `now`. Each line must start with a
// known command, because its id is used unchecked. A failing line doesn't stop the later ones, and
// `error` holds only the last line's result.
PadOutcome RunPad(std::initializer_list<const char*> lines, int64_t now = 1000) {
  PadOutcome out;
  for (const char* line : lines) {
    CommandLine parsed = ParseCommandLine(line);
    PadCommand command;
    out.error = ParsePadCommand(*parsed.id, parsed.args, &command);
    // A command that failed to parse is never applied, so it can't change the pad or the pulses.
    if (out.error.empty()) out.error = ApplyPadCommand(command, now, out.pad, out.pulses);
  }
  return out;
}

// Unknown names are ignored as long as one name is known: "a+start+bogus" gives 0x1000 | 0x0010 =
// 0x1010. With none known the command fails and the buttons held before stay. Button names may be
// in either case, but "all" counts only in lower case; no name at all means all buttons.
TEST(DebugPad, ButtonsHeldAndReleased) {
  struct Case {
    // The strings' array lives as long as `cases` because the braces initialize it in place. Cases
    // built elsewhere and copied in would be left with a dangling list.
    std::initializer_list<const char*> lines;
    const char* error;
    uint16_t buttons;
  } cases[] = {
      {{"hold A+B"}, "", 0x3000},
      {{"hold A+B", "release A"}, "", 0x2000},
      {{"hold a+start+bogus"}, "", 0x1010},
      {{"hold bogus"}, "unknown button: bogus", 0},
      {{"hold ALL"}, "unknown button: ALL", 0},
      {{"hold all"}, "", 0xFFFF},
      {{"hold"}, "", 0xFFFF},
      {{"hold UPP"}, "unknown button: UPP", 0},
      {{"hold lb+rb+ls+rs+back"}, "", 0x03E0},
      {{"hold up+down+left+right+x+y"}, "", 0xC00F},
      {{"hold A", "hold bogus"}, "unknown button: bogus", 0x1000},
  };
  for (const auto& c : cases) {
    const PadOutcome out = RunPad(c.lines);
    EXPECT_EQ(out.error, c.error) << *c.lines.begin();
    EXPECT_EQ(out.pad.buttons, c.buttons) << *c.lines.begin();
  }
}

// The setup mixes held and timed entries of buttons, sticks and triggers. A bare release must
// reset the set marks as well as the values, or the pad would not equal a fresh PadState, and it
// must drop the running pulses too.
TEST(DebugPad, ReleaseWithoutButtonsClearsEverything) {
  const PadOutcome out =
      RunPad({"hold A", "stick L 1 1", "trigger R 1", "press B", "stick R 1 1 50", "release"});
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.pad, PadState{});
  EXPECT_TRUE(out.pulses.empty());
}

TEST(DebugPad, TimedEntriesAndStandingValues) {
  // Larger than 32 bits can hold, so a deadline cut to 32 bits anywhere on the way would show.
  const int64_t now = 5'000'000'000;
  // With a duration an entry becomes a pulse and the pad stays untouched; without one, sticks and
  // triggers change the pad and add no pulse. A press is always timed, 120 ms by default, and its
  // duration is held between 0 and kMaxPadMs. Stick values are limited to -1..1 and scaled by
  // 32767, dropping the fraction: 0.5 gives 16383, and -2 gives -32767. Not-a-number becomes 0.
  // Triggers scale by 255, so 0.5 gives 127.
  struct Case {
    const char* line;
    PadState pad;
    std::vector<PadPulse> pulses;
  } cases[] = {
      {"press START", {}, {{.deadlineNs = now + 120'000'000, .buttons = 0x10}}},
      {"press START 500", {}, {{.deadlineNs = now + 500'000'000, .buttons = 0x10}}},
      {"press A -5", {}, {{.deadlineNs = now, .buttons = 0x1000}}},
      {"press A 999999999999", {}, {{.deadlineNs = now + kMaxPadMs * 1'000'000, .buttons = 0x1000}}},
      {"stick L 1.5 -2", {.thumbLX = 32767, .thumbLY = -32767, .sticksSet = 1}, {}},
      {"stick R 0.5 0 200", {},
       {{.deadlineNs = now + 200'000'000, .thumbRX = 16383, .thumbRY = 0, .isStick = 1}}},
      {"stick left nan inf", {.thumbLX = 0, .thumbLY = 32767, .sticksSet = 1}, {}},
      {"stick", {.sticksSet = 1}, {}},
      {"trigger left 2", {.leftTrigger = 255, .triggersSet = 1}, {}},
      {"trigger x 0.5", {.rightTrigger = 127, .triggersSet = 1}, {}},
      {"trigger L -3", {.leftTrigger = 0, .triggersSet = 1}, {}},
      {"trigger L 1 10", {}, {{.deadlineNs = now + 10'000'000, .leftTrigger = 255, .isTrigger = 1}}},
  };
  for (const Case& c : cases) {
    const PadOutcome out = RunPad({c.line}, now);
    EXPECT_EQ(out.error, "") << c.line;
    EXPECT_EQ(out.pad, c.pad) << c.line;
    EXPECT_EQ(out.pulses, c.pulses) << c.line;
  }
}

TEST(DebugPad, TimedEntriesAreBounded) {
  PadState pad;
  std::vector<PadPulse> pulses;
  // The arguments alone, without the command word, since the id is passed separately. The press
  // lasts 1000 ms, so applied at time 0 it ends at 1'000'000'000 ns.
  ArgStream args("A 1000");
  PadCommand press;
  ASSERT_EQ(ParsePadCommand(DebugCommandId::kPress, args, &press), "");
  for (size_t i = 0; i < kMaxPadPulses; ++i) ASSERT_EQ(ApplyPadCommand(press, 0, pad, pulses), "");
  // All still running: refused, nothing changes.
  EXPECT_NE(ApplyPadCommand(press, 0, pad, pulses), "");
  // The refused press must not have been added, nor have pushed out an older one.
  EXPECT_EQ(pulses.size(), kMaxPadPulses);
  // Once they have ended they make room.
  EXPECT_EQ(ApplyPadCommand(press, 2'000'000'000, pad, pulses), "");
  // At 2'000'000'000 ns all earlier pulses are over and are removed before the limit is checked;
  // only the new one is left.
  EXPECT_EQ(pulses.size(), 1u);
}

// Reading stops at the first character that doesn't fit, and no digits give 0. Base 0 takes the
// base from the prefix, so "010" is octal 8 and "08" ends after its 0. A negative wraps, while too
// large a value is capped: the low 32 bits of 99999999999 would be 0x4876E7FF, not 0xFFFFFFFF.
TEST(DebugMemoryArguments, AddressesAndCountsAsStrtoulReadsThem) {
  struct Case {
    const char* word;
    int base;
    uint32_t value;
  } cases[] = {
      {"82000000", 16, 0x82000000},  {"0x82000000", 16, 0x82000000}, {"0X1f", 16, 0x1F},
      {"", 16, 0},                   {"zz", 16, 0},                   {"12zz", 16, 0x12},
      {"0x", 16, 0},                 {"1FFFFFFFF", 16, 0xFFFFFFFF},   {"-1", 16, 0xFFFFFFFF},
      {"0x10", 0, 16},               {"010", 0, 8},                   {"9999", 0, 9999},
      {"08", 0, 0},                  {"0", 0, 0},                     {"99999999999", 0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadUnsigned32(c.word, c.base), c.value) << c.word;

  ArgStream peek("1000");
  // A missing count means 64, but a written 0 stays 0 and does not fall back to that default; too
  // large a count is cut to kMaxPeekBytes rather than refused.
  EXPECT_EQ(ParsePeek(peek).count, 64u);
  ArgStream big("1000 9999");
  EXPECT_EQ(ParsePeek(big).count, kMaxPeekBytes);
  ArgStream zero("1000 0");
  EXPECT_EQ(ParsePeek(zero).count, 0u);
}

// Data is read in pairs of characters, each as a hexadecimal number of its own. "zz0x1g" splits
// into "zz", "0x" and "1g", giving 0, 0 and 1, and "-1" wraps to 0xFF. An odd number of characters
// is refused; no data at all is accepted as zero bytes.
TEST(DebugMemoryArguments, PokeData) {
  struct Case {
    const char* args;
    bool accepted;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"1000 DEADBEEF", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"1000 ABC", false, {}},
      {"1000", true, {}},
      {"1000 zz0x1g", true, {0x00, 0x00, 0x01}},
      {"1000 -1", true, {0xFF}},
  };
  for (const Case& c : cases) {
    ArgStream args(c.args);
    PokeArguments poke;
    EXPECT_EQ(ParsePoke(args, &poke), c.accepted) << c.args;
    // The address is filled in even when the data is refused.
    EXPECT_EQ(poke.address, 0x1000u) << c.args;
    if (c.accepted) {
      EXPECT_EQ(poke.bytes, c.bytes) << c.args;
    }
  }
}

// A range may end exactly at the end of its part but not cross it: 0x1FFFFFF0 + 0x20 passes
// 0x20000000. At the top of the space a 32-bit end would wrap to 0, so one byte at 0xFFFFFFFF must
// pass and two must not. An empty range is accepted.
TEST(DebugMemoryArguments, RangesStayInTheirPartOfTheGuestSpace) {
  EXPECT_TRUE(GuestRangeInPart(0xA0000000, 0x20000000));
  EXPECT_FALSE(GuestRangeInPart(0xA0000000, 0x20000001));
  EXPECT_TRUE(GuestRangeInPart(0xFFFFFFFF, 1));
  EXPECT_FALSE(GuestRangeInPart(0xFFFFFFFF, 2));
  EXPECT_FALSE(GuestRangeInPart(0x1FFFFFF0, 0x20));
  EXPECT_TRUE(GuestRangeInPart(0xFFFFFFFF, 0));
}

TEST(DebugFind, PatternsHitsAndTheirLimit) {
  const uint8_t memory[] = {'x', 'a', 'b', 0, 'a', 0, 'b', 'a', 0, 'b', 0, 'a', 'b'};
  std::vector<FindHit> hits;
  // Hits are grouped by pattern, then by address, each offset added to the base 0x10000. "ab"
  // stands plainly at 1 and 11, as 0 a 0 b at 3 and as a 0 b 0 at 7. The odd offsets show that
  // two-byte text is found without alignment.
  SearchRegion(memory, sizeof memory, 0x10000, FindPatterns("ab"), hits);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(FindHitsBody(hits),
            "\"hits\":[{\"address\":\"00010001\",\"as\":\"ascii\"},"
            "{\"address\":\"0001000B\",\"as\":\"ascii\"},"
            "{\"address\":\"00010003\",\"as\":\"utf16be\"},"
            "{\"address\":\"00010007\",\"as\":\"utf16le\"}]");
  // Overlapping occurrences count, and the search stops at 64 hits.
  std::vector<uint8_t> letters(200, 'a');
  hits.clear();
  // 200 letters hold 199 overlapping "aa", well over the limit. Without zero bytes neither
  // two-byte pattern can match, so the hits are all plain ones, and the second at address 1 shows
  // that the search moves on by a single byte.
  SearchRegion(letters.data(), letters.size(), 0, FindPatterns("aa"), hits);
  EXPECT_EQ(hits.size(), kMaxFindHits);
  EXPECT_EQ(hits[1].address, 1u);
  EXPECT_EQ(FindHitsBody({}), "\"hits\":[]");
  EXPECT_EQ(HexText(memory, 3), "786162");
}

// A percentile is the sorted value at the count times the fraction, rounded down: with 4 values
// p50 is sorted[2] = 33.4 and p99 is sorted[3] = 33.5. Both "over" counts are strict, with limits
// of 20.0 and 33.4.
TEST(DebugFrameTimes, PercentilesLimitsAndList) {
  struct Case {
    std::vector<float> values;
    bool list;
    std::string body;
  } cases[] = {
      {{10.0f, 20.0f, 40.0f}, true,
       "\"frames\":3,\"avg\":23.333,\"p50\":20.000,\"p99\":40.000,\"p999\":40.000,"
       "\"max\":40.000,\"over20\":1,\"over33\":1,\"list\":[10.0,20.0,40.0]"},
      // Exactly 20.0 and 33.4 do not count; the list keeps the recorded order.
      {{33.4f, 20.0f, 33.5f, 20.5f}, true,
       "\"frames\":4,\"avg\":26.850,\"p50\":33.400,\"p99\":33.500,\"p999\":33.500,"
       "\"max\":33.500,\"over20\":3,\"over33\":1,\"list\":[33.4,20.0,33.5,20.5]"},
      {{7.25f}, false,
       "\"frames\":1,\"avg\":7.250,\"p50\":7.250,\"p99\":7.250,\"p999\":7.250,"
       "\"max\":7.250,\"over20\":0,\"over33\":0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameTimesBody(c.values, c.list), c.body);
  // 1000 values 1..1000 in reverse: p50 is sorted[500], p99 sorted[990], p999 sorted[999].
  std::vector<float> many;
  // Falling order makes the check depend on sorting. As the values start at 1, sorted[500] is 501.
  for (int i = 1000; i >= 1; --i) many.push_back(static_cast<float>(i));
  const std::string body = FrameTimesBody(many, false);
  EXPECT_NE(body.find("\"p50\":501.000,\"p99\":991.000,\"p999\":1000.000"), std::string::npos)
      << body;
  // No frames give an empty body even when the list is asked for, so no average is divided by
  // zero.
  EXPECT_EQ(FrameTimesBody({}, true), "");
}

// A name needs one of the accepted prefixes, in capitals and at its very start, then at least one
// more character. Those may be letters of either case, digits or underscores; "=", blanks and
// bytes beyond ASCII are refused.
TEST(DebugNames, SwitchAndEnvironmentNames) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"MOVRA_NO_GAMMA", true}, {"QUAB2GPU_WRITEBACK", true}, {"VENDRA_GAME_DIR", true},
      {"TQ5_X", true},          {"movra_no_gamma", false},    {"WD6_X", false},
      {"MOVRA_", false},        {"", false},                  {"PATH", false},
      {"MOVRA_A=B", false},     {"MOVRA_A B", false},         {"MOVRA_\xc3\xa9", false},
      {"XMOVRA_A", false},      {"MOVRA_a1_", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemVariableName(c.name), c.accepted) << c.name;
  // Only these four spellings count, in lower case; anything else is refused rather than read as
  // off.
  struct Value {
    const char* value;
    bool accepted, on;
  } values[] = {{"1", true, true}, {"on", true, true}, {"0", true, false}, {"off", true, false},
                {"true", false, false}, {"ON", false, false}, {"", false, false}};
  for (const Value& v : values) {
    bool on = false;
    EXPECT_EQ(SwitchValue(v.value, &on), v.accepted) << v.value;
    if (v.accepted) {
      EXPECT_EQ(on, v.on) << v.value;
    }
  }
}

// The path must be relative, with "out" in any case as its whole first part and either slash as
// separator. Empty parts, "." and parts ending in a dot or blank are refused, because Windows
// drops such endings and ".. " could become "..". Device names are refused with any extension and
// in any case, but "console" and "com10" are not devices. A bare "out" or a trailing slash names a
// folder only.
TEST(DebugNames, OutputPathsStayInTheOutputFolder) {
  struct Case {
    const char* path;
    bool file, folder;
  } cases[] = {
      {"out/live.png", true, true},
      {"out\\caps\\s0.raw", true, true},
      {"OUT/x.png", true, true},
      {"out", false, true},
      {"out/", false, true},
      {"out/caps/", false, true},
      {"live.png", false, false},
      {"outside/x.png", false, false},
      {"/out/x.png", false, false},
      {"\\out\\x.png", false, false},
      {"C:out/x.png", false, false},
      {"C:\\Windows\\x.png", false, false},
      {"\\\\server\\share\\x", false, false},
      {"\\\\?\\C:\\x", false, false},
      {"\\\\.\\pipe\\x", false, false},
      {"out/../x.png", false, false},
      {"out/a/../../x", false, false},
      {"out/.. /x", false, false},
      {"out/...", false, false},
      {"out/x.png.", false, false},
      {"out/x.png ", false, false},
      {"out//x.png", false, false},
      {"out/./x.png", false, false},
      {"out/NUL", false, false},
      {"out/con.png", false, false},
      {"out/Com1.txt", false, false},
      {"out/lpt9", false, false},
      {"out/conin$", false, false},
      {"out/console.png", true, true},
      {"out/com10.png", true, true},
      {"out/x.png:stream", false, false},
      {"out/a\"b.png", false, false},
      {"out/a*b", false, false},
      {"out/a\tb", false, false},
      {"out/caf\xc3\xa9.png", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputFileAccepted(c.path), c.file) << c.path;
    EXPECT_EQ(OutputFolderAccepted(c.path), c.folder) << c.path;
  }
  // "out/" takes 4 bytes, so the first path is exactly kMaxOutputPathBytes long and the second one
  // byte longer.
  EXPECT_TRUE(OutputFileAccepted("out/" + std::string(kMaxOutputPathBytes - 4, 'a')));
  EXPECT_FALSE(OutputFileAccepted("out/" + std::string(kMaxOutputPathBytes - 3, 'a')));
}

// The whole word must be hexadecimal, at most 16 digits and without "0x". Zero is refused, so 0
// can stand for "no hash" in the result.
TEST(DebugNames, ShaderHashes) {
  struct Case {
    const char* word;
    bool accepted;
    uint64_t hash;
  } cases[] = {
      {"0123456789abcdef", true, 0x0123456789ABCDEF}, {"ABC", true, 0xABC},
      {"ffffffffffffffff", true, ~0ull},               {"1ffffffffffffffff", false, 0},
      {"zz", false, 0},                                {"12zz", false, 0},
      {"0x12", false, 0},                              {"0", false, 0},
      {"", false, 0},                                  {"../12", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a refusal must write 0 and not just leave the variable
    // alone.
    uint64_t hash = 99;
    EXPECT_EQ(ParseShaderHash(c.word, &hash), c.accepted) << c.word;
    EXPECT_EQ(hash, c.hash) << c.word;
  }
  EXPECT_EQ(DefaultHlslPath(0xABC), "out/hlsl/0000000000000abc.hlsl");
  EXPECT_TRUE(OutputFileAccepted(DefaultHlslPath(~0ull)));
}

// The hash is read more loosely here than by ParseShaderHash: "0x", extra leading zeros and
// trailing letters pass, but zero and values beyond 64 bits don't. "tint" is rewritten to a float4
// with alpha 1 only for pixel shaders and only when a colour follows; otherwise it stays ordinary
// text.
TEST(DebugShaderCommands, OverrideHashesAndTexts) {
  struct Case {
    bool pixel;
    const char* args;
    bool accepted;
    uint64_t hash;
    const char* text;
  } cases[] = {
      {true, "", false, 0, ""},
      {true, "zz tint 1,0,0", false, 0, ""},
      {false, "0", false, 0, ""},
      {true, "0x", false, 0, ""},
      {true, "1ffffffffffffffff x", false, 0, ""},
      {true, "ffffffffffffffff", true, ~0ull, ""},
      {true, "00000000000000000000abc", true, 0xABC, ""},
      {true, "0xAbC", true, 0xABC, ""},
      {true, "12zz x", true, 0x12, "x"},
      {true, "12 tint 1,0,0", true, 0x12, "float4(1,0,0, 1)"},
      {true, "12   tint 0.5,0.5,0.5  ", true, 0x12, "float4(0.5,0.5,0.5  , 1)"},
      {false, "12 tint 1,0,0", true, 0x12, "tint 1,0,0"},
      {true, "12 tint", true, 0x12, "tint"},
      {true, "12 tinted", true, 0x12, "tinted"},
      {true, "12 @anchor|x = 1;", true, 0x12, "@anchor|x = 1;"},
      {true, "12\tr0 * 2", true, 0x12, "\tr0 * 2"},  // only spaces are dropped
  };
  for (const Case& c : cases) {
    ArgStream args(c.args);
    OverrideArguments parsed;
    // A leftover text shows that a refused command clears it instead of keeping the previous one.
    parsed.text = "stale";
    EXPECT_EQ(ParseOverride(c.pixel, args, &parsed), c.accepted) << c.args;
    EXPECT_EQ(parsed.hash, c.hash) << c.args;
    if (c.accepted) {
      EXPECT_EQ(parsed.text, c.text) << c.args;
    } else {
      EXPECT_EQ(parsed.text, "") << c.args;
    }
  }
  EXPECT_EQ(OverrideBody(0xABC, true), "\"alias\":\"0000000000000abc\",\"ready\":true");
  EXPECT_EQ(OverrideBody(0, false), "\"alias\":\"0000000000000000\",\"ready\":false");
}

// The hash follows the strict rules of ParseShaderHash, so 17 digits are refused even if the first
// are zeros. Without a path the default one is used; a given path must pass the output file rules
// and is kept as written, backslashes included. Words after it are ignored.
TEST(DebugShaderCommands, HlslNamesItsFileInsideTheOutputFolder) {
  struct Case {
    const char* args;
    bool accepted;
    const char* path;
  } cases[] = {
      {"abc", true, "out/hlsl/0000000000000abc.hlsl"},
      {"0000000000000ABC", true, "out/hlsl/0000000000000abc.hlsl"},
      {"abc out/a.hlsl trailing", true, "out/a.hlsl"},
      {"abc out\\b.txt", true, "out\\b.txt"},
      {"", false, ""},
      {"0", false, ""},
      {"0x12", false, ""},
      {"12zz", false, ""},
      {"00000000000000abc", false, ""},
      {"../abc", false, ""},
      {"abc ../a.hlsl", false, ""},
      {"abc a.hlsl", false, ""},
      {"abc C:\\a.hlsl", false, ""},
      {"abc \\\\host\\share\\a", false, ""},
      {"abc out/../a.hlsl", false, ""},
      {"abc out/aux.hlsl", false, ""},
      {"abc out", false, ""},
  };
  for (const Case& c : cases) {
    ArgStream args(c.args);
    HlslArguments parsed;
    EXPECT_EQ(ParseHlsl(args, &parsed), c.accepted) << c.args;
    EXPECT_EQ(parsed.path, c.path) << c.args;
  }
  // The path is escaped for the reply, because backslashes and quotes would otherwise break the
  // JSON.
  EXPECT_EQ(HlslBody("out\\a \"b\".hlsl", 12), "\"path\":\"out\\\\a \\\"b\\\".hlsl\",\"bytes\":12");
}

TEST(DebugShaderCommands, DrawPairItemsAndCaptureFrames) {
  // The first argument marks the first item of the list. Later items bring their own comma in
  // front, so the items can be joined without a separator.
  EXPECT_EQ(DrawPairItem(true, 0xA, 0xB, 3),
            "{\"vs\":\"000000000000000a\",\"ps\":\"000000000000000b\",\"draws\":3}");
  EXPECT_EQ(DrawPairItem(false, ~0ull, 1, 4294967295u),
            ",{\"vs\":\"ffffffffffffffff\",\"ps\":\"0000000000000001\",\"draws\":4294967295}");
  // A missing, unreadable, zero or negative count means one frame. A count beyond 32 bits is
  // refused rather than capped or wrapped: 4294967296 would wrap to 0.
  struct Case {
    const char* args;
    bool accepted;
    uint32_t frames;
  } cases[] = {
      {"", true, 1},           {"x", true, 1},         {"0", true, 1},
      {"-7", true, 1},         {"1", true, 1},         {"5", true, 5},
      {"4294967295", true, 4294967295u},               {"4294967296", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    ArgStream args(c.args);
    uint32_t frames = 0;
    EXPECT_EQ(ParseCaptureFrames(args, &frames), c.accepted) << c.args;
    if (c.accepted) {
      EXPECT_EQ(frames, c.frames) << c.args;
    }
  }
}

// An input passes when the run returns an empty string; any other text appears in the failure
// beside the input's name.
TEST(DebugProtocolRobustness, FuzzerSeedsAndRegressionsKeepTheirPromises) {
  for (const auto& [name, input] : movratest::DebugProtocolFuzzSeeds())
    EXPECT_EQ(movratest::RunDebugProtocolInput(input.data(), input.size()), "") << name;
  std::string error;
  for (const auto& [name, input] : movratest::FuzzRegressions("debug_protocol", error))
    EXPECT_EQ(movratest::RunDebugProtocolInput(input.data(), input.size()), "") << name;
  // Checked apart from the loop, which would pass without running anything if it were given no
  // inputs.
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace quab2gpu

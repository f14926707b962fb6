// The draw filters' decisions: the "out/draw_skip.txt" file, the sweep window over frames, the
// draw-number and vertex-hash filters of the dump frame, the switch values they parse and the
// composite-pass count.
#include "renderer/draw_filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quab2gpu {
namespace {

// The range is read first and the keyword from wherever that reading stopped. For "9\ninfo 4" the
// first number reads 9, but the second fails at "info", so both bounds come out 0 and "info 4"
// still selects draw 4. The value after infovs is hexadecimal and the one after info decimal:
// "info 12" is draw 12, not 0x12.
TEST(DrawSkipFile, ParsesTheRangeThenTheSelection) {
  using S = DrawSkipFile;
  struct Case {
    const char* text;
    DrawSkipFile expected;
  };
  const Case cases[] = {
      {"5 7\ninfovs 1a2B3c4d5e6f7081\n", {5, 7, S::kSelectVertexHash, 0x1a2B3c4d5e6f7081ull}},
      {"5 7\ninfo 12\n", {5, 7, S::kSelectDraw, 12}},
      {"5 7\n", {5, 7, S::kSelectNone, 0}},
      {"  10   20  info 3", {10, 20, S::kSelectDraw, 3}},
      {"5 7\nhello 12\n", {5, 7, S::kSelectNone, 0}},
      {"5 7\ninfo\n", {5, 7, S::kSelectNone, 0}},
      // The range line does not parse: both 0, and the keyword is read from where it stopped.
      {"info 4\n", {0, 0, S::kSelectDraw, 4}},
      {"9\ninfo 4\n", {0, 0, S::kSelectDraw, 4}},
      {"x y\n", {0, 0, S::kSelectNone, 0}},
      {"", {}},
      // A keyword longer than 15 characters is cut there and names nothing.
      {"1 2 infovsinfovsinfovs 10", {1, 2, S::kSelectNone, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DrawSkipFile got = ParseDrawSkipFile(c.text);
    EXPECT_EQ(got.skipFirst, c.expected.skipFirst);
    EXPECT_EQ(got.skipEnd, c.expected.skipEnd);
    EXPECT_EQ(got.select, c.expected.select);
    EXPECT_EQ(got.value, c.expected.value);
  }
}

// The range is half open: "5 7" leaves out draws 5 and 6 and lets 7 through. Skipping and
// selecting are separate questions put to the same parsed file.
TEST(DrawSkipFile, SkipsItsHalfOpenRangeAndSelectsItsDrawOrShader) {
  const DrawSkipFile file = ParseDrawSkipFile("5 7\ninfovs ABC\n");
  for (uint32_t draw : {0u, 4u, 7u, 100u}) EXPECT_FALSE(DrawSkipFileSkips(file, draw)) << draw;
  for (uint32_t draw : {5u, 6u}) EXPECT_TRUE(DrawSkipFileSkips(file, draw)) << draw;
  // A selection by vertex hash takes no notice of the draw number, so draws 0 and 99 are both
  // selected as long as the hash is 0xABC.
  EXPECT_TRUE(DrawSkipFileSelects(file, 0, 0xABC));
  EXPECT_TRUE(DrawSkipFileSelects(file, 99, 0xABC));
  EXPECT_FALSE(DrawSkipFileSelects(file, 0, 0xABD));

  // A selection by number is the reverse case: the hash of 1 passed here plays no part, and draw 8
  // alone matches.
  const DrawSkipFile byNumber = ParseDrawSkipFile("0 0 info 8");
  EXPECT_TRUE(DrawSkipFileSelects(byNumber, 8, 1));
  EXPECT_FALSE(DrawSkipFileSelects(byNumber, 9, 1));
  EXPECT_FALSE(DrawSkipFileSkips(byNumber, 0)) << "an empty range skips nothing";
  // The default file has value 0, which equals both the draw number and the hash given here. It
  // must still select nothing, because its kind of selection is none.
  EXPECT_FALSE(DrawSkipFileSelects(DrawSkipFile{}, 0, 0));
}

// A value that is null or does not parse completely gives the default setting, not a half-filled
// one: "10,5" does not keep its 10 and 5.
TEST(DrawFilterSwitches, ParseTheirValuesOrStayOff) {
  EXPECT_EQ(ParseSweep("10,5,3"), (SweepSetting{10, 5, 3}));
  EXPECT_EQ(ParseSweep(nullptr), SweepSetting{});
  EXPECT_EQ(ParseSweep("10,5"), SweepSetting{}) << "a count is needed";
  EXPECT_EQ(ParseSweep("ten"), SweepSetting{});
  EXPECT_EQ(ParseSkipDraws("3-9"), (DrawRange{3, 9}));
  EXPECT_EQ(ParseSkipDraws("3"), DrawRange{});
  EXPECT_EQ(ParseSkipDraws(nullptr), DrawRange{});
  EXPECT_EQ(ParseSkipDraws("-"), DrawRange{});

  struct ListCase {
    const char* text;
    std::vector<uint64_t> hashes;
  };
  const ListCase lists[] = {
      {"ab,CD,1234567890abcdef", {0xAB, 0xCD, 0x1234567890ABCDEFull}},
      {"ab", {0xAB}},
      {"ab;cd", {0xAB}},         // the list ends at a number not followed by a comma
      {"ab,,cd", {0xAB}},        // and where no number can be read
      {"ab,", {0xAB}},
      {"zz", {}},
      {"", {}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHashList(c.text), c.hashes);
  }
  EXPECT_TRUE(ParseHashList(nullptr).empty());

  struct DebugCase {
    const char* text;
    bool on;
  };
  // This is no plain number parse. "yes" has no digits and is on, while "00" and "0x" are off like
  // "0".
  for (const DebugCase& c : {DebugCase{nullptr, false}, DebugCase{"", false}, DebugCase{"0", false},
                             DebugCase{"00", false}, DebugCase{"0x", false}, DebugCase{"1", true},
                             DebugCase{"yes", true}}) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(DebugSwitchValueOn(c.text), c.on);
  }
}

// The draws of frame `frame` in [0, 40) that the sweep leaves out, as ranges "a-b".
std::string LeftOut(const SweepSetting& sweep, uint64_t dumpFrame, uint64_t frame, bool only) {
  std::string text;
  int first = -1;
  // The loop runs one step past the last draw. At 40 the draw counts as not left out, which closes
  // a range still open at draw 39.
  for (int draw = 0; draw <= 40; ++draw) {
    const bool out = draw < 40 && SweepLeavesOut(sweep, dumpFrame, frame, draw, only);
    if (out && first < 0) first = draw;
    if (!out && first >= 0) {
      text += (text.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(draw - 1);
      first = -1;
    }
  }
  return text;
}

// The setting is start 10, width 5, three frames. Frame 101 is one step past dump frame 100, so
// its window starts at 10 + 1 * 5 = 15 and ends at 19. With the only flag the same frame draws
// 15-19 and leaves out the rest of the span 10-24; draws outside the span stay in.
TEST(DrawSweep, MovesItsWindowOneStepAFrameFromTheDumpFrame) {
  const SweepSetting sweep{10, 5, 3};
  struct Case {
    uint64_t frame;
    bool only;
    const char* leftOut;
  };
  const Case cases[] = {
      {99, false, ""},       {100, false, "10-14"}, {101, false, "15-19"},
      {102, false, "20-24"}, {103, false, ""},
      // MOVRA_SWEEP_ONLY: from the start to the sweep's end, only the window is drawn.
      {100, true, "15-24"},  {101, true, "10-14 20-24"}, {102, true, "10-19"},
      {103, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + (c.only ? " only" : ""));
    EXPECT_EQ(LeftOut(sweep, 100, c.frame, c.only), c.leftOut);
  }
  EXPECT_EQ(LeftOut(sweep, 0, 100, false), "") << "no dump frame";
  EXPECT_EQ(LeftOut(SweepSetting{10, 5, 0}, 100, 100, false), "") << "no count";
  // Far frames and windows do not wrap around.
  EXPECT_FALSE(SweepLeavesOut(SweepSetting{0xFFFFFFF0u, 0x10000000u, 0xFFFFFFFFu}, 1, 3, 5, false));
}

// Two notions of the current frame meet here: the hash list matches when the counter equals F, the
// draw range when the counter plus one does. A row with counter 49 and F = 50 therefore exercises
// the range, and one with counter 50 the hash list.
TEST(FrameFilters, LeaveOutTheirDrawsOfTheDumpFrameOnly) {
  FrameFilterSettings settings;
  settings.skipVertexHashes = {0xAAAA, 0xBBBB};
  settings.skipDraws = {3, 5};
  struct Case {
    const char* what;
    uint64_t dumpFrame, frameCounter;
    uint32_t draw;
    uint64_t vertexHash;
    bool leftOut;
  };
  const Case cases[] = {
      // MOVRA_SKIP_VS compares the frame counter itself with F.
      {"listed shader, counter = F", 50, 50, 0, 0xBBBB, true},
      {"listed shader, counter + 1 = F", 50, 49, 0, 0xBBBB, false},
      {"other shader", 50, 50, 0, 0xCCCC, false},
      // MOVRA_SKIP_DRAWS compares the frame being drawn (counter + 1).
      {"first skipped draw", 50, 49, 3, 0xCCCC, true},
      {"last skipped draw", 50, 49, 4, 0xCCCC, true},
      {"the range's end is drawn", 50, 49, 5, 0xCCCC, false},
      {"another frame", 50, 50, 3, 0xCCCC, false},
      {"no dump frame", 0, 0, 3, 0xAAAA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FrameFiltersLeaveOut(settings, c.dumpFrame, c.frameCounter, c.draw, c.vertexHash,
                                   false),
              c.leftOut);
  }
  FrameFilterSettings sweepOnly;
  sweepOnly.sweep = {10, 5, 3};
  // Counter 100 means frame 101 is being drawn, one step into the sweep, so the window is 15-19
  // and holds draw 15. With the only flag the same draw is the one kept.
  EXPECT_TRUE(FrameFiltersLeaveOut(sweepOnly, 100, 100, 15, 0, false)) << "frame 101's window";
  EXPECT_FALSE(FrameFiltersLeaveOut(sweepOnly, 100, 100, 15, 0, true));
  FrameFilterSettings openEnded;
  openEnded.skipDraws = {3, 0};
  EXPECT_FALSE(FrameFiltersLeaveOut(openEnded, 50, 49, 3, 0, false)) << "an end of 0 is off";
}

// The target is 2, so the answer is true once, at the draw that makes frame 2 the second counted
// frame. Frame 1's repeated composite draw must not bring the count to 2 early.
TEST(CompositeCount, CountsFramesByTheirFirst2080PitchDraw) {
  CompositeCount count;
  // 0x820 is 2080. The pitch is compared without the bits from 16 up, so a multisampling field set
  // beside it changes nothing.
  const uint32_t composite = 0x820, other = 1280;
  EXPECT_FALSE(count.Count(1, other, 2));
  EXPECT_FALSE(count.Count(1, composite, 2));
  EXPECT_FALSE(count.Count(1, composite, 2)) << "a frame counts once";
  EXPECT_FALSE(count.Count(2, other | (1u << 16), 2));
  EXPECT_TRUE(count.Count(2, composite | (1u << 16), 2)) << "pitch only, other bits aside";
  EXPECT_FALSE(count.Count(3, composite, 2)) << "the capture is taken once";
}

}  // namespace
}  // namespace quab2gpu

// The frame captures: which frames the triggers read back and which files they become, the
// region hash and the sweep statistic, the depth and half-float conversions of the resolve
// dumps, and the names and folders a capture refuses or cannot make.
#include "renderer/frame_captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "support/log_text.h"
#include "support/read_only_folder.h"
#include "support/scoped_switch.h"
#include "support/temp_files.h"

namespace quab2gpu {
namespace {

using movratest::LinesSince;
using movratest::LogMark;

// Eight pixels a side at 4 bytes each: 256 bytes, in rows of 32 without padding. Far smaller than
// the 1280 x 720 some settings below name, so a hash region is clipped to it and the sweep
// statistic needs it scaled up.
constexpr uint32_t kImageSide = 8;

// One plain opaque colour, so the average over the whole picture is the colour itself and scaling
// does not change it; the sweep lines below rely on that.
std::vector<uint8_t> Image(uint8_t red, uint8_t green, uint8_t blue) {
  std::vector<uint8_t> rgba(size_t{kImageSide} * kImageSide * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = red;
    rgba[i + 1] = green;
    rgba[i + 2] = blue;
    rgba[i + 3] = 255;
  }
  return rgba;
}

// Every file below `folder`, as generic relative paths.
std::set<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.insert(entry.path().lexically_relative(folder).generic_string());
  return files;
}

// generic_u8string gives forward slashes, as the log lines show them, but in C++20 its characters
// are char8_t, which do not convert to std::string, so the UTF-8 bytes are copied over.
std::string Generic(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The capture settings, output folder, dump frame and traced frame are process-wide, so the
// fixture resets them both before and after each test.
class FrameCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = movratest::TempFolder("captures");
    ResetCapturesForTest();
    SetCaptureFolderForTest(folder_.string());
    SetDrawTraceFrame(0);
    // A screenshot makes the frame after the counter's move its dump frame, never frame 0.
    if (FrameCounter() == 0) AdvanceFrameCounter();
  }
  void TearDown() override {
    SetCaptureFolderForTest("");
    ResetCapturesForTest();
    SetDrawTraceFrame(0);
    SetSwitch("MOVRA_SKIP_VS", false);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Frame ends with counters 0 .. frames - 1, each image found, the triggers fed by `inputs`.
  void RunFrames(uint64_t frames, TriggerInputs (*inputs)(uint64_t counter) = nullptr,
                 int64_t nsPerFrame = 0) {
    // One round stands for one frame end. The triggers see the counter, while the timed dump and
    // the read-back use frame counter + 1. The triggers run first so that a frame they name can
    // still be read back in the same round: a tall pass at counter 5 names frame 6, which is
    // decided on three calls later. RunFrames(110) covers frames 1 to 110.
    const std::vector<uint8_t> image = Image(200, 40, 10);
    for (uint64_t counter = 0; counter < frames; ++counter) {
      TriggerInputs in = inputs != nullptr ? inputs(counter) : TriggerInputs{};
      // Replaces whatever time the input function set. At 250'000'000 ns a frame, counter 4 stands
      // at exactly 1 s; at the default of 0 no time passes.
      in.nowNs = static_cast<int64_t>(counter) * nsPerFrame;
      RunCaptureTriggers(counter, in);
      const uint64_t frame = counter + 1;
      RunTimedDump(frame, true, in.nowNs);
      if (DecideReadBack(frame, true))
        WriteFrameImage(frame, frame, image.data(), kImageSide, kImageSide);
    }
  }

  std::filesystem::path folder_;
};

// Down at counters 20, 21 and 22. One press must give one capture, so the two later frame ends may
// not move the dump frame past 22, which the first of them chose.
TriggerInputs F12HeldAt20(uint64_t counter) {
  TriggerInputs in;
  in.keyDown = counter >= 20 && counter < 23;  // held over three frame ends
  in.foregroundOurs = true;
  return in;
}

TriggerInputs F12ElsewhereAt20(uint64_t counter) {
  TriggerInputs in;
  in.keyDown = counter == 20;
  in.foregroundOurs = false;  // another program's window is in front
  return in;
}

// The second sighting, at counter 30, checks that the trigger fires once: after 40 frames the dump
// frame must still be 6, not 31.
TriggerInputs TallPassAt5(uint64_t counter) {
  TriggerInputs in;
  in.tallPassSeen = counter == 5 || counter == 30;
  return in;
}

TEST_F(FrameCaptures, TriggersReadBackTheirFramesIntoTheirFiles) {
  struct Case {
    const char* name;
    CaptureSettings settings;
    bool secondFrame;  // MOVRA_SKIP_VS
    uint64_t frames;
    TriggerInputs (*inputs)(uint64_t);
    int64_t nsPerFrame;
    std::set<std::string> files;
  };
  // In the 185-frame row the interval meets frames 60, 120 and 180, but 120 is the dump frame and
  // goes to frame.png instead of 00120.png. The sweep of 5 takes frames 10 to 14, numbered from
  // 000, and replaces frame.png; without a dump frame it has no start and gives nothing. A region
  // hash turns the interval's frames into log lines, which leaves the dump frame's file. 99 frames
  // end just before dump frame 100.
  const Case cases[] = {
      {"dump frame", {.dumpFrame = 100}, false, 110, nullptr, 0, {"frame.png"}},
      {"dump frame and the next", {.dumpFrame = 100}, true, 110, nullptr, 0,
       {"frame.png", "frame2.png"}},
      {"dump frame not reached", {.dumpFrame = 100}, false, 99, nullptr, 0, {}},
      {"every 60 beside the dump frame", {.dumpFrame = 120, .dumpEvery = 60}, false, 185, nullptr,
       0, {"out/frames/00060.png", "out/frames/00180.png", "frame.png"}},
      {"sweep of 5 from the dump frame", {.dumpFrame = 10, .sweepLength = 5}, false, 20, nullptr,
       0,
       {"out/sweep/000.png", "out/sweep/001.png", "out/sweep/002.png", "out/sweep/003.png",
        "out/sweep/004.png"}},
      {"sweep without a dump frame", {.sweepLength = 5}, false, 20, nullptr, 0, {}},
      {"region hash on the interval", {.dumpEvery = 10, .regionOk = true,
                                       .region = {0, 0, 1280, 720}},
       false, 35, nullptr, 0, {}},
      {"region hash beside the dump frame", {.dumpFrame = 15, .dumpEvery = 10, .regionOk = true,
                                             .region = {0, 0, 4, 4}},
       false, 35, nullptr, 0, {"frame.png"}},
      {"F12 held", {}, false, 40, F12HeldAt20, 0, {"frame.png"}},
      {"F12 in another window", {}, false, 40, F12ElsewhereAt20, 0, {}},
      {"tall pass", {}, false, 40, TallPassAt5, 0, {"frame.png"}},
      {"capture after 1 s", {.captureAt = 1.0}, false, 10, nullptr, 250'000'000, {"frame.png"}},
      {"dump after 1 s", {.dumpAt = 1.0}, false, 10, nullptr, 250'000'000, {"frame.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so each undoes the one before: triggers that fire once
    // must be able to fire again, and a frame.png left in the folder would pass for this case's
    // file.
    ResetCapturesForTest();
    SetDrawTraceFrame(0);
    SetSwitch("MOVRA_SKIP_VS", c.secondFrame);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_);
    SetCaptureSettingsForTest(c.settings);
    RunFrames(c.frames, c.inputs, c.nsPerFrame);
    EXPECT_EQ(FilesBelow(folder_), c.files);
  }
}

TEST_F(FrameCaptures, TriggersNameTheFrameTheyDumpAndTrace) {
  struct Case {
    const char* name;
    CaptureSettings settings;
    TriggerInputs (*inputs)(uint64_t);
    int64_t nsPerFrame;
    uint64_t frames;
    uint64_t dumpFrame;
    uint64_t tracedFrame;
    const char* line;
  };
  // F12 and the timed capture both dump and trace, and pick the frame two past the counter that
  // set them off: 20 gives 22, 4 gives 6. The tall pass and the timed dump take the very next
  // frame, 5 giving 6 and 4 giving 5, and leave the traced frame at 0, which means none.
  const Case cases[] = {
      {"F12 pressed once though held", {}, F12HeldAt20, 0, 40, 22, 22,
       "capture: F12 pressed, tracing frame 22"},
      {"tall pass, once", {}, TallPassAt5, 0, 40, 6, 0,
       "capture: tall pass seen, dumping frame 6"},
      // The start time is the first frame end's (counter 0, 0 ns); 1 s is reached at counter 4.
      {"timed capture", {.captureAt = 1.0}, nullptr, 250'000'000, 10, 6, 6,
       "capture: MOVRA_CAPTURE_AT reached, tracing frame 6"},
      {"timed dump", {.dumpAt = 1.0}, nullptr, 250'000'000, 10, 5, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCapturesForTest();
    SetDrawTraceFrame(0);
    SetCaptureSettingsForTest(c.settings);
    const size_t mark = LogMark();
    RunFrames(c.frames, c.inputs, c.nsPerFrame);
    EXPECT_EQ(CaptureDumpFrame(), c.dumpFrame);
    EXPECT_EQ(DrawTraceFrame(), c.tracedFrame);
    const std::vector<std::string> lines = LinesSince(mark, "capture:");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The full list is compared, so a second line fails too; this is how the held key is seen to
      // trigger once.
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

TEST_F(FrameCaptures, TracedFrameAheadBecomesTheDumpFrame) {
  SetCaptureSettingsForTest({.dumpFrame = 3});
  // Frame 12 lies past the configured dump frame 3 and takes its place. The file name can't show
  // which frame was written, since either would become frame.png; the check of the dump frame
  // does.
  SetDrawTraceFrame(12);
  RunFrames(20);
  EXPECT_EQ(CaptureDumpFrame(), 12u);
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{"frame.png"});
}

TEST_F(FrameCaptures, FrameWithoutItsFrontImageIsNeverReadBack) {
  // Frames 1 to 9 meet each of these settings: dump frame 4, the even frames of the interval and
  // the sweep of frames 4 to 6. A missing front image overrides them all.
  SetCaptureSettingsForTest({.dumpFrame = 4, .dumpEvery = 2, .sweepLength = 3});
  for (uint64_t frame = 1; frame < 10; ++frame) EXPECT_FALSE(DecideReadBack(frame, false));
  // The same frame is read back once its image is there, so the refusals came from the missing
  // image and did not use the dump frame up.
  EXPECT_TRUE(DecideReadBack(4, true));
  // Nor does a timed dump pick a frame without one.
  ResetCapturesForTest();
  SetCaptureSettingsForTest({.dumpAt = 0.5});
  RunTimedDump(1, false, 0);
  // The 0.5 s have passed by now, yet no frame is chosen without an image. The wait is not started
  // over either: frame 3 is the first with an image and is taken at once.
  RunTimedDump(2, false, 1'000'000'000);
  EXPECT_EQ(CaptureDumpFrame(), 0u);
  RunTimedDump(3, true, 2'000'000'000);
  EXPECT_EQ(CaptureDumpFrame(), 3u);
}

TEST_F(FrameCaptures, WrittenFilesAreReportedWithTheirPaths) {
  // Frame 2 is the dump frame and frame 3 the first on the interval, whose file name pads the
  // number to five digits.
  SetCaptureSettingsForTest({.dumpFrame = 2, .dumpEvery = 3});
  const size_t mark = LogMark();
  RunFrames(4);
  const std::string shown = Generic(folder_);
  EXPECT_EQ(LinesSince(mark, "renderer: wrote"),
            (std::vector<std::string>{
                "renderer: wrote " + shown + "/frame.png (frame 2: 0 draws, 0 skipped)",
                "renderer: wrote " + shown + "/out/frames/00003.png (frame 3: 0 draws, 0 skipped)"}));
  // The file holds the frame as given.
  EXPECT_EQ(movratest::FileBytes(folder_ / "frame.png").substr(1, 3), "PNG");
}

TEST_F(FrameCaptures, RegionHashLinesAndSweepStatisticsWriteNoFile) {
  // With this switch set, sweep frames log their average colour instead of becoming files. The sum
  // is divided by the requested 1280 x 720 area, so the 8 x 8 image gives its full colour back
  // only when scaled up first.
  movratest::ScopedSwitch stat("MOVRA_SWEEP_STAT", "0,0,1280,720");
  // Of the 25 frames, 10 and 20 fall on the interval and give hash lines, while 21 and 22 are the
  // sweep, numbered 0 and 1. Frame 30 is not reached.
  SetCaptureSettingsForTest(
      {.dumpFrame = 21, .dumpEvery = 10, .sweepLength = 2, .regionOk = true, .region = {0, 0, 8, 8}});
  const size_t mark = LogMark();
  RunFrames(25);
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{});
  const std::vector<uint8_t> image = Image(200, 40, 10);
  // Taken from the function itself, so this test checks the lines and their frames; the hash value
  // has its own test below.
  const uint32_t hash = RegionHash(image.data(), kImageSide, kImageSide, {0, 0, 8, 8});
  EXPECT_EQ(LinesSince(mark, "region:"),
            (std::vector<std::string>{movratest::Text("region: frame 10 hash %08X", hash),
                                      movratest::Text("region: frame 20 hash %08X", hash)}));
  EXPECT_EQ(LinesSince(mark, "sweep"),
            (std::vector<std::string>{"sweep 0: 200 40 10", "sweep 1: 200 40 10"}));
  EXPECT_TRUE(LinesSince(mark, "renderer: wrote").empty());
}

TEST(RegionHash, FoldsOneBitPerPixelOfTheRegionInsideTheImage) {
  // What a region without pixels gives: the starting value with its upper half folded into the
  // lower, 0x84222325 ^ 0xCBF29CE4 = 0x4FD0BFC1. The cast drops the upper half.
  constexpr uint32_t kFolded = static_cast<uint32_t>(0xCBF29CE484222325ull ^ 0xCBF29CE4ull);
  std::vector<uint8_t> image = Image(90, 90, 90);  // every pixel just below the threshold
  // Byte (1 * 8 + 2) * 4 + 1 = 41. A single step of green separates this pixel from the others,
  // which pins the threshold from both sides.
  image[(1 * kImageSide + 2) * 4 + 1] = 91;        // pixel (2, 1) at it, by its green
  // A second, plain form of the hash to compare with. Going row by row, each pixel's bit is xored
  // in before the multiplication, so a 0 bit also changes the hash and the position of the 1
  // matters. The corners are half-open and must already lie inside the image.
  auto reference = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) h = (h ^ ((x == 2 && y == 1) ? 1u : 0u)) * 0x100000001B3ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
  };
  struct Case {
    CaptureRect region;
    uint32_t expected;
  };
  // Regions are x, y, width, height, while the reference takes corners: {2, 1, 1, 1} becomes 2, 1
  // to 3, 2. In the wrapping row 0xFFFFFFF0 + 0x40 is 0x30 in 32 bits, which would look like an
  // edge close to the image; the region must still count as empty.
  const Case cases[] = {
      {{0, 0, 8, 8}, reference(0, 0, 8, 8)},
      {{2, 1, 1, 1}, reference(2, 1, 3, 2)},
      {{4, 4, 100, 100}, reference(4, 4, 8, 8)},         // clipped at the image's edge
      {{8, 0, 4, 4}, kFolded},                           // right of the image
      {{0, 9, 4, 4}, kFolded},                           // below it
      {{0xFFFFFFF0u, 0xFFFFFFF0u, 0x40, 0x40}, kFolded}, // far outside, sums that wrap in 32 bits
      {{0, 0, 0, 0}, kFolded},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegionHash(image.data(), kImageSide, kImageSide, c.region), c.expected)
        << c.region.x << "," << c.region.y << " " << c.region.width << "x" << c.region.height;
  EXPECT_NE(reference(0, 0, 8, 8), kFolded);
}

TEST(CaptureSettingsText, RegionAndSweepValuesParseOrStayOff) {
  CaptureRect region;
  EXPECT_TRUE(ParseRegionHash("1,2,3,4", &region));
  EXPECT_EQ(region, (CaptureRect{1, 2, 3, 4}));
  for (const char* refused : {"1,2,3", "", "a,b,c,d", "1;2;3;4"}) {
    // Filled with 9s so that a partial write shows: "1,2,3" holds three good numbers, yet none of
    // them may reach the caller's rectangle.
    CaptureRect untouched{9, 9, 9, 9};
    EXPECT_FALSE(ParseRegionHash(refused, &untouched)) << refused;
    EXPECT_EQ(untouched, (CaptureRect{9, 9, 9, 9})) << refused;
  }
  EXPECT_FALSE(ParseRegionHash(nullptr, &region));

  struct Sweep {
    const char* text;
    uint32_t length;
  };
  // The third number is the length, and 0 means no sweep. Text with fewer than three numbers turns
  // the sweep off rather than falling back on a default length.
  for (const Sweep& s : {Sweep{"10,5,3", 3}, Sweep{"0,0,5", 5}, Sweep{"10,5", 0}, Sweep{"x", 0},
                         Sweep{nullptr, 0}}) {
    movratest::ScopedSwitch sweep("MOVRA_SWEEP", s.text);
    EXPECT_EQ(ReadSweepSetting(), s.length) << (s.text ? s.text : "unset");
  }
}

TEST(SweepStatistic, AveragesTheRectangleOverItsRequestedArea) {
  // The statistic is given no size and takes the picture to be 1280 x 720, so a smaller buffer
  // would be read past its end.
  std::vector<uint8_t> q(size_t{1280} * 720 * 4, 0);
  auto paint = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &q[(size_t{y} * 1280 + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  paint(0, 0, 100, 50, 10);
  paint(1, 0, 200, 150, 30);
  paint(1279, 719, 90, 60, 30);
  struct Case {
    const char* text;
    SweepAverages expected;
  };
  // Sums are divided by the requested area and cut to whole numbers. In red, "0,0,2,2" gives 300 /
  // 4 = 75, two of its pixels being black, and "1,0,0,5" gives 200 / 5 = 40. At 1279,719 one pixel
  // is inside and 90 / 16 = 5.6 becomes 5. In the last row x + width would wrap to 4294967294 in
  // 32 bits; the result must still be 0.
  const Case cases[] = {
      {nullptr, {100, 50, 10}},           // 0,0,1,1
      {"", {100, 50, 10}},
      {"1", {200, 150, 30}},              // x 1, the rest defaults
      {"0,0,2,1", {150, 100, 20}},
      {"0,0,2,2", {75, 50, 10}},
      {"0,0,0,0", {100, 50, 10}},         // an empty rectangle counts as one pixel
      {"1,0,0,5", {40, 30, 6}},           // one pixel wide, five high
      {"1279,719,4,4", {5, 3, 1}},        // mostly outside: divided by the requested 16
      {"2000,2000,4,4", {0, 0, 0}},
      {"4294967295,0,4294967295,1", {0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SweepStatistic(q.data(), c.text), c.expected) << (c.text ? c.text : "unset");
}

TEST(ResolveDumpConversions, HalfFloatChannelsBecomeBytes) {
  struct Case {
    uint16_t half;
    float value;
    uint8_t byte;
  };
  // The byte is the value limited to 0..1, times 255 and rounded: 0x3555 gives 84.98, so 85.
  // Exponent 31 becomes the largest finite half, 65504, with its sign. The subnormal rows use
  // 6.1035e-05, a shortened 2^-14, and the comparison below is exact, so changing that constant in
  // the conversion means changing it here.
  const Case cases[] = {
      {0x0000, 0.0f, 0},
      {0x8000, -0.0f, 0},
      {0x3C00, 1.0f, 255},
      {0x3800, 0.5f, 128},              // 127.5 rounds up
      {0x3400, 0.25f, 64},              // 63.75
      {0x3555, 0.333251953125f, 85},
      {0x3C01, 1.0009765625f, 255},     // above 1
      {0xBC00, -1.0f, 0},
      {0x0001, 1.0f / 1024.0f * 6.1035e-05f, 0},  // the smallest subnormal
      {0x03FF, 1023.0f / 1024.0f * 6.1035e-05f, 0},
      {0x7C00, 65504.0f, 255},          // exponent 31: no infinity
      {0x7E00, 65504.0f, 255},          // nor a NaN
      {0xFC00, -65504.0f, 0},
      {0x7BFF, 65504.0f, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalfToDumpFloat(c.half), c.value) << std::hex << c.half;
    EXPECT_EQ(HalfChannelByte(c.half), c.byte) << std::hex << c.half;
  }
}

TEST(ResolveDumpConversions, DepthIsStretchedBetweenTheValuesInside) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<uint8_t> greys;
    float lo, hi;
    uint64_t inside;
  };
  const float nan = std::nanf("");
  // Values strictly between 0 and 1 count as inside and set lo and hi; with none, lo stays 1 and
  // hi 0. Inside values spread over the greys 26 to 230 and so stay apart from 0 and 1, which keep
  // 0 and 255. When lo equals hi there is no range to divide by and the grey is 128. A NaN gets
  // 128 too and is not counted.
  const Case cases[] = {
      {"all 0 or 1", {0.0f, 1.0f, 1.0f, 0.0f}, {0, 255, 255, 0}, 1.0f, 0.0f, 0},
      {"outside the range", {-0.5f, 2.0f}, {0, 255}, 1.0f, 0.0f, 0},
      {"stretched", {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}, {0, 26, 128, 230, 255}, 0.25f, 0.75f, 3},
      {"one value inside", {0.0f, 0.4f, 0.4f}, {0, 128, 128}, 0.4f, 0.4f, 2},
      {"no number", {nan, 0.5f}, {128, 128}, 0.5f, 0.5f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DepthSpread spread = MeasureDepth(c.values.data(), c.values.size());
    EXPECT_EQ(spread.lo, c.lo);
    EXPECT_EQ(spread.hi, c.hi);
    EXPECT_EQ(spread.inside, c.inside);
    std::vector<uint8_t> greys;
    for (float v : c.values) greys.push_back(DepthGrey(v, spread));
    EXPECT_EQ(greys, c.greys);
  }
  // Minimum and maximum take in the values outside 0..1 as well, unlike lo and hi.
  const float values[] = {0.25f, -3.0f, 7.0f};
  const DepthSpread spread = MeasureDepth(values, 3);
  EXPECT_EQ(spread.minimum, -3.0f);
  EXPECT_EQ(spread.maximum, 7.0f);
}

TEST(ResolveDumpConversions, PixelsOfEachFormatComeOutOpaqueRgba8) {
  // Two pixels a row, two rows, rows padded to 256 bytes as the read-back buffer is.
  constexpr uint32_t kPitch = 256;
  // The padding holds 0xEE, so a reader that ignored the pitch and took the second row from right
  // behind the first would give wrong pixels.
  std::vector<uint8_t> rows(kPitch * 2, 0xEE);
  auto put = [&](uint32_t offset, const void* bytes, size_t size) {
    std::memcpy(&rows[offset], bytes, size);
  };
  const float depth[2][2] = {{0.0f, 0.5f}, {1.0f, 0.75f}};
  put(0, depth[0], 8);
  put(kPitch, depth[1], 8);
  DepthSpread spread;
  EXPECT_EQ(ResolveDumpPixels(rows.data(), 2, 2, kPitch, 41, &spread),
            (std::vector<uint8_t>{0, 0, 0, 255, 26, 26, 26, 255, 255, 255, 255, 255, 230, 230, 230,
                                  255}));
  EXPECT_EQ(spread.inside, 2u);

  // Four halves a pixel. The fourth is 0 or 1 here but comes out as 255 either way. The second
  // pixel covers the limits: -1 gives 0 and 0x7C00 gives 255.
  const uint16_t halves[2][8] = {{0x3C00, 0x3800, 0x0000, 0x0000, 0xBC00, 0x3400, 0x7C00, 0x3C00},
                                 {0, 0, 0, 0, 0x3800, 0x3800, 0x3800, 0}};
  put(0, halves[0], 16);
  put(kPitch, halves[1], 16);
  EXPECT_EQ(ResolveDumpPixels(rows.data(), 2, 2, kPitch, 10, nullptr),
            (std::vector<uint8_t>{255, 128, 0, 255, 0, 64, 255, 255, 0, 0, 0, 255, 128, 128, 128,
                                  255}));

  const uint8_t rgba[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 0}};
  put(0, rgba[0], 8);
  put(kPitch, rgba[1], 8);
  EXPECT_EQ(ResolveDumpPixels(rows.data(), 2, 2, kPitch, 28, nullptr),
            (std::vector<uint8_t>{1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255}));
}

TEST(NearestScaled, TakesTheNearestPixelBelowAndLeft) {
  // 4 x 2 pixels numbered by their red byte.
  std::vector<uint8_t> rgba;
  for (uint8_t i = 0; i < 8; ++i) rgba.insert(rgba.end(), {i, 0, 0, 255});
  const std::vector<uint8_t> half = NearestScaled(rgba.data(), 4, 2, 2, 1);
  EXPECT_EQ(half, (std::vector<uint8_t>{0, 0, 0, 255, 2, 0, 0, 255}));
  // Widening repeats pixels: x * 4 / 8, cut to a whole number, gives 0, 0, 1, 1 and so on, with no
  // blending.
  const std::vector<uint8_t> wide = NearestScaled(rgba.data(), 4, 2, 8, 1);
  std::vector<uint8_t> reds;
  for (size_t i = 0; i < wide.size(); i += 4) reds.push_back(wide[i]);
  EXPECT_EQ(reds, (std::vector<uint8_t>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(NearestScaled(rgba.data(), 4, 2, 640, 360).size(), 921600u);
}

TEST(CaptureNames, OnlyRelativePathsBelowTheOutputFolderAreTaken) {
  for (const char* taken : {"shot.png", "out/shot.png", "out/a b.raw", "caps/series/s0.png",
                            "out\\win.png"})
    EXPECT_TRUE(CaptureNameAccepted(taken)) << taken;
  // Roots, drive letters, shares, dot steps, device names and streams all name something other
  // than a plain file below the folder. "C:x.png" has no slash but is relative to that drive's
  // current folder, and NUL, CON and com1 stay devices in either case and with an extension. The
  // remaining names hold characters, endings or empty parts that Windows does not keep as written.
  for (const char* refused :
       {"", "/etc/passwd", "\\windows\\x.png", "C:\\x.png", "C:x.png", "\\\\server\\share\\x.png",
        "//server/share/x.png", "\\\\?\\C:\\x.png", "..", "../x.png", "out/../../x.png",
        "out/./x.png", "NUL", "out/CON.png", "com1", "out/x.png:stream", "out/x?.png",
        "out/x*.png", "out/", "out//x.png", "out/x.png.", "out/x\x01.png"})
    EXPECT_FALSE(CaptureNameAccepted(refused)) << refused;
}

TEST_F(FrameCaptures, RefusedShotNameWritesNothing) {
  SetCaptureSettingsForTest({});
  const std::vector<uint8_t> image = Image(1, 2, 3);
  for (const char* refused : {"../escape.png", "C:\\x.png", "/tmp/x.png", "NUL"}) {
    SetShotPending(true, refused);
    // The pending shot makes a coming frame the dump frame. Its number depends on the process-wide
    // counter, so it is asked for rather than assumed.
    const uint64_t frame = CaptureDumpFrame();
    const size_t mark = LogMark();
    ASSERT_TRUE(DecideReadBack(frame, true)) << refused;
    WriteFrameImage(frame, frame, image.data(), kImageSide, kImageSide);
    EXPECT_EQ(LinesSince(mark, "renderer: refused the capture name"),
              std::vector<std::string>{std::string("renderer: refused the capture name ") +
                                       refused +
                                       ": not a relative path below the output folder"});
    EXPECT_TRUE(LinesSince(mark, "renderer: wrote").empty()) << refused;
  }
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{});
  // FilesBelow can't see this one: "../escape.png" would land beside the folder, not in it.
  EXPECT_FALSE(std::filesystem::exists(folder_.parent_path() / "escape.png"));
}

TEST_F(FrameCaptures, ShotsWriteRawOrPngAndClaimTheirFrame) {
  // Every tenth frame would otherwise give a region hash and no file.
  SetCaptureSettingsForTest({.dumpEvery = 10, .regionOk = true, .region = {0, 0, 8, 8}});
  const std::vector<uint8_t> image = Image(1, 2, 3);
  struct Case {
    const char* path;
    size_t bytes;  // 0: a PNG file
  };
  // Raw takes the lower-case ending .raw after a name. ".RAW" gives a PNG, and so does ".raw"
  // alone, which std::filesystem treats as a name without extension. A raw file is the picture
  // scaled to 640 x 360: 640 * 360 * 4 = 921600 bytes.
  for (const Case& c : {Case{"out/shot.raw", 921600}, Case{"out/caps/shot.RAW", 0},
                        Case{".raw", 0}, Case{"out/shot.png", 0}}) {
    SetShotPending(true, c.path);
    const uint64_t frame = CaptureDumpFrame();
    ASSERT_TRUE(DecideReadBack(frame, true));
    // Written as frame 10, which falls on the interval, so without the shot's claim it would end
    // as a hash line and no file.
    WriteFrameImage(10, 10, image.data(), kImageSide, kImageSide);
    const std::string bytes = movratest::FileBytes(folder_ / c.path);
    if (c.bytes != 0) {
      EXPECT_EQ(bytes.size(), c.bytes) << c.path;
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\x02\x03\xFF\x01\x02\x03\xFF", 8));
    } else {
      EXPECT_EQ(bytes.substr(1, 3), "PNG") << c.path;
    }
  }
}

TEST_F(FrameCaptures, FolderThatCannotBeMadeCostsOneLineAndTheFile) {
  // Frame 2 is on the interval and needs the folder out/frames, while frame 3 goes straight to
  // frame.png, so one run covers both a folder that can't be made and a file that can't be
  // written.
  SetCaptureSettingsForTest({.dumpFrame = 3, .dumpEvery = 2});
  const std::filesystem::path locked = folder_ / "locked";
  std::filesystem::create_directories(locked);
  SetCaptureFolderForTest(locked.string());
  const size_t mark = LogMark();
  {
    // The inner scope ends the read-only state before TearDown has to delete the folder.
    movratest::ReadOnlyFolder readOnly(locked);
    RunFrames(3);  // out/frames/00002.png, then frame.png
  }
  const std::vector<std::string> failures = LinesSince(mark, "renderer: can't");
  ASSERT_EQ(failures.size(), 2u);
  // Searching from position 0 and expecting 0 compares the beginning alone; the reason after the
  // bracket is left open.
  EXPECT_EQ(failures[0].rfind("renderer: can't make the folder " + Generic(locked) +
                                  "/out/frames (", 0),
            0u)
      << failures[0];
  EXPECT_EQ(failures[1], "renderer: can't write " + Generic(locked) + "/frame.png");
  EXPECT_TRUE(LinesSince(mark, "renderer: wrote").empty());
  EXPECT_EQ(FilesBelow(locked), std::set<std::string>{});
}

}  // namespace
}  // namespace quab2gpu

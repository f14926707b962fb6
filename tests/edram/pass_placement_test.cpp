/*
 * Checks how guest pass registers turn into the width, height, scale, scissor and stored placement
 * of a pass on the host. The earlier tests feed plain values to the rule functions through case
 * tables; the later ones mostly write registers into a PlacementThread and call the functions that
 * take its DrawContext. Those also lean on state outside the context: the tall pass last seen, the
 * recorded MSAA modes and the render scale. So order counts: PassScissor must see a tall pass
 * before another pass can be a view of it, and RecordMsaaLocation must run before a mode counts as
 * foreign.
 */
#include "edram/pass_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

// The MSAA mode starts at bit 16 of the surface info, above the pitch: 0 is 1X, 1 is 2X and 2 is
// 4X.
constexpr uint32_t k4X = 2u << 16;

// A drawing thread's context over a register file of its own (guest byte order).
class PlacementThread {
 public:
  // The reset keeps tall passes and MSAA records of earlier tests out of this one. The raw pointer
  // into file_ holds because file_ is built before this body runs and is never resized; a copy of
  // the object would still point at the source's registers.
  PlacementThread() {
    ResetPlacementStateForTest();
    context.registerFile = file_.data();
  }
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }
  // Leaving out depthBase writes base 0 over the previous one; it does not keep it.
  void Pass(uint32_t surfaceInfo, uint32_t colourBase, uint32_t depthBase = 0) {
    Set(0x2000, surfaceInfo);
    Set(0x2001, colourBase);
    Set(0x2002, depthBase);
  }
  // y goes into the high half and x into the low half, so 1280 by 720 is stored as 0x02D00500.
  // Coordinates must not be negative: a negative x would also set the bits of y, and bit 31 of the
  // top-left word switches the window offset off.
  void Scissor(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Set(0x2081, (static_cast<uint32_t>(top) << 16) | static_cast<uint32_t>(left));
    Set(0x2082, (static_cast<uint32_t>(bottom) << 16) | static_cast<uint32_t>(right));
  }

  DrawContext context;

 private:
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

struct BigCase {
  const char* what;
  uint32_t surfaceInfo;
  // -1 for no foreign mode, otherwise 0, 1 or 2 for 1X, 2X or 4X.
  int32_t foreign;
  bool noBigPass;
  uint32_t width;
};

TEST(PassPlacement, BigPassWidthFromThePitchAndAForeignMode) {
  // Above a pitch of 1280 the expected width is the pitch less 20, capped at 2048: 1281 gives
  // 1261. A foreign mode rescales the pitch first, so 2600 under a foreign 4X halves to 1300 and
  // gives 1280, while a 4X pitch of 1300 under a foreign 1X doubles to 2600 and hits the cap.
  const BigCase cases[] = {
      {"pitch 1300", 1300, -1, false, 1280},
      {"pitch 1280 is a normal pass", 1280, -1, false, 0},
      {"pitch 1281", 1281, -1, false, 1261},
      {"pitch 4000 is capped", 4000, -1, false, 2048},
      {"a foreign 4X at a 1X pass of pitch 2600 counts 1300", 2600, 2, false, 1280},
      {"a foreign 1X at a 4X pass doubles", 1300 | k4X, 0, false, 2048},
      {"a foreign 2X at a 1X pass leaves the pitch", 1300, 1, false, 1280},
      {"MOVRA_NO_BIG_PASS", 4000, -1, true, 0},
  };
  for (const BigCase& c : cases)
    EXPECT_EQ(BigPassWidthOf(c.surfaceInfo, c.foreign, c.noBigPass), c.width) << c.what;
}

struct ForeignCase {
  const char* what;
  uint32_t recordedSurface;  // the pass that drew there last; 0: nothing recorded
  uint32_t recordedBase;
  uint32_t surfaceInfo;      // the pass asking
  uint32_t base;
  int32_t colour;
  int32_t depth;
};

TEST(PassPlacement, ForeignMsaaModeOfARecordedLocation) {
  // Locations match when the bases agree and the pitches agree once a 4X pitch is doubled, so 4X
  // at 640 and 1X at 1280 are one place. Colour and depth answers differ in one case: a 1X record
  // is no foreign mode for a 4X pass's colour but is reported as 0 for its depth.
  const ForeignCase cases[] = {
      {"4X recorded, 1X asks at the same location", 1300 | k4X, 0x200, 2600, 0x200, 2, 2},
      {"1X recorded, 4X asks: colour none, depth 0", 2600, 0x200, 1300 | k4X, 0x200, -1, 0},
      {"same mode", 1280, 0x100, 1280, 0x100, -1, -1},
      {"another base in the slot", 1280 | k4X, 0x100, 1280, 0x101, -1, -1},
      {"4X at half the pitch is the same location", 640 | k4X, 0x100, 1280, 0x100, 2, 2},
      {"another pitch", 1024 | k4X, 0x100, 1280, 0x100, -1, -1},
      {"nothing recorded, pitch 0 and base 0 at 4X", 0, 0, k4X, 0, -1, -1},
  };
  for (const ForeignCase& c : cases) {
    // All ones is an empty slot. The last case asks at pitch 0 and base 0 to show that an empty
    // slot is not taken for a record of location 0.
    const uint32_t entry =
        c.recordedSurface != 0 ? MsaaEntryOf(c.recordedSurface, c.recordedBase) : 0xFFFFFFFFu;
    EXPECT_EQ(ForeignModeOf(entry, c.surfaceInfo, c.base, false), c.colour) << c.what;
    EXPECT_EQ(ForeignModeOf(entry, c.surfaceInfo, c.base, true), c.depth) << c.what;
  }
}

struct ScissorCase {
  const char* what;
  uint32_t windowOffset;
  uint32_t topLeftFlags;
  uint32_t scModeControl;
  GuestRect rect;
};

TEST(PassPlacement, WindowScissorAddsTheOffsetUnlessDisabledAndTakesTheVertexOffsetOff) {
  const uint32_t offset = (50u << 16) | 100u;
  // Each half is a signed 15-bit number: 0x7FF0 - 0x8000 is -16 and 0x7FF8 - 0x8000 is -8.
  const uint32_t negative = (0x7FF8u << 16) | 0x7FF0u;  // (-16, -8)
  // Adding the offset and taking it off are separate steps, so with both flags set it is never
  // added but still subtracted, and 0,0 moves to -100,-50. Nothing is clipped to the pass here, so
  // negative corners survive.
  const ScissorCase cases[] = {
      {"offset added", offset, 0, 0, {100, 50, 740, 410}},
      {"offset disabled", offset, 1u << 31, 0, {0, 0, 640, 360}},
      {"vertex offset takes it off again", offset, 0, 1u << 16, {0, 0, 640, 360}},
      {"disabled and vertex offset", offset, 1u << 31, 1u << 16, {-100, -50, 540, 310}},
      {"negative offset", negative, 0, 0, {-16, -8, 624, 352}},
  };
  for (const ScissorCase& c : cases) {
    PassRegisters r;
    r.windowOffset = c.windowOffset;
    r.scissorTopLeft = c.topLeftFlags;
    r.scissorBottomRight = (360u << 16) | 640u;
    r.scModeControl = c.scModeControl;
    EXPECT_EQ(WindowScissorOf(r), c.rect) << c.what;
  }
}

struct TallViewCase {
  const char* what;
  uint32_t surfaceInfo;
  uint32_t colourBase;
  uint32_t depthBase;
  uint32_t depthControl;
  uint32_t switches;
  bool view;
};

TEST(PassPlacement, TallViewIsAnotherMsaaModeOfTheTallSurface) {
  // The tall pass: 1X, pitch 640, colour at 0x100, depth at 0x300.
  const TallPassState tall{640, 1440, LocationKey(640, 0x100), LocationKey(640, 0x300)};
  // A view needs a mode other than the tall pass's and a match with its colour location or, if bit
  // 1 of the depth control is set, its depth location. The 4X pitch of 320 doubles to 640, which
  // is how it meets the 1X surface.
  const TallViewCase cases[] = {
      {"the tall pass itself", 640, 0x100, 0x300, 7, 0, false},
      {"same MSAA mode, other pitch", 320, 0x100, 0x300, 7, 0, false},
      {"4X at pitch 320 over the tall colour", 320 | k4X, 0x100, 0, 0, 0, true},
      {"4X over the tall depth with depth on", 320 | k4X, 0x500, 0x300, 2, 0, true},
      {"4X over the tall depth with depth off", 320 | k4X, 0x500, 0x300, 0, 0, false},
      {"MOVRA_NO_TALL_DEPTH_VIEW", 320 | k4X, 0x500, 0x300, 2, kNoTallDepthView, false},
      {"MOVRA_NO_TALL_VIEW", 320 | k4X, 0x100, 0, 0, kNoTallView, false},
      {"elsewhere", 320 | k4X, 0x500, 0x600, 7, 0, false},
  };
  for (const TallViewCase& c : cases) {
    PassRegisters r;
    r.surfaceInfo = c.surfaceInfo;
    r.colourInfo = c.colourBase;
    r.depthInfo = c.depthBase;
    r.depthControl = c.depthControl;
    EXPECT_EQ(TallViewOf(r, tall, c.switches), c.view) << c.what;
  }
  PassRegisters r;
  r.surfaceInfo = 320 | k4X;
  r.colourInfo = 0x100;
  EXPECT_FALSE(TallViewOf(r, TallPassState{}, 0)) << "no tall pass seen yet";
}

struct ScaleCase {
  const char* what;
  uint32_t surfaceInfo;
  uint32_t big;
  int32_t tallBottom;  // of a tall pass on this surface; 0 none
  PassSizes sizes;
  float renderScale;
  uint32_t switches;
  float scale;
  float verticalHostScale;  // PassScale x output height / 720 x render scale
};

TEST(PassPlacement, PassScaleOfNormalBigAndTallPasses) {
  const PassSizes p720{1280, 720, 1024, 1024};
  const PassSizes p1080{1920, 1080, 2048, 1024};
  const PassSizes p1440{2560, 1440, 2048, 1024};
  // s scales the pass to 1024: 1024/2048 = 0.5 for a big pass, 1024/1440 = 0.711 for a tall one. E
  // is the host rows per guest row that s would give. Unless kFractionalTallScale is set, a tall
  // pass with E above 1 is rescaled to a whole number N of host rows: E is rounded up, then
  // lowered if the rows do not fit. For 800 rows, 1.28 x 2 / 1.92 = 1.333, and 1.333 x 1.5 = 2.
  // With E below 1, s stays.
  const ScaleCase cases[] = {
      {"normal pass", 1280, 0, 0, p720, 1.0f, 0, 1.0f, 1.0f},
      {"normal pass at 1080", 1280, 0, 0, p1080, 1.0f, 0, 1.0f, 1.5f},
      {"big pass of 2048", 4000, 2048, 0, p1080, 1.0f, 0, 0.5f, 0.75f},
      {"big pass of 1280", 1300, 1280, 0, p1080, 1.0f, 0, 0.8f, 1.2f},
      // s = 1024/1440; E = 1.5 s = 1.067; two host rows a guest row need 2880 rows: one.
      {"tall 1440 at 1080", 1024, 0, 1440, p1080, 1.0f, 0, 1024.0f / 1440.0f / 1.0666667f, 1.0f},
      {"tall 1440 at 720: E below 1", 1024, 0, 1440, p720, 1.0f, 0, 1024.0f / 1440.0f,
       1024.0f / 1440.0f},
      {"tall 1440 fractional", 1024, 0, 1440, p1080, 1.0f, kFractionalTallScale,
       1024.0f / 1440.0f, 1.5f * 1024.0f / 1440.0f},
      // s = 1024/800 = 1.28; E = 1.92; N = 2 fits 1600 rows and 1280 columns.
      {"tall 800 at 1080 rounds up", 640, 0, 800, p1080, 1.0f, 0, 1.28f * 2.0f / 1.92f, 2.0f},
      // s = 1024/900; E = 2.276; N = 3 needs 2700 rows: 2.
      {"tall 900 at 1440 rounds down", 1024, 0, 900, p1440, 1.0f, 0, 1.0f, 2.0f},
      // A render scale of 2/3 at 1080: E = 1.0 x 0.711 < 1.
      {"tall 1440 at render scale 2/3", 1024, 0, 1440, p1080, 2.0f / 3.0f, 0, 1024.0f / 1440.0f,
       1024.0f / 1440.0f},
  };
  for (const ScaleCase& c : cases) {
    TallPassState tall;
    if (c.tallBottom != 0) tall = {c.surfaceInfo, c.tallBottom, 0, 0};
    const uint32_t height = PassHeightOf(c.big, c.surfaceInfo, tall, false);
    const float s =
        PassScaleOf(c.surfaceInfo, c.big, height, false, tall, c.sizes, c.renderScale, c.switches);
    EXPECT_NEAR(s, c.scale, 1e-5) << c.what;
    EXPECT_NEAR(s * c.sizes.outputHeight / 720.0f * c.renderScale, c.verticalHostScale, 1e-5)
        << c.what;
  }
}

TEST(PassPlacement, GuestToHostPixels) {
  const PassSizes p1080{1920, 1080, 2048, 1024};
  EXPECT_EQ(GuestToHostX(1280, 1.0f, 1280, p1080, 1.0f), 1920);
  EXPECT_EQ(GuestToHostX(1024, 1.0f, 1024, p1080, 1.0f), 1536);
  EXPECT_EQ(GuestToHostX(1280, 1.0f, 1280, p1080, 2.0f / 3.0f), 1280);
  EXPECT_EQ(GuestToHostY(720, 1.0f, p1080, 1.0f), 1080);
  EXPECT_EQ(GuestToHostY(720, 1.0f, p1080, 2.0f / 3.0f), 720);
  // This is the scale of the tall 1440 case: 0.6667 x 1.5 = 1, so guest and host rows are equal in
  // number.
  EXPECT_EQ(GuestToHostY(1440, 1024.0f / 1440.0f / 1.0666667f, p1080, 1.0f), 1440);
}

TEST(PassPlacement, AScissorBelowRow720OnANarrowSurfaceMakesATallPass) {
  struct Case {
    const char* what;
    uint32_t pitch;
    int32_t bottom;
    uint32_t height;
  };
  const Case cases[] = {
      {"bottom 1440, pitch 1024", 1024, 1440, 1440},
      {"bottom 2049", 1024, 2049, 720},
      {"pitch 1280", 1280, 1440, 720},
      {"bottom 720", 1024, 720, 720},
  };
  for (const Case& c : cases) {
    PlacementThread thread;
    thread.Pass(c.pitch, 0x100);
    thread.Scissor(0, 0, static_cast<int32_t>(c.pitch), c.bottom);
    GuestRect s;
    // PassScissor goes first because it notes the tall pass whose height PassHeight then reports.
    // Its rectangle is already clipped to that height and to 1280 columns, so a bottom of 2049
    // comes back as 720.
    PassScissor(thread.context, s);
    EXPECT_EQ(PassHeight(thread.context), c.height) << c.what;
    EXPECT_EQ(s, (GuestRect{0, 0, static_cast<int32_t>(std::min(c.pitch, 1280u)),
                            std::min(c.bottom, static_cast<int32_t>(c.height))}))
        << c.what;
  }
}

TEST(PassPlacement, ATallPassIsLoggedOnceAndSizesItsViews) {
  PlacementThread thread;
  thread.Pass(1000, 0x100, 0x300);
  thread.Scissor(0, 0, 1000, 1440);
  const std::string line =
      "tall pass: scissor y 0..1440 x 0..1000 window offset 0,0 vertexOffset 0 surface 000003E8";
  // The log may already hold this line, so the test compares counts before and after and does not
  // expect exactly one.
  auto logged = [&line] {
    const std::vector<std::string> lines =
        movratest::MessagesWithPrefix(RecentLogLines(2000), "tall pass:");
    return std::count(lines.begin(), lines.end(), line);
  };
  const auto before = logged();
  GuestRect s;
  PassScissor(thread.context, s);
  PassScissor(thread.context, s);
  EXPECT_EQ(logged(), before + 1);

  // A 4X view of the same colour location (pitch 500 doubled) takes the tall height; a 4X
  // pass elsewhere does not.
  thread.Pass(500 | k4X, 0x100);
  // A scissor ending at row 700 makes no tall pass of its own, so the 1440 below can only come
  // from the remembered one.
  thread.Scissor(0, 0, 500, 700);
  EXPECT_TRUE(TallView(thread.context));
  EXPECT_EQ(PassHeight(thread.context), 1440u);
  thread.Pass(500 | k4X, 0x700);
  EXPECT_FALSE(TallView(thread.context));
  EXPECT_EQ(PassHeight(thread.context), 720u);
}

TEST(PassPlacement, RecordedMsaaModesResizeABigPassThroughTheCache) {
  PlacementThread thread;
  thread.Pass(2600, 0x200);
  EXPECT_EQ(BigPassWidth(thread.context), 2048u);
  EXPECT_EQ(ForeignMsaaMode(thread.context), -1);

  // A 4X pass of pitch 1300 draws at the same EDRAM location.
  const uint32_t generation = MsaaTableGeneration();
  thread.Pass(1300 | k4X, 0x200, 0x400);
  // With z on, the depth location at 0x400 is recorded too, which the depth query below relies on.
  thread.Set(0x2200, 0x6);  // z on
  RecordMsaaLocation(thread.context);
  RecordMsaaLocation(thread.context);
  EXPECT_EQ(MsaaTableGeneration(), generation + 1) << "counted once, when the entry changed";
  EXPECT_EQ(MsaaColourEntry(MsaaSlotOf(1300 | k4X, 0x200)), MsaaEntryOf(1300 | k4X, 0x200));

  thread.Pass(2600, 0x200, 0x400);
  EXPECT_EQ(ForeignMsaaMode(thread.context), 2);
  EXPECT_EQ(ForeignDepthMsaaMode(thread.context), 2);
  EXPECT_EQ(BigPassWidth(thread.context), 1280u) << "the cached 2048 gave way";
  {
    // The cached width has to follow the switch both ways: 2600 - 20 is capped at 2048 while it is
    // on, and 2600 / 2 - 20 = 1280 returns when the scope ends.
    movratest::LiveSwitchOn off("MOVRA_NO_FOREIGN_MSAA");
    EXPECT_EQ(ForeignMsaaMode(thread.context), -1);
    EXPECT_EQ(BigPassWidth(thread.context), 2048u);
  }
  EXPECT_EQ(BigPassWidth(thread.context), 1280u);
}

TEST(PassPlacement, PlacePassKeepsTheLastPlacementForAWholePassScissor) {
  PlacementThread thread;
  thread.Pass(1280, 0);
  thread.Set(0x2208, 4);  // colour and depth
  thread.Set(0x2205, 1u << 16);
  // The offset of 20,40 moves the scissor to 20,40..1300,760, and the vertex offset brings it back
  // to 0,0..1280,720.
  thread.Set(0x2080, (40u << 16) | 20u);
  thread.Scissor(0, 0, 1280, 720);  // the whole pass once the vertex offset is taken off
  const PassPlacement start = thread.context.placement;
  PlacePass(thread.context, false, nullptr);
  EXPECT_EQ(thread.context.placement.passScissor, start.passScissor);
  EXPECT_EQ(thread.context.placement.surfaceInfo, start.surfaceInfo);

  const GuestRect recorded{0, 0, 640, 360};
  PlacePass(thread.context, false, &recorded);
  EXPECT_EQ(thread.context.placement.passScissor, recorded);
  EXPECT_EQ(thread.context.placement.negWindowOffsetX, -20);
  EXPECT_EQ(thread.context.placement.negWindowOffsetY, -40);
  EXPECT_EQ(thread.context.placement.surfaceInfo, 1280u);
  // An override left active would replace the scissor of later passes, so PlacePass must not leave
  // one behind.
  EXPECT_FALSE(thread.context.placementOverride.active);
  EXPECT_FALSE(thread.context.placementOverride.merged);

  // Merged, the whole pass is stored too; the offsets are 0 without the vertex offset.
  thread.Set(0x2205, 0);
  const GuestRect whole{0, 0, 1280, 720};
  PlacePass(thread.context, true, &whole);
  EXPECT_EQ(thread.context.placement.passScissor, whole);
  EXPECT_EQ(thread.context.placement.negWindowOffsetX, 0);

  // Another EDRAM mode places nothing.
  thread.Set(0x2208, 0);
  // The rectangle differs from the stored one, so an unwanted store would show.
  PlacePass(thread.context, false, &recorded);
  EXPECT_EQ(thread.context.placement.passScissor, whole);

  const PassPlacement saved = SavePlacement(thread.context);
  thread.context.placement = PassPlacement{};
  RestorePlacement(thread.context, saved);
  EXPECT_EQ(thread.context.placement.passScissor, whole);
}

TEST(PassPlacement, AnOverrideReplacesTheScissorAndItsMergedFlag) {
  PlacementThread thread;
  thread.Pass(1280, 0);
  thread.Scissor(0, 0, 640, 360);
  const GuestRect recorded{0, 0, 1280, 720};
  // The recorded rectangle is larger than the scissor in the registers, which shows that it
  // replaces the scissor and is not intersected with it.
  SetPlacementOverride(thread.context, true, true, &recorded);
  GuestRect s;
  PassScissor(thread.context, s);
  EXPECT_EQ(s, recorded);
  EXPECT_TRUE(thread.context.placementMerged);
  SetPlacementOverride(thread.context, false, false, nullptr);
  PassScissor(thread.context, s);
  EXPECT_EQ(s, (GuestRect{0, 0, 640, 360}));
  EXPECT_FALSE(thread.context.placementMerged);
}

TEST(PassPlacement, ScaleGuestRectAndTheHostScaleFollowTheRenderScale) {
  PlacementThread thread;
  thread.Pass(1280, 0);
  const PassSizes p1080{1920, 1080, 2048, 1024};
  GuestRect host;
  ScaleGuestRect(thread.context, p1080, host, GuestRect{0, 360, 1280, 720});
  EXPECT_EQ(host, (GuestRect{0, 540, 1920, 1080}));
  EXPECT_FLOAT_EQ(PassHostScale(thread.context, p1080), 1.5f);
  // 1.5 x 2/3 = 1, so host and guest rectangles become equal.
  SetRenderScaleFactor(2.0f / 3.0f);
  ScaleGuestRect(thread.context, p1080, host, GuestRect{0, 360, 1280, 720});
  EXPECT_EQ(host, (GuestRect{0, 360, 1280, 720}));
  EXPECT_FLOAT_EQ(PassHostScale(thread.context, p1080), 1.0f);
  // The factor is not part of the context and would carry over into later tests. The checks above
  // are EXPECTs, which do not return early, so this line is reached even when one fails.
  SetRenderScaleFactor(1.0f);
}

}  // namespace
}  // namespace quab2gpu

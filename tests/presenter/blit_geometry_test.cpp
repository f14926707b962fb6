// Placement and clipping of the output image (and its inset) in a back buffer.
#include "presenter/blit_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using quab2gpu::BlitPlan;
using quab2gpu::PlanBlit;

// The first four numbers go to PlanBlit in this order; the rest are compared with the plan's own
// fields, so a row reads as input, then expected result.
struct ImageCase {
  const char* name;
  uint32_t iw, ih, bw, bh;
  bool clear, whole;
  uint32_t x, y, w, h;
};

// The offset on an axis is half the spare space, rounded down: 720p on 1080p gives (1920 - 1280) /
// 2 = 320 and (1080 - 720) / 2 = 180. One spare row halves to 0, so the image stays at the top and
// no clear is expected, though it is not a whole copy either.
const ImageCase kImageCases[] = {
    {"same size: whole copy, no clear", 1920, 1080, 1920, 1080, false, true, 0, 0, 1920, 1080},
    {"720p on 1080p: cleared, centred", 1280, 720, 1920, 1080, true, false, 320, 180, 1280, 720},
    {"one row short: top, no clear", 1920, 1079, 1920, 1080, false, false, 0, 0, 1920, 1079},
    {"two rows short: cleared, one down", 1920, 1078, 1920, 1080, true, false, 0, 1, 1920, 1078},
    {"one column narrower: left, no clear", 1919, 1080, 1920, 1080, false, false, 0, 0, 1919, 1080},
    {"two columns narrower: cleared, one right", 1918, 1080, 1920, 1080, true, false, 1, 0, 1918,
     1080},
    {"larger: cut from top-left, no clear", 2560, 1440, 1920, 1080, false, false, 0, 0, 1920,
     1080},
    {"wider only: cut width, centred rows", 2560, 720, 1920, 1080, true, false, 0, 180, 1920,
     720},
    {"taller only: cut height, centred columns", 1280, 1440, 1920, 1080, true, false, 320, 0,
     1280, 1080},
    {"odd spare rows round down", 100, 97, 100, 100, true, false, 0, 1, 100, 97},
};

TEST(BlitGeometry, PlacesAndClipsTheImage) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.name);
    BlitPlan plan = PlanBlit(c.iw, c.ih, c.bw, c.bh);
    EXPECT_EQ(plan.clear, c.clear);
    EXPECT_EQ(plan.wholeCopy, c.whole);
    EXPECT_EQ(plan.x, c.x);
    EXPECT_EQ(plan.y, c.y);
    EXPECT_EQ(plan.width, c.w);
    EXPECT_EQ(plan.height, c.h);
    // The call above passes no inset arguments, so the defaults must leave the inset off.
    EXPECT_FALSE(plan.inset);
    // Whatever is copied stays inside the back buffer.
    EXPECT_LE(plan.x + plan.width, c.bw);
    EXPECT_LE(plan.y + plan.height, c.bh);
  }
}

struct InsetCase {
  const char* name;
  uint32_t iw, ih, bw, bh, sw, sh;
  bool inset;
  uint32_t x, y, w, h;
};

// The inset starts 24 pixels in from the image's corner, not the back buffer's: 320 + 24 = 344 and
// 180 + 24 = 204. What passes the edge is cut, as in 100 - 24 = 76. A 20 pixel back buffer ends
// before 24, so no inset is left.
const InsetCase kInsetCases[] = {
    {"fits, whole image", 1920, 1080, 1920, 1080, 320, 180, true, 24, 24, 320, 180},
    {"fits, offset by the bars", 1280, 720, 1920, 1080, 320, 180, true, 344, 204, 320, 180},
    {"cut at the right edge", 100, 100, 100, 100, 90, 10, true, 24, 24, 76, 10},
    {"cut at the bottom edge", 100, 100, 100, 100, 10, 90, true, 24, 24, 10, 76},
    {"position outside the back buffer", 20, 20, 20, 20, 8, 8, false, 0, 0, 0, 0},
    {"empty inset", 100, 100, 100, 100, 0, 0, false, 0, 0, 0, 0},
};

TEST(BlitGeometry, LimitsTheInsetToTheBackBuffer) {
  for (const InsetCase& c : kInsetCases) {
    SCOPED_TRACE(c.name);
    BlitPlan plan = PlanBlit(c.iw, c.ih, c.bw, c.bh, true, c.sw, c.sh);
    EXPECT_EQ(plan.inset, c.inset);
    // Without an inset the rectangle has no meaning, so the zeros in the table are not checked.
    if (!c.inset) continue;
    EXPECT_EQ(plan.insetX, c.x);
    EXPECT_EQ(plan.insetY, c.y);
    EXPECT_EQ(plan.insetWidth, c.w);
    EXPECT_EQ(plan.insetHeight, c.h);
  }
}

}  // namespace

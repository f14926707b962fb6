/*
 * Tables of cases pin down the integer arithmetic that places a picture in a client area and a
 * window in a work area. The functions under test take plain numbers, so no window or screen is
 * needed. The first test checks the rectangle from BarsPlacement, the second whether NeedsBars
 * asks for bars at all, and the third how ClampToWorkArea moves a window along one axis. The loops
 * run on after a failed check and print the case it belongs to.
 */
#include "presenter/window_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using quab2gpu::BarsPlacement;
using quab2gpu::ClampToWorkArea;
using quab2gpu::NeedsBars;
using quab2gpu::PictureRect;

// The tables fill this by position, so the field order matters: client, output, mode, then the
// rectangle as x, y, width and height.
struct PlacementCase {
  const char* name;
  int32_t clientWidth, clientHeight;
  uint32_t outputWidth, outputHeight;
  bool fullscreen;
  PictureRect expected;
};

TEST(WindowGeometry, BarsKeepTheOutputAspectCentredInFullScreen) {
  // One side fills the client, the other is scaled and its margin halved, both rounding down: 1001
  // x 900 / 1600 gives 563, and (1000 - 563) / 2 gives 218. With 4000000000 the products need 64
  // bits and the width must still come out as 2666.
  const PlacementCase cases[] = {
      {"16:9 output on a 16:10 screen: bars above and below", 1920, 1200, 1280, 720, true,
       {0, 60, 1920, 1080}},
      {"4:3 output on a 16:9 screen: bars left and right", 1920, 1080, 1280, 960, true,
       {240, 0, 1440, 1080}},
      {"16:9 output on an ultrawide screen", 3440, 1440, 1920, 1080, true, {440, 0, 2560, 1440}},
      {"same aspect: the whole client", 1920, 1080, 1280, 720, true, {0, 0, 1920, 1080}},
      {"width rounds down, odd margin rounds down", 1001, 1000, 1600, 900, true,
       {0, 218, 1001, 563}},
      {"height rounds down", 1000, 1001, 900, 1600, true, {218, 0, 563, 1001}},
      {"products past 32 bits", 4000, 2000, 4000000000u, 3000000000u, true,
       {667, 0, 2666, 2000}},
      {"products past 32 bits, pillarbox", 4000, 2000, 3000000000u, 3000000000u, true,
       {1000, 0, 2000, 2000}},
      {"windowed: the whole client whatever the output", 1920, 1200, 1280, 720, false,
       {0, 0, 1920, 1200}},
      {"no output width: the whole client", 1920, 1200, 0, 720, true, {0, 0, 1920, 1200}},
      {"no output height: the whole client", 1920, 1200, 1280, 0, true, {0, 0, 1920, 1200}},
      {"minimised (empty client)", 0, 0, 1280, 720, true, {0, 0, 0, 0}},
  };
  for (const PlacementCase& c : cases) {
    PictureRect r = BarsPlacement(c.clientWidth, c.clientHeight, c.outputWidth, c.outputHeight,
                                  c.fullscreen);
    EXPECT_EQ(r.x, c.expected.x) << c.name;
    EXPECT_EQ(r.y, c.expected.y) << c.name;
    EXPECT_EQ(r.width, c.expected.width) << c.name;
    EXPECT_EQ(r.height, c.expected.height) << c.name;
  }
}

TEST(WindowGeometry, BarsAreNeededOnlyWhenTheAspectsDiffer) {
  struct Case {
    int32_t clientWidth, clientHeight;
    uint32_t outputWidth, outputHeight;
    bool needed;
  };
  // Aspects are compared exactly: 1366 x 720 is 983520 but 768 x 1280 is 983040, so bars are
  // needed. The last two rows differ by a single client line, with products far past 32 bits.
  const Case cases[] = {
      {1920, 1200, 1280, 720, true},
      {1920, 1080, 1280, 720, false},
      {1280, 720, 1920, 1080, false},
      {1366, 768, 1280, 720, true},  // "16:9" laptops are 683:384
      {1920, 1080, 1280, 960, true},
      {3840, 2160, 1920, 1080, false},
      {65535, 65535, 4000000000u, 4000000000u, false},
      {65535, 65534, 4000000000u, 4000000000u, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NeedsBars(c.clientWidth, c.clientHeight, c.outputWidth, c.outputHeight), c.needed)
        << c.clientWidth << "x" << c.clientHeight << " for " << c.outputWidth << "x"
        << c.outputHeight;
}

TEST(WindowGeometry, ResizedWindowStaysInsideTheWorkArea) {
  struct Case {
    const char* name;
    int32_t position, size, workStart, workEnd, expected;
  };
  // A far edge that sticks out gives end minus size, 1920 - 800 = 1120. The start has the last
  // word: a size of 2500 would give -580, so the result is 0.
  const Case cases[] = {
      {"fits where it is", 100, 800, 0, 1920, 100},
      {"far edge past the end: pulled back", 1500, 800, 0, 1920, 1120},
      {"exactly touching the end stays", 1120, 800, 0, 1920, 1120},
      {"before the start: moved to it", -50, 800, 0, 1920, 0},
      {"larger than the work area: at its start", 100, 2500, 0, 1920, 0},
      {"work area below a taskbar", 0, 600, 40, 1200, 40},
      {"second monitor to the right", 3800, 800, 1920, 3840, 3040},
      {"monitor left of the primary", -100, 800, -1920, 0, -800},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClampToWorkArea(c.position, c.size, c.workStart, c.workEnd), c.expected) << c.name;
}

}  // namespace

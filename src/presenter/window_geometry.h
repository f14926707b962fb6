// Arithmetic of the presenter's window geometry: where the picture sits inside a window and
// where a resized window may stand. Free of Windows headers, so it also builds natively.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct PictureRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The black-bar window's rectangle inside a client area of clientWidth × clientHeight: the
// whole client area, or in full screen with a known output size the largest centred rectangle
// of the output's aspect (rounded down).
PictureRect BarsPlacement(int32_t clientWidth, int32_t clientHeight, uint32_t outputWidth,
                          uint32_t outputHeight, bool fullscreen);

// True when a client area's aspect differs from the output's, so a full-screen window needs the
// black-bar child to keep the picture undistorted.
bool NeedsBars(int32_t clientWidth, int32_t clientHeight, uint32_t outputWidth,
               uint32_t outputHeight);

// One coordinate of a window of `size` kept inside the work area [workStart, workEnd): pulled
// back so its far edge fits, but never before workStart, so a window larger than the work area
// keeps its title bar reachable.
int32_t ClampToWorkArea(int32_t position, int32_t size, int32_t workStart, int32_t workEnd);

}  // namespace quab2gpu

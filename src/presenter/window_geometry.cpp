/*
 * Works out the picture's place in a window and a window's place on a monitor, in pure integer
 * arithmetic.
 */
#include "presenter/window_geometry.h"

#include <algorithm>

namespace quab2gpu {

PictureRect BarsPlacement(int32_t clientWidth, int32_t clientHeight, uint32_t outputWidth,
                          uint32_t outputHeight, bool fullscreen) {
  int64_t cw = clientWidth, ch = clientHeight;
  int64_t pw = cw, ph = ch;
  if (fullscreen && outputWidth != 0 && outputHeight != 0) {
    // 64-bit products: a 4K output times a 4K client already passes 2^31.
    int64_t w = outputWidth, h = outputHeight;
    // Compares aspects without dividing. Output 1280 × 720 in a 1920 × 1200 client: 1536000 is not
    // below 1382400, so the height becomes 1080 and y 60.
    if (w * ch < h * cw)
      pw = w * ch / h;
    else
      ph = h * cw / w;
  }
  PictureRect rect;
  rect.x = static_cast<int32_t>((cw - pw) / 2);
  rect.y = static_cast<int32_t>((ch - ph) / 2);
  rect.width = static_cast<int32_t>(pw);
  rect.height = static_cast<int32_t>(ph);
  return rect;
}

bool NeedsBars(int32_t clientWidth, int32_t clientHeight, uint32_t outputWidth,
               uint32_t outputHeight) {
  // Cross products compare the aspects exactly, without rounding.
  return int64_t{outputHeight} * clientWidth != int64_t{outputWidth} * clientHeight;
}

int32_t ClampToWorkArea(int32_t position, int32_t size, int32_t workStart, int32_t workEnd) {
  return std::max(workStart, std::min(position, workEnd - size));
}

}  // namespace quab2gpu

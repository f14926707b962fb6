#include "presenter/blit_geometry.h"

#include <algorithm>

namespace quab2gpu {

BlitPlan PlanBlit(uint32_t imageWidth, uint32_t imageHeight, uint32_t backWidth,
                  uint32_t backHeight, bool hasInset, uint32_t insetWidth, uint32_t insetHeight) {
  BlitPlan plan;
  plan.x = backWidth >= imageWidth ? (backWidth - imageWidth) / 2 : 0;
  uint32_t spareRows = backHeight >= imageHeight ? backHeight - imageHeight : 0;
  plan.y = spareRows / 2;
  // A single spare row stays unclear: centring cannot move the image by half a row, and a
  // clear every frame for one row is not worth its cost.
  plan.clear = plan.x != 0 || spareRows > 1;
  plan.wholeCopy = !plan.clear && imageWidth == backWidth && imageHeight == backHeight;
  plan.width = std::min(imageWidth, backWidth);
  plan.height = std::min(imageHeight, backHeight);
  if (hasInset && insetWidth != 0 && insetHeight != 0) {
    uint32_t ix = plan.x + kInsetMargin;
    uint32_t iy = plan.y + kInsetMargin;
    if (ix < backWidth && iy < backHeight) {
      plan.inset = true;
      plan.insetX = ix;
      plan.insetY = iy;
      plan.insetWidth = std::min(insetWidth, backWidth - ix);
      plan.insetHeight = std::min(insetHeight, backHeight - iy);
    }
  }
  return plan;
}

}  // namespace quab2gpu

// Arithmetic of the copy of the output image into a back buffer: where it lands, whether the
// back buffer needs a black clear first, and how much of the image and the inset fit. Free of
// Windows headers, so it also builds natively.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct BlitPlan {
  bool clear = false;      // the image leaves part of the back buffer uncovered: clear to black
  bool wholeCopy = false;  // same size: one whole-resource copy, no region
  uint32_t x = 0;          // the image's top-left corner in the back buffer
  uint32_t y = 0;
  uint32_t width = 0;      // the part of the image copied, from its top-left corner
  uint32_t height = 0;
  bool inset = false;      // an inset is copied
  uint32_t insetX = 0;
  uint32_t insetY = 0;
  uint32_t insetWidth = 0;  // the part of the inset that fits inside the back buffer
  uint32_t insetHeight = 0;
};

// Offset of the inset from the image's top-left corner, in both directions.
constexpr uint32_t kInsetMargin = 24;

// Any thread. The plan for an image of imageWidth × imageHeight on a back buffer of
// backWidth × backHeight, with an inset of insetWidth × insetHeight when hasInset.
BlitPlan PlanBlit(uint32_t imageWidth, uint32_t imageHeight, uint32_t backWidth,
                  uint32_t backHeight, bool hasInset = false, uint32_t insetWidth = 0,
                  uint32_t insetHeight = 0);

}  // namespace quab2gpu

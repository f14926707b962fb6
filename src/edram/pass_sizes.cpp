#include <algorithm>
#include <cstdlib>

#include "edram/pass_placement.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

// MOVRA_SURFACE_ROWS by atoi, read once: unset 1024, below 721 720, above 2047 2048 (compared as
// unsigned, so a negative value gives 2048). The surfaces' rows rule.
uint32_t RowsSetting() {
  static const uint32_t rows = [] {
    const char* text = std::getenv("MOVRA_SURFACE_ROWS");
    if (text == nullptr) return 1024u;
    const uint32_t value = static_cast<uint32_t>(std::atoi(text));
    if (value < 721) return 720u;
    if (value > 2047) return 2048u;
    return value;
  }();
  return rows;
}

}  // namespace

PassSizes CurrentPassSizes() {
  PassSizes sizes;
  sizes.outputWidth = OutputWidth();
  sizes.outputHeight = OutputHeight();
  sizes.rowsSetting = RowsSetting();
  sizes.surfaceRows = SurfaceRowsFor(sizes.rowsSetting, sizes.outputHeight);
  return sizes;
}

}  // namespace quab2gpu

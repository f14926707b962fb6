/*
 * Gathers the output and surface sizes that placement works with, afresh at each call.
 */
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/surface_keys.h"
#include "renderer/renderer.h"

namespace quab2gpu {

PassSizes CurrentPassSizes() {
  PassSizes sizes;
  sizes.outputWidth = OutputWidth();
  sizes.outputHeight = OutputHeight();
  // Set before surfaceRows, which is worked out from it.
  sizes.rowsSetting = SurfaceRowsSetting();
  sizes.surfaceRows = HostSurfaceHeight(sizes.rowsSetting, sizes.outputHeight);
  return sizes;
}

}  // namespace quab2gpu

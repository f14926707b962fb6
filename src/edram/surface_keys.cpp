/*
 * Turns register values and the output size into the numbers by which a host EDRAM surface is
 * found and created. The functions keep no state, so a result depends on the arguments alone.
 */
#include "edram/surface_keys.h"

#include <algorithm>
#include <cstdlib>

namespace quab2gpu {

uint32_t ColourSurfaceKey(uint32_t surfaceInfo, uint32_t colorInfo, bool byPitch, bool byBase) {
  const uint32_t base = EdramBase(colorInfo);
  if (byBase) return base;
  // Pitch 640 at 4X and base 0 gives 1280 << 12 = 0x500000, the key that pitch 1280 gives without
  // 4X, so both find one host surface.
  const uint32_t shift = SurfaceMsaaField(surfaceInfo) == 2 && !byPitch ? 1 : 0;
  return ((SurfacePitch(surfaceInfo) << shift) << 12) | base;
}

uint32_t DepthSurfaceKey(uint32_t depthInfo) { return EdramBase(depthInfo); }

uint32_t SurfaceRowsFromText(const char* text) {
  if (text == nullptr) return 1024;
  const uint32_t rows = static_cast<uint32_t>(std::atoi(text));
  if (rows < 721) return 720;
  if (rows > 2047) return 2048;
  return rows;
}

namespace {
// Rounds up and never gives 0: 720 gives 1, 1080 gives 2, 2160 gives 3.
uint32_t OutputSteps(uint32_t outputHeight) {
  return std::max<uint32_t>(1, (outputHeight + 719) / 720);
}
}  // namespace

uint32_t HostSurfaceWidth(uint32_t outputWidth, uint32_t outputHeight) {
  return std::max(outputWidth, 1280 * OutputSteps(outputHeight));
}

uint32_t HostSurfaceHeight(uint32_t rows, uint32_t outputHeight) {
  // Multiplied in 64 bits so that the product cannot wrap.
  const uint64_t scaled = (uint64_t{rows} * outputHeight + 719) / 720;
  return static_cast<uint32_t>(std::max<uint64_t>(uint64_t{rows} * OutputSteps(outputHeight), scaled));
}

HostSurfaceFormat HostSurfaceFormatFor(uint8_t kind, uint32_t samples) {
  if (samples < 1) samples = 1;
  if (kind == kColourSurface) {
    // R16G16B16A16_FLOAT, ALLOW_RENDER_TARGET, RENDER_TARGET.
    return {10, 0x1, 0x4, 10, {0.0f, 0.0f, 0.0f, 0.0f}, 0.0f, samples, 0, 0};
  }
  // R32G8X24_TYPELESS, ALLOW_DEPTH_STENCIL, DEPTH_WRITE, cleared as D32_FLOAT_S8X24_UINT; the
  // view's dimension TEXTURE2D (3) or TEXTURE2DMS (5).
  return {19, 0x2, 0x10, 20, {0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, samples, 20, samples > 1 ? 5u : 3u};
}

}  // namespace quab2gpu

#include "common/config.h"

#include <algorithm>
#include <bit>

namespace quab2gpu {

Config& GetConfig() {
  static Config config;
  return config;
}

void Config::OutputSize(uint32_t* width, uint32_t* height) const {
  uint64_t w = outputWidth;
  uint64_t h = outputHeight;
  if (w == 0 || h == 0) {
    *width = outputWidth;
    *height = outputHeight;
    return;
  }
  uint64_t rw = w, rh = h;
  if (aspectWidth != 0 && aspectHeight != 0) {
    rw = aspectWidth;
    rh = aspectHeight;
  }
  // Narrower than 16:9 (or degenerate): the picture is the 16:9 band.
  if (rw * 9 < rh * 16) {
    rw = 16;
    rh = 9;
  }
  if (w * rh <= h * rw)
    h = (w * rh / rw) & ~uint64_t{1};
  else
    w = (h * rw / rh) & ~uint64_t{1};
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
}

float RenderScale(const Config& config) {
  // Native, quality, balanced, performance, ultra performance, as exact float bit patterns.
  static constexpr uint32_t kScales[] = {0x3F800000, 0x3F2AAAAB, 0x3F169696, 0x3F000000,
                                         0x3EAAAAAB};
  if (config.upscaler == kUpscalerOff) return 1.0f;
  return std::bit_cast<float>(kScales[std::min<uint32_t>(config.upscalerQuality, 4)]);
}

uint32_t FitHeightToClient(int clientWidth, int clientHeight, uint32_t width, uint32_t height) {
  if (clientWidth <= 0 || clientHeight <= 0 || width == 0 || height == 0) return height;
  if (int64_t{clientWidth} * 9 >= int64_t{clientHeight} * 16) return height;
  uint64_t fitted = (uint64_t{static_cast<uint32_t>(clientHeight)} * width /
                     static_cast<uint32_t>(clientWidth)) & ~uint64_t{1};
  return fitted > height ? static_cast<uint32_t>(fitted) : height;
}

}  // namespace quab2gpu

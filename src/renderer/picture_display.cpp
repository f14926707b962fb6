#include "renderer/picture_display.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quab2gpu {
namespace {

std::atomic<uint64_t> gLoadingPictureSize{uint64_t{1280} << 32 | 720};

}  // namespace

void SetLoadingPictureSize(uint32_t width, uint32_t height) {
  gLoadingPictureSize.store(uint64_t{width} << 32 | height, std::memory_order_release);
}

void LoadingPictureSize(uint32_t* width, uint32_t* height) {
  uint64_t size = gLoadingPictureSize.load(std::memory_order_acquire);
  *width = static_cast<uint32_t>(size >> 32);
  *height = static_cast<uint32_t>(size);
}

void FitPicture(const uint32_t* picture, uint32_t width, uint32_t height, uint8_t* out,
                uint32_t outWidth, uint32_t outHeight, uint64_t rowPitch) {
  if (width == 0 || height == 0 || outWidth == 0 || outHeight == 0) return;
  // A picture far wider than tall on a flat output still covers one column.
  const uint64_t fitted = std::max<uint64_t>(
      1, std::min<uint64_t>(uint64_t{width} * outHeight / height, outWidth));
  const uint64_t margin = (outWidth - fitted) / 2;
  for (uint32_t y = 0; y < outHeight; ++y) {
    const uint32_t* source = picture + uint64_t{height} * y / outHeight * width;
    uint32_t* row = reinterpret_cast<uint32_t*>(out + rowPitch * y);
    for (uint32_t x = 0; x < outWidth; ++x) {
      const uint64_t k = x < margin ? 0 : std::min<uint64_t>(x - margin, fitted - 1);
      row[x] = source[k * width / fitted];
    }
  }
}

}  // namespace quab2gpu

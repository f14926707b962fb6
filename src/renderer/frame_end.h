// The renderer's frame end and the record it hands a host that presents on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// What Host::presentImage receives: the image to show, the state it is in, and an optional
// overlay. 72 bytes, little-endian, zero where unused.
struct PresentedImage {
  uint32_t kind;  // 0 a frame, 2 a picture shown outside the frame flow
  uint32_t reserved0;
  uint64_t frame;  // renderer frame counter
  ID3D12Resource* image;
  uint32_t width;
  uint32_t height;
  uint32_t imageState;  // D3D12_RESOURCE_STATES
  uint32_t padding;
  ID3D12Resource* overlay;
  int32_t overlayWidth;
  int32_t overlayHeight;
  int32_t overlayX;
  int32_t overlayY;
  uint32_t overlayState;
  uint32_t reserved1;
};
static_assert(sizeof(PresentedImage) == 72);
static_assert(offsetof(PresentedImage, image) == 16);
static_assert(offsetof(PresentedImage, imageState) == 32);
static_assert(offsetof(PresentedImage, overlay) == 40);
static_assert(offsetof(PresentedImage, overlayState) == 64);

}  // namespace quab2gpu

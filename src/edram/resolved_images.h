// The resolved-image map: the GPU copy of each resolve destination, keyed by its guest address.
#pragma once

#include <cstdint>

struct ID3D12Resource;

namespace quab2gpu {

struct ResolvedImage {
  ID3D12Resource* resource = nullptr;  // may be null
  uint32_t width = 0;                  // guest width and rows (1280 x 720 for a full-screen front)
  uint32_t rows = 0;
  uint32_t format = 0;                 // DXGI format: 28, 10 or 41
  uint32_t copyFormat = 0;             // guest copy-destination format of the last resolve
};

// Any thread. The image at (address & 0x1FFFFFFF), or null; nothing is resolved yet.
const ResolvedImage* FindResolvedImage(uint32_t address);

}  // namespace quab2gpu

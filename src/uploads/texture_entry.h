// The host texture kept for one guest texture: the 2D textures by their texture key, the cube
// textures, and the mip chains assembled from resolved images. Read and written under
// TextureLock (uploads/texture_lock.h).
#pragma once

#include <wrl/client.h>

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct TextureEntry {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource{};  // the host texture
  uint64_t contentKey = 0;         // content key of the guest data the texture holds
  uint64_t checkedFrame = ~0ull;   // frame of the last change check
  uint32_t unchangedChecks = 0;    // checks in a row that found the data unchanged
  uint32_t changeCount = 0;        // uploads after the first one
  uint8_t fromResolves = 0;        // cube entries: made from resolved faces
  uint64_t resolvedFrame = 0;      // cube entries: frame of the faces' last resolve
  uint32_t width = 0;              // size of `resource`
  uint32_t height = 0;
  uint32_t dxgiFormat = 28;        // DXGI format of `resource`
  uint8_t native = 0;              // guest blocks in a GPU-native format (swizzle not applied)
  int32_t buttonSheet = -1;        // button sheet found at the last upload
};

}  // namespace quab2gpu

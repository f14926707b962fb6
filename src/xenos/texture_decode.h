// The CPU texture decoder: a texture's base level as RGBA8 texels. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

// Any thread. Decodes level 0 of the two-dimensional texture `fetch` describes, from guest
// memory, into width × height texels of 4 bytes (red, green, blue, alpha), rows top to bottom.
// False when the texture cannot be decoded; `out` is unspecified then.
bool DecodeTexture(const TextureFetch& fetch, std::vector<uint8_t>& out);

}  // namespace quab2gpu

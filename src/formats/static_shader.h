// One shader program of the game's own files, as the harvest finds it and the static-shader
// file keeps it. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

struct StaticShader {
  uint32_t type;                // 0 vertex, otherwise pixel
  std::vector<uint32_t> words;  // microcode in guest byte order
};

}  // namespace quab2gpu

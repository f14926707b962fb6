// Texture fetch constants of the upload tests: RGBA8 (or another format) at a physical address,
// point sampled with the identity swizzle, as 2D, cube or volume fetches, made through
// TextureFetchFromWords as the draw path makes them. Any thread.
#pragma once

#include <cstdint>

#include "command_processor/texture_fetch_registers.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace movratest {

// A tiled 2D fetch of `format` at physical `address`.
inline quab2gpu::TextureFetch TiledFetch2D(uint32_t address, uint32_t format, uint32_t width,
                                           uint32_t height) {
  const uint32_t pitch = (width + 31) / 32;
  const uint32_t words[6] = {quab2gpu::kFetchConstantTexture | pitch << 22 | 1u << 31,
                             address | format,
                             (width - 1) | (height - 1) << 13,
                             (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,
                             0,
                             1u << 9};
  return quab2gpu::TextureFetchFromWords(words, quab2gpu::CurrentTextureSwitches());
}

// An RGBA8 cube: the first face at `address`, the levels below the first at `mipAddress`.
struct GuestCube {
  uint32_t address;
  uint32_t width;
  uint32_t height;
  bool tiled = true;
  uint32_t maxLevel = 0;
  uint32_t mipAddress = 0;
};

inline quab2gpu::TextureFetch CubeFetch(const GuestCube& c) {
  const uint32_t pitch = (c.width + 31) / 32;
  const uint32_t words[6] = {
      quab2gpu::kFetchConstantTexture | pitch << 22 | (c.tiled ? 1u << 31 : 0u),
      c.address | quab2gpu::kFormat8888,
      (c.width - 1) | (c.height - 1) << 13,
      (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,
      c.maxLevel << 6,
      quab2gpu::kTextureCube << 9 | c.mipAddress,
  };
  return quab2gpu::TextureFetchFromWords(words, quab2gpu::CurrentTextureSwitches());
}

// A linear RGBA8 volume of `depth` slices.
inline quab2gpu::TextureFetch VolumeFetch(uint32_t address, uint32_t width, uint32_t height,
                                          uint32_t depth) {
  const uint32_t words[6] = {
      quab2gpu::kFetchConstantTexture | ((width + 31) / 32) << 22,
      address | quab2gpu::kFormat8888,
      (width - 1) | (height - 1) << 11 | (depth - 1) << 22,
      (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,
      0,
      quab2gpu::kTexture3D << 9,
  };
  return quab2gpu::TextureFetchFromWords(words, quab2gpu::CurrentTextureSwitches());
}

}  // namespace movratest

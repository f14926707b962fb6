// The texture viewer's picture: up to twelve of a frame's bound textures, largest first, scaled
// into a 4 × 3 grid of a 1280 × 720 RGBA8 picture over an 8 × 8 checkerboard. Free of Windows
// headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "command_processor/texture_census.h"

namespace quab2gpu {

constexpr uint32_t kViewPictureWidth = 1280;
constexpr uint32_t kViewPictureHeight = 720;
constexpr uint32_t kViewCellWidth = 320;
constexpr uint32_t kViewCellHeight = 240;
constexpr uint32_t kViewColumns = kViewPictureWidth / kViewCellWidth;
constexpr uint32_t kViewCells = kViewColumns * (kViewPictureHeight / kViewCellHeight);
constexpr uint8_t kViewBackground = 20;  // every byte of a pixel no texture covers, alpha too

// Decodes a record's base level into width × height RGBA8 texels; false when it cannot.
using TextureDecoder = std::function<bool(const BoundTexture&, std::vector<uint8_t>&)>;

// The viewer thread (or a test). The picture for one frame's records, 1280 × 720 × 4 bytes, rows
// top to bottom. Records that `decode` refuses, or whose texels it leaves short, keep their cell
// in the background colour.
std::vector<uint8_t> LayOutTexturePicture(std::vector<BoundTexture> textures,
                                          const TextureDecoder& decode);

}  // namespace quab2gpu

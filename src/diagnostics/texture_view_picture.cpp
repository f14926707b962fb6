/*
 * Turns one frame's texture records into a single picture. The records are sorted by area, the
 * first ones are decoded one at a time into a reused texel buffer, and DrawCell scales each into
 * the cell of its sorted position. A refused record therefore leaves a gap, and later ones do not
 * move up.
 */
#include "diagnostics/texture_view_picture.h"

#include <algorithm>

namespace quab2gpu {
namespace {

constexpr uint32_t kAreaInset = 2;  // a drawn area starts this far inside its cell
constexpr uint32_t kAreaWidth = kViewCellWidth - 2 * kAreaInset;    // 316
constexpr uint32_t kAreaHeight = kViewCellHeight - 2 * kAreaInset;  // 236
constexpr uint32_t kCheckerSide = 8;
constexpr uint32_t kCheckerDark = 60;
constexpr uint32_t kCheckerLight = 90;

uint32_t Width(const BoundTexture& t) { return t.widthMinusOne() + 1; }
uint32_t Height(const BoundTexture& t) { return t.heightMinusOne() + 1; }
// Widened before the multiplication, so two large sides do not wrap in 32 bits and upset the sort.
uint64_t Area(const BoundTexture& t) { return uint64_t{Width(t)} * Height(t); }

// Nearest texel for each destination pixel, blended over the checkerboard by its alpha so
// transparent textures stay visible.
void DrawCell(std::vector<uint8_t>& picture, uint32_t cell, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& texels) {
  // The smaller ratio fits both sides and keeps the shape; small textures are enlarged by it. For
  // 1024 × 512 it is 316 / 1024, about 0.309, which gives 316 columns and 158 rows.
  const float scale = std::min(float(kAreaHeight) / float(height), float(kAreaWidth) / float(width));
  // Single precision and truncation throughout, so the areas are exact at the usual sizes.
  const uint32_t rows = std::clamp<uint32_t>(uint32_t(float(height) * scale), 1, kAreaHeight);
  // The lower bound keeps thin textures visible: 1 × 4096 scales to a width of about 0.06, which
  // truncates to 0 and is raised to 1.
  const uint32_t columns = std::clamp<uint32_t>(uint32_t(float(width) * scale), 1, kAreaWidth);
  // Cells fill row by row: cell 5 is column 1 of row 1, so left is 322 and top is 242.
  const uint32_t left = kViewCellWidth * (cell % kViewColumns) + kAreaInset;
  const uint32_t top = kViewCellHeight * (cell / kViewColumns) + kAreaInset;
  for (uint32_t r = 0; r < rows && top + r < kViewPictureHeight; ++r) {
    // Maps the row back into the texture; the minimum keeps a rounded quotient from reading past
    // the last row.
    const uint32_t sourceRow = std::min(height - 1, uint32_t(float(r) / scale));
    const uint8_t* sourceLine = texels.data() + size_t{sourceRow} * width * 4;
    uint8_t* line = picture.data() + (size_t{top + r} * kViewPictureWidth + left) * 4;
    for (uint32_t c = 0; c < columns; ++c) {
      const uint32_t sourceColumn = std::min(width - 1, uint32_t(float(c) / scale));
      const uint8_t* texel = sourceLine + size_t{sourceColumn} * 4;
      // Squares count from the area's own corner: column 8 of row 0 is light, column 8 of row 8 is
      // dark again.
      const uint32_t grey = ((c / kCheckerSide + r / kCheckerSide) & 1) ? kCheckerLight : kCheckerDark;
      const uint32_t alpha = texel[3];
      uint8_t* pixel = line + size_t{c} * 4;
      // At alpha 128, a channel of 200 over the dark square gives (200 × 128 + 127 × 60) / 255 =
      // 130.
      for (int channel = 0; channel < 3; ++channel)
        pixel[channel] = uint8_t((texel[channel] * alpha + (255 - alpha) * grey) / 255);
      pixel[3] = 255;
    }
  }
}

}  // namespace

std::vector<uint8_t> LayOutTexturePicture(std::vector<BoundTexture> textures,
                                          const TextureDecoder& decode) {
  // Stable, so textures of one area keep the census order from picture to picture.
  std::stable_sort(textures.begin(), textures.end(),
                   [](const BoundTexture& a, const BoundTexture& b) { return Area(a) > Area(b); });
  std::vector<uint8_t> picture(size_t{kViewPictureWidth} * kViewPictureHeight * 4,
                               kViewBackground);
  std::vector<uint8_t> texels;
  const size_t shown = std::min<size_t>(textures.size(), kViewCells);
  for (size_t cell = 0; cell < shown; ++cell) {
    const BoundTexture& texture = textures[cell];
    texels.clear();
    if (!decode || !decode(texture, texels)) continue;
    const uint32_t width = Width(texture), height = Height(texture);
    // DrawCell indexes the texels without checking their number, so a short buffer must stop here
    // even when the decoder reported success.
    if (texels.size() < size_t{width} * height * 4) continue;
    DrawCell(picture, static_cast<uint32_t>(cell), width, height, texels);
  }
  return picture;
}

}  // namespace quab2gpu

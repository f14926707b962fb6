// Writes the texture viewer's sample stream (host/player/streams/texview.stream) to standard
// output: four 64 × 64 guest textures in guest memory, in the layouts and byte orders a game's
// driver leaves them, bound by one draw of one frame.
//   movra_texview_stream > host/player/streams/texview.stream
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace {

using quab2gpu::TiledOffset2D;
using Rgba = std::array<uint8_t, 4>;
using Image = std::vector<Rgba>;  // 64 × 64, rows top to bottom

constexpr uint32_t kSide = 64;

struct Texture {
  const char* what;
  uint32_t base;    // guest physical address
  uint32_t format;  // guest format number
  bool tiled;
  uint32_t endian;
  std::vector<uint8_t> bytes;  // guest memory from `base` on
};

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// A colour wheel position, 0 to 1, at full saturation.
Rgba Hue(double h) {
  const double r = std::fabs(h * 6 - 3) - 1, g = 2 - std::fabs(h * 6 - 2),
               b = 2 - std::fabs(h * 6 - 4);
  return {Clamp(r * 255), Clamp(g * 255), Clamp(b * 255), 255};
}

// Gradients under a white ring: misplaced tiles or rows break the ring.
Image Rings() {
  Image image(kSide * kSide);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      Rgba c = {uint8_t(x * 4), uint8_t(y * 4), 160, 255};
      if ((d > 20 && d < 25) || x == y) c = {255, 255, 255, 255};
      image[y * kSide + x] = c;
    }
  return image;
}

// A checkerboard of 8-texel squares in two colour ramps with a transparent hole.
Image Checker() {
  Image image(kSide * kSide);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      const bool dark = ((x / 8) + (y / 8)) & 1;
      Rgba c = dark ? Rgba{uint8_t(40 + x * 2), 60, 140, 255} : Rgba{250, uint8_t(120 + y), 40, 255};
      if (std::hypot(x - 31.5, y - 31.5) < 12) c = {0, 0, 0, 0};
      image[y * kSide + x] = c;
    }
  return image;
}

// A rainbow from left to right that fades out from top to bottom.
Image Rainbow() {
  Image image(kSide * kSide);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      Rgba c = Hue(x / double(kSide));
      c[3] = uint8_t(255 - y * 4);
      image[y * kSide + x] = c;
    }
  return image;
}

// Diagonal stripes in four colours.
Image Stripes() {
  const Rgba colours[4] = {{230, 40, 40, 255}, {250, 220, 60, 255}, {40, 170, 80, 255},
                           {50, 90, 220, 255}};
  Image image(kSide * kSide);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) image[y * kSide + x] = colours[((x + y) / 6) % 4];
  return image;
}

uint16_t To565(const Rgba& c) {
  return static_cast<uint16_t>(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
}

Rgba From565(uint16_t v) {
  return {uint8_t((v >> 11) * 255 / 31), uint8_t((v >> 5 & 63) * 255 / 63),
          uint8_t((v & 31) * 255 / 31), 255};
}

int Distance(const Rgba& a, const Rgba& b) {
  int d = 0;
  for (int c = 0; c < 3; ++c) d += (a[c] - b[c]) * (a[c] - b[c]);
  return d;
}

// The colour half of a block: the darkest and brightest texels as end points, each texel the
// nearest of the four colours; with transparent texels (where allowed), the opaque ones' three
// colours and transparent black.
void EncodeColour(const Rgba texels[16], bool allowTransparent, uint8_t out[8]) {
  bool transparent = false;
  int low = 1 << 30, high = -1;
  Rgba lo{}, hi{};
  for (int i = 0; i < 16; ++i) {
    if (allowTransparent && texels[i][3] < 128) {
      transparent = true;
      continue;
    }
    const int luma = texels[i][0] * 3 + texels[i][1] * 6 + texels[i][2];
    if (luma < low) low = luma, lo = texels[i];
    if (luma > high) high = luma, hi = texels[i];
  }
  uint16_t c0 = To565(hi), c1 = To565(lo);
  if (transparent ? c0 > c1 : c0 < c1) std::swap(c0, c1);
  if (!transparent && c0 == c1) {  // four colours need the first end point above the second
    if (c0 > 0)
      c1 = c0 - 1;
    else
      c0 = 1;
  }
  const Rgba a = From565(c0), b = From565(c1);
  Rgba palette[4] = {a, b};
  for (int c = 0; c < 3; ++c) {
    palette[2][c] = transparent ? uint8_t((a[c] + b[c]) / 2) : uint8_t((2 * a[c] + b[c]) / 3);
    palette[3][c] = transparent ? 0 : uint8_t((a[c] + 2 * b[c]) / 3);
  }
  uint32_t indices = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0;
    if (transparent && texels[i][3] < 128) {
      best = 3;
    } else {
      for (int p = 1; p < (transparent ? 3 : 4); ++p)
        if (Distance(texels[i], palette[p]) < Distance(texels[i], palette[best])) best = p;
    }
    indices |= uint32_t(best) << (2 * i);
  }
  out[0] = c0 & 0xFF, out[1] = c0 >> 8, out[2] = c1 & 0xFF, out[3] = c1 >> 8;
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(indices >> (8 * i));
}

// The alpha half: the largest and smallest alpha as end points, eight values between.
void EncodeAlpha(const Rgba texels[16], uint8_t out[8]) {
  uint8_t a0 = 0, a1 = 255;
  for (int i = 0; i < 16; ++i) a0 = std::max(a0, texels[i][3]), a1 = std::min(a1, texels[i][3]);
  if (a0 == a1) a1 = a0 ? a0 - 1 : 0, a0 = a1 + 1;
  uint8_t palette[8] = {a0, a1};
  for (int i = 1; i <= 6; ++i) palette[i + 1] = uint8_t(((7 - i) * a0 + i * a1) / 7);
  uint64_t field = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0;
    for (int p = 1; p < 8; ++p)
      if (std::abs(texels[i][3] - palette[p]) < std::abs(texels[i][3] - palette[best])) best = p;
    field |= uint64_t(best) << (3 * i);
  }
  out[0] = a0, out[1] = a1;
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(field >> (8 * i));
}

// Elements of the image in decoded byte order: texels, or 4 × 4 blocks.
std::vector<std::vector<uint8_t>> Elements(const Image& image, uint32_t format) {
  std::vector<std::vector<uint8_t>> elements;
  if (format == quab2gpu::kFormat8888) {
    for (const Rgba& t : image) elements.push_back({t[0], t[1], t[2], t[3]});
  } else if (format == quab2gpu::kFormat565) {
    for (const Rgba& t : image) {
      const uint16_t v = To565(t);
      elements.push_back({uint8_t(v), uint8_t(v >> 8)});
    }
  } else {
    for (uint32_t by = 0; by < kSide / 4; ++by)
      for (uint32_t bx = 0; bx < kSide / 4; ++bx) {
        Rgba texels[16];
        for (int i = 0; i < 16; ++i) texels[i] = image[(by * 4 + i / 4) * kSide + bx * 4 + i % 4];
        std::vector<uint8_t> block(format == quab2gpu::kFormatDxt1 ? 8 : 16);
        if (format == quab2gpu::kFormatDxt1) {
          EncodeColour(texels, true, block.data());
        } else {
          EncodeAlpha(texels, block.data());
          EncodeColour(texels, false, block.data() + 8);
        }
        elements.push_back(block);
      }
  }
  return elements;
}

Texture Lay(const char* what, uint32_t base, uint32_t format, bool tiled, uint32_t endian,
            const Image& image) {
  uint32_t edge, log2Bytes;
  quab2gpu::FormatBlockInfo(format, edge, log2Bytes);
  const uint32_t wide = kSide / edge, size = 1u << log2Bytes;
  const uint32_t pitch = (wide + 31) & ~31u;
  Texture t{what, base, format, tiled, endian, {}};
  const std::vector<std::vector<uint8_t>> elements = Elements(image, format);
  for (uint32_t i = 0; i < wide; ++i)
    for (uint32_t j = 0; j < wide; ++j) {
      const size_t at = tiled ? TiledOffset2D(j, i, pitch, log2Bytes) : (size_t{i} * wide + j) * size;
      if (t.bytes.size() < at + size) t.bytes.resize((at + size + 31) & ~size_t{31}, 0);
      std::vector<uint8_t> element = elements[i * wide + j];
      quab2gpu::SwapElement(element.data(), size, endian);  // each mode undoes itself
      std::copy(element.begin(), element.end(), t.bytes.begin() + at);
    }
  return t;
}

}  // namespace

int main() {
  const Texture textures[] = {
      Lay("tiled 8888, 8-in-32", 0x00100000, quab2gpu::kFormat8888, true, 2, Rings()),
      Lay("tiled DXT1 with transparent texels, 8-in-16", 0x00110000, quab2gpu::kFormatDxt1,
          true, 1, Checker()),
      Lay("linear DXT5, 8-in-16", 0x00120000, quab2gpu::kFormatDxt5, false, 1, Rainbow()),
      Lay("tiled 565, 8-in-16", 0x00130000, quab2gpu::kFormat565, true, 1, Stripes()),
  };
  std::printf(
      "# One frame for the texture viewer (run with MOVRA_TEXVIEW), written by\n"
      "# movra_texview_stream (tests/tools): four 64 x 64 textures in guest memory as a game's\n"
      "# driver leaves them, bound in slots 0 to 3 of one draw, then the swap. The draw is not\n"
      "# executed; the frame end hands the textures to the viewer, which decodes them into the\n"
      "# cells of the picture the presenter shows.\n");
  for (const Texture& t : textures) {
    std::printf("# %s at %08X\n", t.what, t.base);
    for (size_t at = 0; at < t.bytes.size(); at += 32) {
      std::printf("memory 0x%08zX", t.base + at);
      for (size_t w = at; w < at + 32; w += 4)
        std::printf(" 0x%08X", uint32_t(t.bytes[w]) << 24 | uint32_t(t.bytes[w + 1]) << 16 |
                                   uint32_t(t.bytes[w + 2]) << 8 | t.bytes[w + 3]);
      std::printf("\n");
    }
  }
  std::printf("# Fetch constants: type 2, pitch 2 (64 texels) and the tiled bit; base, endian and\n"
              "# format; 64 x 64; swizzle X, Y, Z, W; 2D.\n");
  std::printf("reg 0x4800");
  for (const Texture& t : textures)
    std::printf(" 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X",
                2u | (2u << 22) | (t.tiled ? 1u << 31 : 0), t.base | (t.endian << 6) | t.format,
                (kSide - 1) | ((kSide - 1) << 13), 0xD10u, 0u, 1u << 9);
  std::printf("\ncmd 0x36 0x00040004\n"
              "cmd 0x22 0x00000000 0x00040004 0x00000000 0x00000000\n"
              "cmd 0x64 0x53574150 0x1F000000\n"
              "cmd 0x54 0x00000001\n"
              "kick\n");
  return 0;
}

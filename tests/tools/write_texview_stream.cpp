// Writes the sample streams of the stream's four 64 x 64 guest textures, in the layouts and byte
// orders a game's driver leaves them, to standard output:
//   movra_texview_stream > host/player/streams/texview.stream
//     one frame whose one draw binds the four, for the texture viewer (MOVRA_TEXVIEW);
//   movra_texview_stream textures > host/player/streams/textures.stream
//     frames that draw each texture on a quad of its own with a vertex and a pixel shader of the
//     stream's microcode, between resolves that clear the EDRAM surface and copy it to the front
//     buffer the swaps show.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "support/ucode_assembler.h"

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


// Guest memory lines of a texture's bytes, as big-endian dwords.
void PrintTexture(const Texture& t) {
  std::printf("# %s at %08X\n", t.what, t.base);
  for (size_t at = 0; at < t.bytes.size(); at += 32) {
    std::printf("memory 0x%08zX", t.base + at);
    for (size_t w = at; w < at + 32; w += 4)
      std::printf(" 0x%08X", uint32_t(t.bytes[w]) << 24 | uint32_t(t.bytes[w + 1]) << 16 |
                                 uint32_t(t.bytes[w + 2]) << 8 | t.bytes[w + 3]);
    std::printf("\n");
  }
}

// Fetch constants of the four textures in slots 0 to 3 (registers 0x4800 to 0x4817); with
// `linear`, their magnification and minification filters linear (word 3 bits 19 and 21), else
// the point filter.
void PrintFetchConstants(const Texture (&textures)[4], bool linear = false) {
  const uint32_t filters = linear ? 1u << 19 | 1u << 21 : 0u;
  std::printf("reg 0x4800");
  for (const Texture& t : textures)
    std::printf(" 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X",
                2u | (2u << 22) | (t.tiled ? 1u << 31 : 0), t.base | (t.endian << 6) | t.format,
                (kSide - 1) | ((kSide - 1) << 13), 0xD10u | filters, 0u, 1u << 9);
  std::printf("\n");
}

void PrintWords(const std::vector<uint32_t>& words) {
  for (uint32_t word : words) std::printf(" 0x%08X", word);
}

uint32_t FloatWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

namespace ucode = movratest::ucode;

// The quads' vertex shader: position (x, y, z of three floats, w 1) and texture coordinate (u, v)
// of each vertex from vertex fetch constant 95 (five dwords a vertex, the index in r0.x);
// the position to oPos, the coordinate to interpolator 0.
std::vector<uint32_t> QuadVertexShader() {
  const uint32_t max = ucode::VectorOpcode("max");
  ucode::ProgramBuilder program;
  program.Clause({.kind = quab2gpu::kCfExec},
                 {ucode::VertexFetchOp({.destRegister = 1,
                                        .destSwizzle = ucode::FetchSwizzle("xyz1"),
                                        .fetchConstant = 95,
                                        .format = 57,  // 32_32_32_FLOAT
                                        .stride = 5}),
                  ucode::VertexFetchOp({.destRegister = 2,
                                        .destSwizzle = ucode::FetchSwizzle("xy01"),
                                        .fetchConstant = 95,
                                        .format = 37,  // 32_32_FLOAT
                                        .stride = 5,
                                        .offset = 3,
                                        .mini = true})});
  program.Cf(ucode::Alloc(ucode::kAllocPosition, 1));
  program.Clause({.kind = quab2gpu::kCfExec},
                 {ucode::AluOp({.vectorOpcode = max, .vectorDest = 62,
                                .vectorWriteMask = ucode::WriteMask("xyzw"), .exportData = true,
                                .a = ucode::Temp(1), .b = ucode::Temp(1)})});
  program.Cf(ucode::Alloc(ucode::kAllocInterpolators, 1));
  program.Clause({.kind = quab2gpu::kCfExecEnd},
                 {ucode::AluOp({.vectorOpcode = max, .vectorDest = 0,
                                .vectorWriteMask = ucode::WriteMask("xyzw"), .exportData = true,
                                .a = ucode::Temp(2), .b = ucode::Temp(2)})});
  return program.Words();
}

// A quad's pixel shader: texture `slot` sampled at interpolator 0 (2D, the fetch constant's
// filter), the texel to oC0.
std::vector<uint32_t> QuadPixelShader(uint32_t slot) {
  ucode::ProgramBuilder program;
  program.Clause({.kind = quab2gpu::kCfExecEnd},
                 {ucode::TextureFetchOp({.destRegister = 0,
                                         .sourceRegister = 0,
                                         .sourceSwizzle = ucode::CoordSwizzle("xy"),
                                         .fetchConstant = slot,
                                         .dimension = ucode::kTexture2D,
                                         .filter = 2}),
                  ucode::AluOp({.vectorOpcode = ucode::VectorOpcode("max"), .vectorDest = 0,
                                .vectorWriteMask = ucode::WriteMask("xyzw"), .exportData = true,
                                .a = ucode::Temp(0), .b = ucode::Temp(0)})});
  return program.Words();
}

void WriteTexviewStream(const Texture (&textures)[4]) {
  std::printf(
      "# One frame for the texture viewer (run with MOVRA_TEXVIEW), written by\n"
      "# movra_texview_stream (tests/tools): four 64 x 64 textures in guest memory as a game's\n"
      "# driver leaves them, bound in slots 0 to 3 of one draw, then the swap. The draw is not\n"
      "# executed; the frame end hands the textures to the viewer, which decodes them into the\n"
      "# cells of the picture the presenter shows.\n");
  for (const Texture& t : textures) PrintTexture(t);
  std::printf("# Fetch constants: type 2, pitch 2 (64 texels) and the tiled bit; base, endian and\n"
              "# format; 64 x 64; swizzle X, Y, Z, W; 2D.\n");
  PrintFetchConstants(textures);
  std::printf("cmd 0x36 0x00040004\n"
              "cmd 0x22 0x00000000 0x00040004 0x00000000 0x00000000\n"
              "cmd 0x64 0x53574150 0x1F000000\n"
              "cmd 0x54 0x00000001\n"
              "kick\n");
}

// About four seconds at the 60 fps cap, so that MOVRA_PERF's once-a-second block comes however
// long the renderer takes to start; a kick of 30 frames fills about a third of the ring.
constexpr uint32_t kFrames = 240;
constexpr uint32_t kFramesPerKick = 30;
constexpr uint32_t kVertexBlocks = 0x00200000;  // one 256-byte block a rectangle
constexpr uint32_t kVertexShaderAt = 0x00210000;
// Each texture is drawn twice a frame: on a quad of 256 x 256 pixels in the upper row (point
// filter) and on one of 128 x 128 under it (linear filter). The second fetch constant differs
// from the first only in its filters, so the draw's slot memo, which compares whole constants,
// misses, and the upload's thread cache, keyed by the texture and its layout, answers.
struct Quad {
  uint32_t left, top, side;
};
Quad QuadOf(uint32_t i) {
  return i < 4 ? Quad{64 + i * 300, 120, 256} : Quad{64 + (i - 4) * 300, 440, 128};
}

void WriteTexturesStream(const Texture (&textures)[4]) {
  std::printf(
      "# The four textures of the texture viewer's stream drawn, written by movra_texview_stream\n"
      "# textures (tests/tools): %u frames, each of which clears the 1280 x 720 EDRAM colour\n"
      "# surface to a dark background through a resolve that only clears, draws each texture on\n"
      "# a quad of 256 x 256 pixels in the upper row and on one of 128 x 128 under it (a\n"
      "# rectangle list of three vertices each; the vertex shader from guest memory, each quad's\n"
      "# pixel shader inline, sampling its texture's slot), resolves the surface to the front\n"
      "# buffer and swaps to it. The upper quads sample with the point filter, the lower ones\n"
      "# through fetch constants that differ only in their linear filters. The textures do not\n"
      "# change: the first frame uploads each, the later ones find them unchanged, and a frame's\n"
      "# second draw of a texture finds it in the drawing thread's texture cache. With\n"
      "# MOVRA_TEXVIEW the draws record the four for the viewer instead.\n",
      kFrames);
  for (const Texture& t : textures) PrintTexture(t);

  std::printf("# Rectangles of three vertices (x, y, z floats in pixels, then u, v), byte swapped\n"
              "# (fetch endian 2): the background, the copy of the whole surface, the upper quads\n"
              "# (textures 0 to 3), the lower ones.\n");
  auto block = [](uint32_t at, std::initializer_list<float> values) {
    std::printf("memory 0x%08X", at);
    for (float v : values) std::printf(" 0x%08X", FloatWord(v));
    std::printf("\n");
  };
  block(kVertexBlocks, {0, 0, 1280, 0, 0, 720});
  block(kVertexBlocks + 0x100, {0, 0, 1280, 0, 0, 720});
  for (uint32_t i = 0; i < 8; ++i) {
    const Quad q = QuadOf(i);
    const float l = float(q.left), r = float(q.left + q.side), t = float(q.top),
                b = float(q.top + q.side);
    block(kVertexBlocks + 0x200 + 0x100 * i, {l, t, 0, 0, 0, r, t, 0, 1, 0, l, b, 0, 0, 1});
  }

  const std::vector<uint32_t> vertexShader = QuadVertexShader();
  std::printf("# The vertex shader, loaded from guest memory (IM_LOAD, type 0).\n");
  std::printf("memory 0x%08X", kVertexShaderAt);
  PrintWords(vertexShader);
  std::printf("\ncmd 0x27 0x%08X %zu\n", kVertexShaderAt, vertexShader.size());

  std::printf(
      "# A 1X colour surface of pitch 1280 at EDRAM base 0 (8_8_8_8), depth at base 720; no\n"
      "# window offset, the window scissor the whole surface; every channel written, opaque\n"
      "# blending (ONE, ZERO), no depth or stencil, no culling. The copy's destination: the\n"
      "# front buffer, pitch 1280, 720 rows, 8_8_8_8 with the 32-bit byte swap.\n"
      "reg 0x2000 1280 0x00000000 0x000002D0\n"
      "reg 0x2080 0 0 0x02D00500\n"
      "reg 0x2104 0x0000000F\n"
      "reg 0x2200 0x00000000 0x00010001\n"
      "reg 0x2205 0x00000000\n"
      "reg 0x2319 0x1F000000 0x02D00500 0x00000302\n");
  std::printf(
      "# Each frame: the background clear (edram mode 6, RB_COPY_CONTROL colour clear with copy\n"
      "# command 3, RB_COLOR_CLEAR AABBGGRR, vertex fetch constant 0 the rectangle); the quads\n"
      "# (edram mode 4; for each row the texture fetch constants in slots 0 to 3, then for each\n"
      "# texture its pixel shader, vertex fetch constant 95 (registers 0x48BE and 0x48BF, 15\n"
      "# dwords) and the draw); the copy (edram mode 6, RB_COPY_CONTROL 0, vertex fetch constant\n"
      "# 0 the whole surface) and the swap. The texture constants are written again after the\n"
      "# clear, whose vertex fetch constant 0 shares slot 0's words.\n");
  for (uint32_t frame = 1; frame <= kFrames; ++frame) {
    std::printf("\n# frame %u\n", frame);
    std::printf("reg 0x2208 6\n"
                "reg 0x2318 0x00300100\n"
                "reg 0x231E 0xFF302820 0xFF302820\n"
                "reg 0x4800 0x%08X 0x0000001A\n"
                "cmd 0x36 0x00030088\n"
                "reg 0x2208 4\n",
                kVertexBlocks | 3);
    for (uint32_t row = 0; row < 2; ++row) {
      PrintFetchConstants(textures, row == 1);
      for (uint32_t i = 0; i < 4; ++i) {
        const std::vector<uint32_t> pixelShader = QuadPixelShader(i);
        std::printf("cmd 0x2B 1 %zu", pixelShader.size());
        PrintWords(pixelShader);
        std::printf("\nreg 0x48BE 0x%08X 0x0000003E\n"
                    "cmd 0x36 0x00030088\n",
                    (kVertexBlocks + 0x200 + 0x100 * (row * 4 + i)) | 3);
      }
    }
    std::printf("reg 0x2208 6\n"
                "reg 0x2318 0x00000000\n"
                "reg 0x4800 0x%08X 0x0000001A\n"
                "cmd 0x36 0x00030088\n"
                "cmd 0x64 0x53574150 0x1F000000\n",
                (kVertexBlocks + 0x100) | 3);
    if (frame % kFramesPerKick == 0 || frame == kFrames) std::printf("kick\n");
  }
  std::printf("\n# The end: an interrupt once everything before it is done.\n"
              "cmd 0x54 0x00000001\n"
              "kick\n");
  std::printf("\n# The shaders' listings, from their copies in guest memory.\n");
  std::printf("listing 0 0x%08X %zu\n", kVertexShaderAt, vertexShader.size());
  const std::vector<uint32_t> pixelShader = QuadPixelShader(0);
  std::printf("memory 0x%08X", kVertexShaderAt + 0x100);
  PrintWords(pixelShader);
  std::printf("\nlisting 1 0x%08X %zu\n", kVertexShaderAt + 0x100, pixelShader.size());
}

}  // namespace

int main(int argc, char** argv) {
  const bool drawn = argc > 1 && std::strcmp(argv[1], "textures") == 0;
  if (argc > 1 && !drawn) {
    std::fprintf(stderr, "usage: movra_texview_stream [textures]\n");
    return 2;
  }
  const Texture textures[4] = {
      Lay("tiled 8888, 8-in-32", 0x00100000, quab2gpu::kFormat8888, true, 2, Rings()),
      Lay("tiled DXT1 with transparent texels, 8-in-16", 0x00110000, quab2gpu::kFormatDxt1,
          true, 1, Checker()),
      Lay("linear DXT5, 8-in-16", 0x00120000, quab2gpu::kFormatDxt5, false, 1, Rainbow()),
      Lay("tiled 565, 8-in-16", 0x00130000, quab2gpu::kFormat565, true, 1, Stripes()),
  };
  if (drawn)
    WriteTexturesStream(textures);
  else
    WriteTexviewStream(textures);
  return 0;
}

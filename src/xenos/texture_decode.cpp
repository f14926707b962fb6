#include "xenos/texture_decode.h"

#include <algorithm>
#include <cstring>

#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kMaxDecodedSide = 4096;
constexpr uint32_t kIdentitySwizzle = 0xD10;  // word 3 bits 1-12: X 0, Y 1, Z 2, W 3

constexpr uint32_t Align32(uint32_t value) { return (value + 31) & ~31u; }

// A 2D level's layout in memory, in elements.
struct Level {
  SurfaceGeometry g;
  bool tiled;
  uint32_t tiledPitch;  // row blocks padded to 32: the pitch tiled addresses are computed with
  uint32_t packedX, packedY;
};

bool PrepareLevel(const TextureFetch& fetch, const TextureSwitches& switches, Level& level) {
  if (!FetchGeometry(fetch, level.g)) return false;
  level.tiled = fetch.tiled();
  level.tiledPitch = Align32(level.g.rowBlocks);
  PackedMipOffset(fetch, level.g.edge, level.packedX, level.packedY, switches);
  return true;
}

// ---- endian modes ----

// The endian mode on whole elements of 2^K bytes laid end to end: the swap units never cross an
// element, so a run of elements swaps as one.
template <uint32_t K, uint32_t E>
inline void SwapRun(uint8_t* bytes, uint32_t size) {
  if constexpr (E == 0 || K == 0 || (E >= 2 && K < 2)) {
    return;
  } else if constexpr (K == 1) {
    for (uint32_t at = 0; at < size; at += 2) std::swap(bytes[at], bytes[at + 1]);
  } else {
    for (uint32_t at = 0; at < size; at += 4) {
      uint32_t w;
      std::memcpy(&w, bytes + at, 4);
      if constexpr (E == 1)
        w = ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu);
      else if constexpr (E == 2)
        w = __builtin_bswap32(w);
      else
        w = (w << 16) | (w >> 16);
      std::memcpy(bytes + at, &w, 4);
    }
  }
}

// ---- walking a level's elements ----

// Visits the elements of a 2D level row by row in groups of up to eight consecutive columns
// (x & ~7 fixed). The sink gives the buffer for a group (Target), which receives the group's
// elements end to end, byte-swapped, with elements outside the source span zero; Consume then
// sees which of them were read (bit t for column j + t).
template <uint32_t K, uint32_t E, typename Sink>
void WalkLevel(const Level& level, const uint8_t* source, size_t sourceBytes, Sink& sink) {
  constexpr uint32_t size = 1u << K;
  // In a tiled group of eight elements, runs of 16 bytes (8 for one-byte elements) lie together.
  constexpr uint32_t runBytes = K == 0 ? 8 : 16;
  constexpr uint32_t perRun = runBytes >> K;
  uint32_t delta[8];
  for (uint32_t t = 0; t < 8; ++t) delta[t] = TiledOffset2D(t, 0, 32, K);
  const uint32_t groupEnd = delta[7] + size;  // bytes past a group's tiled base that it reaches

  const uint32_t wide = level.g.blocksWide;
  for (uint32_t i = 0; i < level.g.blocksHigh; ++i) {
    const uint32_t y = i + level.packedY;
    const uint64_t rowStart =
        (uint64_t{y} * level.g.rowBlocks + level.packedX) << K;  // linear layouts
    uint32_t x = level.packedX;
    for (uint32_t j = 0; j < wide;) {
      const uint32_t first = x & 7;
      const uint32_t count = std::min(8 - first, wide - j);
      uint8_t* target = sink.Target(j, i);
      uint32_t read = 0;
      if (level.tiled) {
        const uint32_t base = TiledOffset2D(x & ~7u, y, level.tiledPitch, K);
        if (first == 0 && count == 8 && uint64_t{base} + groupEnd <= sourceBytes) {
          for (uint32_t r = 0; r < 8 / perRun; ++r)
            std::memcpy(target + r * runBytes, source + base + delta[r * perRun], runBytes);
          read = 0xFF;
        } else {
          for (uint32_t t = 0; t < count; ++t) {
            const uint64_t at = uint64_t{base} + delta[first + t];
            if (at + size <= sourceBytes) {
              std::memcpy(target + (t << K), source + at, size);
              read |= 1u << t;
            } else {
              std::memset(target + (t << K), 0, size);
            }
          }
        }
      } else {
        const uint64_t at = rowStart + (uint64_t{j} << K);
        if (at + (uint64_t{count} << K) <= sourceBytes) {
          std::memcpy(target, source + at, size_t{count} << K);
          read = (1u << count) - 1;
        } else {
          for (uint32_t t = 0; t < count; ++t) {
            const uint64_t element = at + (uint64_t{t} << K);
            if (element + size <= sourceBytes) {
              std::memcpy(target + (t << K), source + element, size);
              read |= 1u << t;
            } else {
              std::memset(target + (t << K), 0, size);
            }
          }
        }
      }
      SwapRun<K, E>(target, count << K);
      sink.Consume(j, i, count, read, target);
      j += count;
      x += count;
    }
  }
}

template <uint32_t K, typename Sink>
void Walk(const Level& level, uint32_t endian, const uint8_t* source, size_t sourceBytes,
          Sink& sink) {
  switch (endian & 3) {
    case 0: return WalkLevel<K, 0>(level, source, sourceBytes, sink);
    case 1: return WalkLevel<K, 1>(level, source, sourceBytes, sink);
    case 2: return WalkLevel<K, 2>(level, source, sourceBytes, sink);
    default: return WalkLevel<K, 3>(level, source, sourceBytes, sink);
  }
}

// ---- texels ----

inline uint32_t Little16(const uint8_t* b) { return b[0] | (uint32_t{b[1]} << 8); }

inline uint8_t Expand5(uint32_t v) { return static_cast<uint8_t>(v * 255 / 31); }
inline uint8_t Expand6(uint32_t v) { return static_cast<uint8_t>(v * 255 / 63); }

inline void Put(uint8_t* t, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  t[0] = static_cast<uint8_t>(r);
  t[1] = static_cast<uint8_t>(g);
  t[2] = static_cast<uint8_t>(b);
  t[3] = static_cast<uint8_t>(a);
}

inline uint8_t HalfToUnorm(uint32_t h) {
  if (h & 0x8000) return 0;
  const uint32_t exponent = (h >> 10) & 31, mantissa = h & 1023;
  if (exponent >= 15) return 255;  // 1.0 and above (the top exponent counts like any other)
  // Exact in single precision: at most 11 significant bits, times 255, plus one half.
  const float f = exponent ? float(1024 + mantissa) * float(1u << exponent) / float(1u << 25)
                           : float(mantissa) / float(1u << 24);
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

inline uint8_t FloatToUnorm(const uint8_t* b) {
  float f;
  std::memcpy(&f, b, 4);
  if (!(f > 0.0f)) return 0;  // also NaN
  return static_cast<uint8_t>(std::min(f, 1.0f) * 255.0f + 0.5f);
}

template <uint32_t F>
inline void Texel(const uint8_t* e, uint8_t* t, bool red4444High) {
  if constexpr (F == kFormat8) {
    Put(t, e[0], e[0], e[0], 255);
  } else if constexpr (F == kFormat1555) {
    const uint32_t v = Little16(e);
    Put(t, Expand5(v >> 10 & 31), Expand5(v >> 5 & 31), Expand5(v & 31), (v & 0x8000) ? 255 : 0);
  } else if constexpr (F == kFormat565) {
    const uint32_t v = Little16(e);
    Put(t, Expand5(v >> 11), Expand6(v >> 5 & 63), Expand5(v & 31), 255);
  } else if constexpr (F == kFormat8888) {
    std::memcpy(t, e, 4);
  } else if constexpr (F == kFormat88) {
    Put(t, e[0], e[1], 0, 255);
  } else if constexpr (F == kFormat4444) {
    const uint32_t v = Little16(e);
    const uint32_t low = (v & 15) * 17, high = (v >> 8 & 15) * 17;
    Put(t, red4444High ? high : low, (v >> 4 & 15) * 17, red4444High ? low : high,
        (v >> 12) * 17);
  } else if constexpr (F == kFormat16) {
    const uint32_t g = (Little16(e) * 255 + 32767) / 65535;
    Put(t, g, g, g, 255);
  } else if constexpr (F == kFormat16161616F) {
    Put(t, HalfToUnorm(Little16(e)), HalfToUnorm(Little16(e + 2)), HalfToUnorm(Little16(e + 4)),
        HalfToUnorm(Little16(e + 6)));
  } else if constexpr (F == kFormat32323232F) {
    Put(t, FloatToUnorm(e), FloatToUnorm(e + 4), FloatToUnorm(e + 8), FloatToUnorm(e + 12));
  } else {
    Put(t, 255, 255, 255, 255);
  }
}

// ---- blocks ----

void ColorBlock(const uint8_t* block, uint8_t* out, bool threeColourMode) {
  const uint32_t c0 = Little16(block), c1 = Little16(block + 2);
  uint8_t palette[4][4];
  Put(palette[0], Expand5(c0 >> 11), Expand6(c0 >> 5 & 63), Expand5(c0 & 31), 255);
  Put(palette[1], Expand5(c1 >> 11), Expand6(c1 >> 5 & 63), Expand5(c1 & 31), 255);
  const uint8_t* a = palette[0];
  const uint8_t* b = palette[1];
  if (threeColourMode && c0 <= c1) {
    Put(palette[2], (a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, 255);
    Put(palette[3], 0, 0, 0, 0);
  } else {
    Put(palette[2], (2 * a[0] + b[0]) / 3, (2 * a[1] + b[1]) / 3, (2 * a[2] + b[2]) / 3, 255);
    Put(palette[3], (a[0] + 2 * b[0]) / 3, (a[1] + 2 * b[1]) / 3, (a[2] + 2 * b[2]) / 3, 255);
  }
  uint32_t indices;
  std::memcpy(&indices, block + 4, 4);
  for (uint32_t i = 0; i < 16; ++i) std::memcpy(out + 4 * i, palette[(indices >> (2 * i)) & 3], 4);
}

void AlphaBlock(const uint8_t* block, uint8_t* out) {
  const uint32_t a0 = block[0], a1 = block[1];
  uint8_t palette[8] = {static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; ++i)
      palette[i + 1] = static_cast<uint8_t>(((7 - i) * a0 + i * a1) / 7);
  } else {
    for (uint32_t i = 1; i <= 4; ++i)
      palette[i + 1] = static_cast<uint8_t>(((5 - i) * a0 + i * a1) / 5);
    palette[6] = 0;
    palette[7] = 255;
  }
  uint64_t indices = 0;
  for (uint32_t i = 0; i < 6; ++i) indices |= uint64_t{block[2 + i]} << (8 * i);
  for (uint32_t i = 0; i < 16; ++i) out[4 * i + 3] = palette[(indices >> (3 * i)) & 7];
}

template <uint32_t F>
inline void Block(const uint8_t* block, uint8_t* out) {
  if constexpr (F == kFormatDxt1) {
    ColorBlock(block, out, true);
  } else if constexpr (F == kFormatDxt3) {
    ColorBlock(block + 8, out, false);
    for (uint32_t q = 0; q < 8; ++q) {
      out[4 * (2 * q) + 3] = static_cast<uint8_t>((block[q] & 15) * 17);
      out[4 * (2 * q + 1) + 3] = static_cast<uint8_t>((block[q] >> 4) * 17);
    }
  } else if constexpr (F == kFormatDxt5) {
    ColorBlock(block + 8, out, false);
    AlphaBlock(block, out);
  } else if constexpr (F == kFormatDxn) {
    uint8_t second[64];
    AlphaBlock(block, out);
    AlphaBlock(block + 8, second);
    for (uint32_t i = 0; i < 16; ++i) Put(out + 4 * i, out[4 * i + 3], second[4 * i + 3], 0, 255);
  } else if constexpr (F == kFormatDxt5A) {
    AlphaBlock(block, out);
    for (uint32_t i = 0; i < 16; ++i) std::memset(out + 4 * i, out[4 * i + 3], 3);
  }
}

// ---- decoding sinks ----

// Decodes each group into the output picture of width × height texels (the slice at `picture`).
template <uint32_t F, uint32_t K, bool Blocks>
struct DecodeSink {
  uint8_t* picture;
  uint32_t width, height;
  bool red4444High;
  alignas(16) uint8_t group[8 << 4];

  uint8_t* Target(uint32_t, uint32_t) { return group; }

  void Consume(uint32_t j, uint32_t i, uint32_t count, uint32_t read, const uint8_t* elements) {
    for (uint32_t t = 0; t < count; ++t) {
      if (!(read >> t & 1)) continue;
      const uint8_t* element = elements + (t << K);
      if constexpr (Blocks) {
        uint8_t texels[64];
        Block<F>(element, texels);
        const uint32_t left = 4 * (j + t), top = 4 * i;
        const uint32_t columns = std::min(4u, width - left), rows = std::min(4u, height - top);
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(picture + (size_t{top + r} * width + left) * 4, texels + 16 * r,
                      size_t{columns} * 4);
      } else {
        Texel<F>(element, picture + (size_t{i} * width + j + t) * 4, red4444High);
      }
    }
  }
};

// The 3D form: one element at a time, its address from the slice, row and column.
template <uint32_t F, uint32_t K, uint32_t E, bool Blocks>
void DecodeVolume(const TextureFetch& fetch, const SurfaceGeometry& g, const uint8_t* source,
                  size_t sourceBytes, uint8_t* picture, uint32_t width, uint32_t height,
                  uint32_t depth, bool red4444High) {
  constexpr uint32_t size = 1u << K;
  const uint32_t pitch = Align32(g.rowBlocks), paddedHeight = Align32(g.blocksHigh);
  DecodeSink<F, K, Blocks> sink{nullptr, width, height, red4444High, {}};
  for (uint32_t z = 0; z < depth; ++z) {
    sink.picture = picture + size_t{z} * width * height * 4;
    for (uint32_t i = 0; i < g.blocksHigh; ++i)
      for (uint32_t j = 0; j < g.blocksWide; ++j) {
        const uint64_t at = fetch.tiled()
                                ? TiledOffset3D(j, i, z, pitch, paddedHeight, K)
                                : ((uint64_t{z} * paddedHeight + i) * pitch + j) << K;
        if (at + size > sourceBytes) continue;
        std::memcpy(sink.group, source + at, size);
        SwapRun<K, E>(sink.group, size);
        sink.Consume(j, i, 1, 1, sink.group);
      }
  }
}

// What a decode needs beside the format: the layout, the source and the output.
struct DecodeJob {
  const TextureFetch* fetch;
  const Level* level;  // 2D
  const uint8_t* source;
  size_t sourceBytes;
  uint8_t* picture;
  uint32_t width, height, depth;  // depth 0: a 2D level
  bool red4444High;
};

template <uint32_t F, uint32_t K, bool Blocks>
void RunDecode(const DecodeJob& job) {
  if (job.depth == 0) {
    DecodeSink<F, K, Blocks> sink{job.picture, job.width, job.height, job.red4444High, {}};
    Walk<K>(*job.level, job.fetch->endian(), job.source, job.sourceBytes, sink);
    return;
  }
  SurfaceGeometry g;
  FetchGeometry(*job.fetch, g);
  switch (job.fetch->endian()) {
#define MOVRA_VOLUME(E)                                                                       \
  case E:                                                                                     \
    return DecodeVolume<F, K, E, Blocks>(*job.fetch, g, job.source, job.sourceBytes,          \
                                         job.picture, job.width, job.height, job.depth,       \
                                         job.red4444High)
    MOVRA_VOLUME(0);
    MOVRA_VOLUME(1);
    MOVRA_VOLUME(2);
    MOVRA_VOLUME(3);
#undef MOVRA_VOLUME
  }
}

// Decodes with the folded format's own code; false for a format not in the table.
bool DecodeFormat(uint32_t format, const DecodeJob& job) {
  switch (format) {
    case kFormat8: RunDecode<kFormat8, 0, false>(job); return true;
    case kFormat1555: RunDecode<kFormat1555, 1, false>(job); return true;
    case kFormat565: RunDecode<kFormat565, 1, false>(job); return true;
    case kFormat8888: RunDecode<kFormat8888, 2, false>(job); return true;
    case kFormat88: RunDecode<kFormat88, 1, false>(job); return true;
    case kFormat4444: RunDecode<kFormat4444, 1, false>(job); return true;
    case kFormat16: RunDecode<kFormat16, 1, false>(job); return true;
    case kFormat16161616F: RunDecode<kFormat16161616F, 3, false>(job); return true;
    case kFormat32323232F: RunDecode<kFormat32323232F, 4, false>(job); return true;
    case kFormatDxt1: RunDecode<kFormatDxt1, 3, true>(job); return true;
    case kFormatDxt3: RunDecode<kFormatDxt3, 4, true>(job); return true;
    case kFormatDxt5: RunDecode<kFormatDxt5, 4, true>(job); return true;
    case kFormatDxn: RunDecode<kFormatDxn, 4, true>(job); return true;
    case kFormatDxt5A: RunDecode<kFormatDxt5A, 3, true>(job); return true;
    default: return false;
  }
}

// The fetch's component selectors over every texel: 0-3 pick a channel, 5 is one (255), 4, 6
// and 7 are zero.
void ApplySwizzle(const TextureFetch& fetch, std::vector<uint8_t>& texels) {
  const uint32_t swizzle = fetch.swizzle();
  if ((swizzle << 1) == kIdentitySwizzle) return;
  uint32_t select[4];
  for (uint32_t c = 0; c < 4; ++c) select[c] = (swizzle >> (3 * c)) & 7;
  for (size_t at = 0; at < texels.size(); at += 4) {
    uint8_t source[8] = {texels[at], texels[at + 1], texels[at + 2], texels[at + 3], 0, 255, 0, 0};
    for (uint32_t c = 0; c < 4; ++c) texels[at + c] = source[select[c]];
  }
}

// Untiling: the walker writes each group straight into its destination row.
template <uint32_t K>
struct UntileSink {
  uint8_t* destination;
  uint32_t rowPitch;

  uint8_t* Target(uint32_t j, uint32_t i) {
    return destination + size_t{i} * rowPitch + (size_t{j} << K);
  }
  void Consume(uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) {}
};

bool IsNativeUploadFormat(uint32_t format) {
  return UploadConversionKind(format) != kUploadDecoded;
}

}  // namespace

void SwapElement(uint8_t* element, uint32_t size, uint32_t endian) {
  if (size >= 4) {
    const uint32_t whole = size & ~3u;
    switch (endian & 3) {
      case 1: SwapRun<2, 1>(element, whole); break;
      case 2: SwapRun<2, 2>(element, whole); break;
      case 3: SwapRun<2, 3>(element, whole); break;
      default: break;
    }
  } else if (size >= 2 && (endian & 3) == 1) {
    SwapRun<1, 1>(element, 2);
  }
}

void DecodeBlock(uint32_t format, const uint8_t* block, uint8_t out[64]) {
  switch (format) {
    case kFormatDxt1: Block<kFormatDxt1>(block, out); break;
    case kFormatDxt3: Block<kFormatDxt3>(block, out); break;
    case kFormatDxt5: Block<kFormatDxt5>(block, out); break;
    case kFormatDxn: Block<kFormatDxn>(block, out); break;
    case kFormatDxt5A: Block<kFormatDxt5A>(block, out); break;
    default: break;
  }
}

void DecodeTexel(uint32_t format, const uint8_t* element, uint8_t out[4],
                 const TextureSwitches& switches) {
  const bool high = switches.red4444High;
  switch (format) {
    case kFormat8: return Texel<kFormat8>(element, out, high);
    case kFormat1555: return Texel<kFormat1555>(element, out, high);
    case kFormat565: return Texel<kFormat565>(element, out, high);
    case kFormat8888: return Texel<kFormat8888>(element, out, high);
    case kFormat88: return Texel<kFormat88>(element, out, high);
    case kFormat4444: return Texel<kFormat4444>(element, out, high);
    case kFormat16: return Texel<kFormat16>(element, out, high);
    case kFormat16161616F: return Texel<kFormat16161616F>(element, out, high);
    case kFormat32323232F: return Texel<kFormat32323232F>(element, out, high);
    default: return Texel<0>(element, out, high);
  }
}

void DecodeColorBlock(const uint8_t block[8], uint8_t out[64], bool threeColourMode) {
  ColorBlock(block, out, threeColourMode);
}

void DecodeAlphaBlock(const uint8_t block[8], uint8_t out[64]) { AlphaBlock(block, out); }

bool DecodeTextureAt(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                     std::vector<uint8_t>& out, const TextureSwitches& switches) {
  if (fetch.fetchType() != kFetchConstantTexture) return false;
  Level level;
  if (!PrepareLevel(fetch, switches, level)) return false;
  const uint32_t width = fetch.widthMinusOne() + 1, height = fetch.heightMinusOne() + 1;
  if (width > kMaxDecodedSide || height > kMaxDecodedSide) return false;
  out.assign(size_t{width} * height * 4, 0);
  const DecodeJob job{&fetch, &level, source, sourceBytes, out.data(), width, height, 0,
                      switches.red4444High};
  if (!DecodeFormat(FoldTextureFormat(fetch.format()), job)) return false;
  ApplySwizzle(fetch, out);
  return true;
}

bool DecodeVolumeTextureAt(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                           std::vector<uint8_t>& out, const TextureSwitches& switches) {
  if (fetch.fetchType() != kFetchConstantTexture || fetch.dimension() != kTexture3D) return false;
  SurfaceGeometry g;
  if (!FetchGeometry(fetch, g)) return false;
  const uint32_t width = fetch.widthMinusOne() + 1, height = fetch.heightMinusOne() + 1;
  const uint32_t depth = fetch.depthMinusOne() + 1;
  if (uint64_t{width} * height * depth > kMaxDecodedTexels) return false;
  out.assign(size_t{width} * height * depth * 4, 0);
  const DecodeJob job{&fetch, nullptr, source, sourceBytes, out.data(), width, height, depth,
                      switches.red4444High};
  if (!DecodeFormat(FoldTextureFormat(fetch.format()), job)) return false;
  ApplySwizzle(fetch, out);
  return true;
}

bool UntileToLinear(const TextureFetch& fetch, const uint8_t* source, size_t sourceBytes,
                    uint8_t* destination, size_t destinationBytes, uint32_t rowPitch,
                    const TextureSwitches& switches) {
  if (fetch.fetchType() != kFetchConstantTexture) return false;
  if (!IsNativeUploadFormat(FoldTextureFormat(fetch.format()))) return false;
  Level level;
  if (!PrepareLevel(fetch, switches, level)) return false;
  const uint32_t k = level.g.log2Bytes;
  const uint64_t rowBytes = uint64_t{level.g.blocksWide} << k;
  if (rowPitch < rowBytes) return false;
  if (uint64_t{level.g.blocksHigh - 1} * rowPitch + rowBytes > destinationBytes) return false;
  switch (k) {
    case 1: {
      UntileSink<1> sink{destination, rowPitch};
      Walk<1>(level, fetch.endian(), source, sourceBytes, sink);
      return true;
    }
    case 3: {
      UntileSink<3> sink{destination, rowPitch};
      Walk<3>(level, fetch.endian(), source, sourceBytes, sink);
      return true;
    }
    case 4: {
      UntileSink<4> sink{destination, rowPitch};
      Walk<4>(level, fetch.endian(), source, sourceBytes, sink);
      return true;
    }
    default:
      return false;  // no native format of this element size
  }
}

}  // namespace quab2gpu

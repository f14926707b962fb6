#include "edram/guest_writeback.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "platform/guarded_copy.h"
#include "xenos/color_pack.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kPhysicalViewBytes = 0x20000000;  // the 512 MiB physical view
constexpr uint32_t kPhysicalViewOffset = 0xA0000000;
constexpr uint64_t kLoggedProblems = 4;
constexpr uint64_t kInterleaveSlack = 4096;

LogBudget& ClampedWrites() {
  static LogBudget budget;
  return budget;
}
LogBudget& FaultedWrites() {
  static LogBudget budget;
  return budget;
}

// One axis of the sampling: guest coordinate v of n maps to source texels [first, end).
struct SampleRange {
  uint32_t first;
  uint32_t end;
};

SampleRange RangeOf(uint64_t v, uint64_t n, uint64_t source, bool point) {
  uint64_t first;
  uint64_t end;
  if (point) {
    first = (2 * v + 1) * source / (2 * n);
    if (first > source - 1) first = source - 1;
    end = first + 1;
  } else {
    first = v * source / n;
    if (first > source - 1) first = source - 1;
    end = (v + 1) * source / n;
    if (end < first + 1) end = first + 1;
    if (end > source) end = source;
  }
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

// Everything the write loop needs; it runs inside GuardedCall, so a guest page that cannot be
// written abandons the loop, never the caller.
struct WriteJob {
  const uint8_t* data;
  uint32_t rowPitch;
  uint32_t format;
  uint32_t destInfo;
  bool depth;
  uint8_t depthFormat;
  bool point;
  bool swap;
  bool fixed16;
  bool fixed16Signed;
  uint32_t guestFormat;
  uint32_t log2Bytes;
  uint32_t endian;
  uint32_t pitch;  // tiled pitch, elements
  uint32_t x0, xEnd, y0, yEnd;  // the guest pixels written: [x0, xEnd) x [y0, yEnd)
  uint64_t n, m;                // the rectangle's rows and columns, which the sampling spreads
  uint32_t sourceWidth, sourceHeight;
  uint8_t* image;      // host address of the image's first byte
  uint64_t room;       // bytes from the image's first byte to the top of the physical view
  bool checkEachByte;  // some pixel may reach past the top
  const SampleRange* columns;  // per written column x - x0
  uint64_t bytesLeftOut;       // past the top
};

inline uint32_t SwapRedBlue8(uint32_t texel) {
  return (texel & 0xFF00FF00u) | ((texel & 0xFFu) << 16) | ((texel >> 16) & 0xFFu);
}

// A 32-bit pixel's bytes after an exchange of byte i with byte i ^ j.
inline uint32_t PermuteBytes(uint32_t value, uint32_t j) {
  switch (j & 3) {
    case 1:
      return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
    case 2:
      return (value << 16) | (value >> 16);
    case 3:
      return __builtin_bswap32(value);
    default:
      return value;
  }
}

void StorePixel(WriteJob& job, uint32_t offset, const uint8_t* bytes) {
  const uint32_t count = 1u << job.log2Bytes;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = EndianSwizzle(uint64_t{offset} + i, job.endian);
    if (job.checkEachByte && at >= job.room) {
      ++job.bytesLeftOut;
      continue;
    }
    job.image[at] = bytes[i];
  }
}

// 8_8_8_8 texels one to one into an 8_8_8_8 destination: each texel is the pixel's bytes, so the
// loop only swaps, tiles and orders them. Eight pixels share one tile offset: they lie in two
// runs of four at +0 and +32 bytes. The endian mode moves a pixel to another word of its 16-byte
// run (wordFlip) and reverses bytes inside the word (ByteFlip), both fixed for the whole write.
template <uint32_t ByteFlip, bool Swap>
inline uint32_t DirectTexel(const uint8_t* at) {
  uint32_t texel;
  std::memcpy(&texel, at, 4);
  if constexpr (Swap) texel = SwapRedBlue8(texel);
  return PermuteBytes(texel, ByteFlip);
}

// Four texels to a 16-byte run: swapped, their bytes flipped, their words reordered.
template <uint32_t ByteFlip, bool Swap>
inline void StoreFour(uint8_t* to, const uint8_t* from, uint32_t wordFlip) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  if constexpr (Swap) {
    const __m128i low = _mm_set1_epi32(0xFF);
    v = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFF00FF00u))),
                     _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                  _mm_and_si128(_mm_srli_epi32(v, 16), low)));
  }
  if constexpr ((ByteFlip & 1) != 0) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  if constexpr ((ByteFlip & 2) != 0) v = _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16));
  if (wordFlip == 4)
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
  else if (wordFlip == 8)
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
  else if (wordFlip == 12)
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}

// The average of the 2 x 2 texels at `at` (rows `pitch` bytes apart), each channel rounded half
// up: two channels a word in 16-bit lanes, which four texels cannot overflow.
inline uint32_t HalveTexels(const uint8_t* at, uint32_t pitch) {
  uint32_t t[4];
  std::memcpy(t, at, 8);
  std::memcpy(t + 2, at + pitch, 8);
  uint32_t even = 0x00020002u, odd = 0x00020002u;
  for (uint32_t i = 0; i < 4; ++i) {
    even += t[i] & 0x00FF00FFu;
    odd += (t[i] >> 8) & 0x00FF00FFu;
  }
  return ((even >> 2) & 0x00FF00FFu) | (((odd >> 2) & 0x00FF00FFu) << 8);
}

// Halve: the picture is twice the rectangle's size both ways (a 4X image), each pixel the
// average of its 2 x 2 texels; else one texel a pixel.
template <uint32_t ByteFlip, bool Swap, bool Halve>
void WriteRgba8Rows(WriteJob& job, uint32_t wordFlip) {
  for (uint32_t y = job.y0; y < job.yEnd; ++y) {
    const uint64_t sourceRow = Halve ? 2 * uint64_t{y - job.y0} : y - job.y0;
    const uint8_t* row = job.data + sourceRow * job.rowPitch -
                         uint64_t{job.x0} * (Halve ? 8 : 4);
    uint8_t* image = job.image;
    uint32_t halved[8];
    auto texels = [&](uint32_t x, uint32_t count) -> const uint8_t* {
      if constexpr (!Halve) {
        return row + uint64_t{x} * 4;
      } else {
        for (uint32_t t = 0; t < count; ++t)
          halved[t] = HalveTexels(row + uint64_t{x + t} * 8, job.rowPitch);
        return reinterpret_cast<const uint8_t*>(halved);
      }
    };
    auto one = [&](uint32_t x) {
      const uint32_t texel = DirectTexel<ByteFlip, Swap>(texels(x, 1));
      std::memcpy(image + (TiledOffset2D(x, y, job.pitch, 2) ^ wordFlip), &texel, 4);
    };
    uint32_t x = job.x0;
    for (; x < job.xEnd && (x & 7) != 0; ++x) one(x);
    auto eight = [&](uint32_t px, uint32_t base) {
      const uint8_t* from = texels(px, 8);
      // Base is 16-byte aligned, so the word flip only reorders the words of each run.
      StoreFour<ByteFlip, Swap>(image + base, from, wordFlip);
      StoreFour<ByteFlip, Swap>(image + base + 32, from + 16, wordFlip);
    };
    for (; x + 8 <= job.xEnd && (x & 31) != 0; x += 8) eight(x, TiledOffset2D(x, y, job.pitch, 2));
    // A whole tile row of 32: its four groups of eight differ only in bits 6 and 7.
    for (; x + 32 <= job.xEnd; x += 32) {
      const uint32_t base = TiledOffset2D(x, y, job.pitch, 2);
      const uint32_t rest = base & ~0xC0u;
      const uint32_t group = base >> 6;
      for (uint32_t j = 0; j < 4; ++j) eight(x + 8 * j, rest | ((group + j) & 3) << 6);
    }
    for (; x + 8 <= job.xEnd; x += 8) eight(x, TiledOffset2D(x, y, job.pitch, 2));
    for (; x < job.xEnd; ++x) one(x);
  }
}

template <bool Swap, bool Halve>
void WriteRgba8Direct(WriteJob& job, uint32_t mask) {
  const uint32_t wordFlip = mask & ~3u;
  switch (mask & 3) {
    case 0:
      return WriteRgba8Rows<0, Swap, Halve>(job, wordFlip);
    case 1:
      return WriteRgba8Rows<1, Swap, Halve>(job, wordFlip);
    case 2:
      return WriteRgba8Rows<2, Swap, Halve>(job, wordFlip);
    default:
      return WriteRgba8Rows<3, Swap, Halve>(job, wordFlip);
  }
}

template <bool Halve>
void WriteRgba8Direct(WriteJob& job) {
  const uint32_t mask = static_cast<uint32_t>(EndianSwizzle(0, job.endian));
  if (job.swap)
    WriteRgba8Direct<true, Halve>(job, mask);
  else
    WriteRgba8Direct<false, Halve>(job, mask);
}

void ReadTexel(const WriteJob& job, const uint8_t* texel, float out[4]) {
  if (job.format == 10) {
    for (int c = 0; c < 4; ++c) {
      uint16_t half;
      std::memcpy(&half, texel + 2 * c, 2);
      out[c] = HalfToFloat(half);
    }
  } else {
    for (int c = 0; c < 4; ++c) out[c] = texel[c] * (1.0f / 255.0f);
  }
}

void WriteGeneral(WriteJob& job) {
  const uint32_t texelBytes = job.depth ? 4 : (job.format == 10 ? 8 : 4);
  for (uint32_t y = job.y0; y < job.yEnd; ++y) {
    const SampleRange rows = RangeOf(y - job.y0, job.n, job.sourceHeight, job.point);
    for (uint32_t x = job.x0; x < job.xEnd; ++x) {
      const SampleRange cols = job.columns[x - job.x0];
      uint8_t bytes[16];
      if (job.depth) {
        float value;
        std::memcpy(&value, job.data + uint64_t{rows.first} * job.rowPitch +
                                uint64_t{cols.first} * texelBytes,
                    4);
        const uint32_t word = EncodeWritebackDepth(value, job.depthFormat);
        std::memcpy(bytes, &word, 4);
      } else {
        float sum[4] = {0, 0, 0, 0};
        for (uint32_t r = rows.first; r < rows.end; ++r) {
          const uint8_t* line = job.data + uint64_t{r} * job.rowPitch;
          for (uint32_t c = cols.first; c < cols.end; ++c) {
            float texel[4];
            ReadTexel(job, line + uint64_t{c} * texelBytes, texel);
            for (int k = 0; k < 4; ++k) sum[k] += texel[k];
          }
        }
        const float scale =
            1.0f / static_cast<float>(uint64_t{rows.end - rows.first} * (cols.end - cols.first));
        float rgba[4];
        for (int k = 0; k < 4; ++k) rgba[k] = sum[k] * scale;
        if (job.swap) std::swap(rgba[0], rgba[2]);
        if (job.fixed16)
          PackFixed16(job.guestFormat, rgba, job.fixed16Signed, bytes);
        else
          PackColor(job.guestFormat, rgba, bytes);
      }
      StorePixel(job, TiledOffset2D(x, y, job.pitch, job.log2Bytes), bytes);
    }
  }
}

// 8_8_8_8 texels box filtered (or point sampled) into an 8_8_8_8 destination in whole numbers:
// each channel's average over its texels, rounded half up, which is what the unorm packing of
// the average comes to; swapped and byte-ordered as the direct form does.
template <uint32_t ByteFlip, bool Swap>
void WriteRgba8Box(WriteJob& job, uint32_t wordFlip) {
  for (uint32_t y = job.y0; y < job.yEnd; ++y) {
    const SampleRange rows = RangeOf(y - job.y0, job.n, job.sourceHeight, job.point);
    for (uint32_t x = job.x0; x < job.xEnd; ++x) {
      const SampleRange cols = job.columns[x - job.x0];
      // Named sums, so they stay in registers.
      uint32_t red = 0, green = 0, blue = 0, alpha = 0;
      for (uint32_t r = rows.first; r < rows.end; ++r) {
        const uint8_t* texel = job.data + uint64_t{r} * job.rowPitch + uint64_t{cols.first} * 4;
        for (uint32_t c = cols.first; c < cols.end; ++c, texel += 4) {
          uint32_t t;
          std::memcpy(&t, texel, 4);
          red += t & 0xFF;
          green += (t >> 8) & 0xFF;
          blue += (t >> 16) & 0xFF;
          alpha += t >> 24;
        }
      }
      const uint32_t sum[4] = {red, green, blue, alpha};
      const uint64_t count = uint64_t{rows.end - rows.first} * (cols.end - cols.first);
      uint32_t pixel = 0;
      if ((count & (count - 1)) == 0) {
        // The common boxes (1, 2 x 2, 4 x 4 texels) divide by a shift.
        const int shift = __builtin_ctzll(count) + 1;
        for (int k = 0; k < 4; ++k)
          pixel |= static_cast<uint32_t>((2 * uint64_t{sum[k]} + count) >> shift) << (8 * k);
      } else {
        for (int k = 0; k < 4; ++k)
          pixel |= static_cast<uint32_t>((2 * uint64_t{sum[k]} + count) / (2 * count)) << (8 * k);
      }
      if constexpr (Swap) pixel = SwapRedBlue8(pixel);
      pixel = PermuteBytes(pixel, ByteFlip);
      std::memcpy(job.image + (TiledOffset2D(x, y, job.pitch, 2) ^ wordFlip), &pixel, 4);
    }
  }
}

template <bool Swap>
void WriteRgba8Box(WriteJob& job, uint32_t mask) {
  const uint32_t wordFlip = mask & ~3u;
  switch (mask & 3) {
    case 0:
      return WriteRgba8Box<0, Swap>(job, wordFlip);
    case 1:
      return WriteRgba8Box<1, Swap>(job, wordFlip);
    case 2:
      return WriteRgba8Box<2, Swap>(job, wordFlip);
    default:
      return WriteRgba8Box<3, Swap>(job, wordFlip);
  }
}

void RunJob(void* context) {
  WriteJob& job = *static_cast<WriteJob*>(context);
  const bool rgba8 = !job.depth && job.format == 28 &&
                     (job.guestFormat == 6 || job.guestFormat == 14) && !job.checkEachByte;
  if (rgba8 && job.sourceWidth == job.m && job.sourceHeight == job.n) {
    WriteRgba8Direct<false>(job);
  } else if (rgba8 && !job.point && job.sourceWidth == 2 * job.m &&
             job.sourceHeight == 2 * job.n) {
    WriteRgba8Direct<true>(job);
  } else if (rgba8) {
    const uint32_t mask = static_cast<uint32_t>(EndianSwizzle(0, job.endian));
    if (job.swap)
      WriteRgba8Box<true>(job, mask);
    else
      WriteRgba8Box<false>(job, mask);
  } else {
    WriteGeneral(job);
  }
}

uint32_t FloatDepth20e4(double d) {
  uint32_t exponent;
  double mantissa;
  if (d < 1.0 / 16384.0) {
    exponent = 0;
    mantissa = std::nearbyint(d * 17179869184.0);  // 2^34
  } else {
    int k = 0;
    std::frexp(d, &k);  // d = f x 2^k, f in [0.5, 1)
    exponent = k >= 2 ? 15 : (k < -12 ? 1 : static_cast<uint32_t>(k + 14));
    mantissa = std::round((std::ldexp(d, 15 - static_cast<int>(exponent)) - 1.0) * 1048576.0);
  }
  if (mantissa < 0) mantissa = 0;
  const uint32_t bits = mantissa > 0xFFFFF ? 0xFFFFFu : static_cast<uint32_t>(mantissa);
  return (exponent << 20) | bits;
}

}  // namespace

uint32_t EncodeWritebackDepth(float depth, uint8_t depthFormat) {
  double d = std::isnan(depth) ? 0.0 : depth;
  d = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d);
  const uint32_t value = depthFormat == kWritebackDepthFloat20e4
                             ? FloatDepth20e4(d)
                             : static_cast<uint32_t>(std::lround(d * 16777215.0));
  return value << 8;
}

bool PackFixed16(uint32_t format, const float rgba[4], bool isSigned, uint8_t bytes[16]) {
  std::memset(bytes, 0, 16);
  const uint32_t channels = format == 24 ? 1 : format == 25 ? 2 : format == 26 ? 4 : 0;
  if (channels == 0) return false;
  const float low = isSigned ? -32768.0f : 0.0f;
  const float high = isSigned ? 32767.0f : 65535.0f;
  for (uint32_t c = 0; c < channels; ++c) {
    float v = rgba[c];
    if (std::isnan(v)) v = 0.0f;
    v = v < low ? low : (v > high ? high : v);
    const uint16_t field = static_cast<uint16_t>(static_cast<int32_t>(std::lround(v)));
    bytes[2 * c] = static_cast<uint8_t>(field);
    bytes[2 * c + 1] = static_cast<uint8_t>(field >> 8);
  }
  return true;
}

void WritebackToGuest(const uint8_t* data, uint32_t rowPitch, uint32_t format,
                      uint32_t sourceWidth, uint32_t sourceHeight, uint32_t address,
                      uint32_t width, uint32_t destInfo, uint8_t depth, uint8_t depthFormat,
                      uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  static Switch pointSwitch("MOVRA_WRITEBACK_POINT");
  uint8_t* guestBase = GetHost().guestBase;
  if (guestBase == nullptr || data == nullptr || sourceWidth == 0 || sourceHeight == 0) return;
  WriteJob job{};
  job.depth = depth != 0;
  if (job.depth) {
    if (format != 41) return;
    job.log2Bytes = 2;
    job.point = true;
  } else {
    if (format != 28 && format != 10) return;
    job.guestFormat = (destInfo >> 7) & 63;
    if (!FormatBytesLog2(job.guestFormat, job.log2Bytes)) return;
    job.point = pointSwitch.on;
    job.swap = (destInfo >> 24) & 1;
    job.fixed16 = job.guestFormat >= 24 && job.guestFormat <= 26;
    job.fixed16Signed = DestinationIsSigned(destInfo);
  }
  if (y0 >= y1 || x0 >= x1) return;
  const uint32_t texelBytes = format == 10 ? 8 : 4;
  if (uint64_t{rowPitch} < uint64_t{sourceWidth} * texelBytes) return;

  job.data = data;
  job.rowPitch = rowPitch;
  job.format = format;
  job.destInfo = destInfo;
  job.depthFormat = depthFormat;
  job.endian = destInfo & 7;
  job.pitch = (width + 31) & ~31u;
  job.n = uint64_t{y1} - y0;
  job.m = uint64_t{x1} - x0;
  job.sourceWidth = sourceWidth;
  job.sourceHeight = sourceHeight;
  job.x0 = x0;
  job.xEnd = x1 < width ? x1 : width;  // the image's columns only
  job.y0 = y0;
  if (job.x0 >= job.xEnd) return;

  const uint32_t physical = address & 0x1FFFFFFF;
  job.image = guestBase + kPhysicalViewOffset + physical;
  job.room = kPhysicalViewBytes - physical;
  // Rows in blocks of 32: block b holds the bytes from about b x pitch x 32 pixels on, give or
  // take the bank and pipe interleave (under 2 KiB either way). Rows of blocks that start past
  // the top are not walked at all; near the top every byte is checked.
  const uint64_t blockBytes = uint64_t{job.pitch} * 32 << job.log2Bytes;
  const uint64_t blocksFit = (job.room + kInterleaveSlack + blockBytes - 1) / blockBytes;
  const uint64_t rowsFit = blocksFit * 32;
  job.yEnd = uint64_t{y1} < rowsFit ? y1 : static_cast<uint32_t>(rowsFit);
  const uint64_t blocksUsed = (uint64_t{job.yEnd} + 31) / 32;
  job.checkEachByte = blocksUsed * blockBytes + kInterleaveSlack > job.room;
  const bool cut = job.yEnd < y1;
  if (job.y0 >= job.yEnd) {
    if (ClampedWrites().Take(kLoggedProblems))
      LogPrintf("resolve: write-back to %08X starts past the top of guest memory; nothing written",
                physical);
    return;
  }

  std::vector<SampleRange> columns(job.xEnd - job.x0);
  for (uint32_t x = job.x0; x < job.xEnd; ++x)
    columns[x - job.x0] = RangeOf(x - x0, job.m, sourceWidth, job.point);
  job.columns = columns.data();

  uint32_t fault = 0;
  const bool finished = GuardedCall(RunJob, &job, &fault);
  if (!finished) {
    if (FaultedWrites().Take(kLoggedProblems))
      LogPrintf("resolve: write-back to %08X stopped at a guest page it cannot write (%08X)",
                physical, fault);
    return;
  }
  if (cut || job.bytesLeftOut != 0) {
    if (ClampedWrites().Take(kLoggedProblems))
      LogPrintf("resolve: write-back to %08X (%ux%u) runs past the top of guest memory; only "
                "what fits was written",
                physical, width, y1);
  }
}

uint64_t WritebackClampedCount() { return ClampedWrites().Count(); }
uint64_t WritebackFaultCount() { return FaultedWrites().Count(); }

}  // namespace quab2gpu

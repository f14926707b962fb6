#include "xenos/texture_decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOVRA_X86 1
#endif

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
  bool narrowCopies;
};

bool PrepareLevel(const TextureFetch& fetch, const TextureSwitches& switches, Level& level) {
  if (!FetchGeometry(fetch, level.g)) return false;
  level.narrowCopies = switches.narrowCopies;
  level.tiled = fetch.tiled();
  level.tiledPitch = Align32(level.g.rowBlocks);
  PackedMipOffset(fetch, level.g.edge, level.packedX, level.packedY, switches);
  return true;
}

// ---- endian modes ----

// The mode that applies to elements of 2^K bytes: a swap unit larger than the element is none.
template <uint32_t K, uint32_t E>
constexpr uint32_t kSwapOf = (K == 0 || (E >= 2 && K < 2)) ? 0 : E;

// The endian mode on whole elements laid end to end: the swap units never cross an element, so
// a run of elements swaps as one, eight bytes at a time.
template <uint32_t S>
inline uint64_t Swap64(uint64_t v) {
  if constexpr (S == 1)
    return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  else if constexpr (S == 2)
    return std::rotl(__builtin_bswap64(v), 32);
  else if constexpr (S == 3)
    return ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  else
    return v;
}

template <uint32_t K, uint32_t E>
inline void SwapRun(uint8_t* bytes, uint32_t size) {
  constexpr uint32_t S = kSwapOf<K, E>;
  if constexpr (S != 0) {
    uint32_t at = 0;
    for (; at + 8 <= size; at += 8) {
      uint64_t v;
      std::memcpy(&v, bytes + at, 8);
      v = Swap64<S>(v);
      std::memcpy(bytes + at, &v, 8);
    }
    // A tail of one 32-bit unit (two 16-bit units under mode 1) or one 16-bit unit.
    if constexpr (S == 1 && K == 1) {
      for (; at + 2 <= size; at += 2) std::swap(bytes[at], bytes[at + 1]);
    } else if (at < size) {
      uint64_t v = 0;
      std::memcpy(&v, bytes + at, 4);
      v = Swap64<S>(v);
      std::memcpy(bytes + at, &v, 4);
    }
  }
}

// 16 bytes of whole elements copied and swapped in one pass.
template <uint32_t K, uint32_t E>
inline void CopySwapped16(uint8_t* out, const uint8_t* in) {
  constexpr uint32_t S = kSwapOf<K, E>;
#if defined(MOVRA_X86)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  if constexpr (S == 1 || S == 2) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  if constexpr (S == 2 || S == 3) v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
#else
  uint64_t v[2];
  std::memcpy(v, in, 16);
  v[0] = Swap64<S>(v[0]);
  v[1] = Swap64<S>(v[1]);
  std::memcpy(out, v, 16);
#endif
}

// A run of whole elements copied and swapped.
template <uint32_t K, uint32_t E>
inline void CopySwapped(uint8_t* out, const uint8_t* in, uint32_t size) {
  uint32_t at = 0;
  for (; at + 16 <= size; at += 16) CopySwapped16<K, E>(out + at, in + at);
  if (at < size) {
    std::memcpy(out + at, in + at, size - at);
    SwapRun<K, E>(out + at, size - at);
  }
}

// ---- walking a level's elements ----

constexpr uint32_t kChunkElements = 32;  // at most one tile row of elements at a time

inline uint32_t LowBits(uint32_t count) {
  return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
}

// Copies `count` elements from base + offsets[t], swapped; elements outside the source become
// zero. Returns the mask of those read.
template <uint32_t K, uint32_t E>
inline uint32_t GatherElements(uint8_t* out, const uint8_t* source, size_t sourceBytes,
                               uint64_t base, const uint32_t* offsets, uint32_t count) {
  constexpr uint32_t size = 1u << K;
  if (base >= sourceBytes) {  // offsets are never negative: all of them lie past the source
    std::memset(out, 0, size_t{count} << K);
    return 0;
  }
  uint32_t read = 0;
  for (uint32_t t = 0; t < count; ++t) {
    const uint64_t at = base + offsets[t];
    if (at + size <= sourceBytes) {
      std::memcpy(out + (t << K), source + at, size);
      read |= 1u << t;
    } else {
      std::memset(out + (t << K), 0, size);
    }
  }
  SwapRun<K, E>(out, count << K);
  return read;
}

// Elements of 2 bytes and more: the rows of a tile fall into blocks of `kBlockRows` rows whose
// 32 columns fill one contiguous run of the tile (rows 2r and 2r + 1 for elements of 4 bytes and
// more, four rows for 2-byte ones), laid out the same way in every block of the same bit 3 of
// y (the pipe rotation).
template <uint32_t K>
constexpr uint32_t kBlockRows = K >= 2 ? 2 : (K == 1 ? 4 : 0);

template <uint32_t K>
struct BlockPlan;

// Copies the runs of one block (BlockPlan<K>::kRuns runs of 16 bytes from `block`, in source
// order) to target + offsets[run], swapped.
template <uint32_t K, uint32_t E>
void CopyBlockSse2(uint8_t* target, const size_t* offsets, const uint8_t* block) {
  for (uint32_t run = 0; run < BlockPlan<K>::kRuns; ++run)
    CopySwapped16<K, E>(target + offsets[run], block + 16 * run);
}

// Whether this processor runs the 32-byte forms, asked once.
bool WideCopies() {
#if defined(MOVRA_X86)
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}

// Elements of 2 bytes and more: 32 rows of `kSpanColumns` columns (one tile, two for 2-byte
// elements) fill 4 KiB or more of the source without a gap, in the same order in every span of
// a surface whose pitch is a multiple of the span's width.
template <uint32_t K>
constexpr uint32_t kSpanColumns = K == 1 ? 64 : 32;

template <uint32_t K>
struct SpanPlan {
  static constexpr uint32_t kRuns = K == 0 ? 2 : (32 * kSpanColumns<K> << K) / 16;
  // For each 16-byte run of a span, in source order: its row and its first column.
  uint8_t row[kRuns];
  uint8_t column[kRuns];

  SpanPlan() {
    if constexpr (K != 0) {
      for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < kSpanColumns<K>; x += 16 >> K) {
          const uint32_t run = TiledOffset2D(x, y, kSpanColumns<K>, K) / 16;
          row[run] = static_cast<uint8_t>(y);
          column[run] = static_cast<uint8_t>(x);
        }
    }
  }
};

template <uint32_t K, uint32_t E>
void CopySpanSse2(uint8_t* target, const size_t* offsets, const uint8_t* span) {
  for (uint32_t run = 0; run < SpanPlan<K>::kRuns; ++run)
    CopySwapped16<K, E>(target + offsets[run], span + 16 * run);
}

// The 32-byte form. A 16-byte run holds consecutive columns of one row, and the 16 bytes after
// it the same columns of the next row (bit 0 of y is bit 4 of the offset). So two 32-byte loads
// of the runs at columns c and c + 16 / 2^K of rows 2r and 2r + 1 give, after one exchange of
// 16-byte lanes, 32 bytes of row 2r and 32 of row 2r + 1: a pair. Whole 32-byte stores matter
// more than the loads: the rows are written a cache line in two stores rather than four, and
// an upload ring's rows start on a cache line. A pair plan lists the pairs of an area in source
// order: where its two loads start and which row and column it fills.
template <uint32_t K, uint32_t Rows, uint32_t Columns>
struct PairPlan {
  static constexpr uint32_t kPairs = K == 0 ? 1 : (Rows * Columns << K) / 64;
  static_assert((Rows * Columns << K) <= 65536, "source offsets are 16-bit");
  uint16_t first[kPairs], second[kPairs];
  uint8_t row[kPairs], column[kPairs];

  // `at`(x, y): the byte offset of element (x, y) from the start of the area.
  template <typename At>
  explicit PairPlan(At at) {
    if constexpr (K != 0) {
      constexpr uint32_t half = 16 >> K;  // columns in a run
      uint32_t count = 0;
      for (uint32_t y = 0; y < Rows; y += 2)
        for (uint32_t x = 0; x < Columns; x += 2 * half) {
          first[count] = static_cast<uint16_t>(at(x, y));
          second[count] = static_cast<uint16_t>(at(x + half, y));
          row[count] = static_cast<uint8_t>(y);
          column[count] = static_cast<uint8_t>(x);
          ++count;
        }
      // Source order, so the loads stream.
      for (uint32_t a = 1; a < count; ++a)
        for (uint32_t b = a; b > 0 && first[b - 1] > first[b]; --b) {
          std::swap(first[b - 1], first[b]);
          std::swap(second[b - 1], second[b]);
          std::swap(row[b - 1], row[b]);
          std::swap(column[b - 1], column[b]);
        }
    }
  }
};

// A pair placed for a row stride: its two source offsets and its first destination byte.
struct PlacedPair {
  uint32_t first, second;
  size_t destination;
};

template <uint32_t K, uint32_t Rows, uint32_t Columns>
void PlacePairs(const PairPlan<K, Rows, Columns>& plan, size_t stride, PlacedPair* placed) {
  for (uint32_t p = 0; p < plan.kPairs; ++p)
    placed[p] = {plan.first[p], plan.second[p], plan.row[p] * stride + (plan.column[p] << K)};
}

#if defined(MOVRA_X86)
template <uint32_t K, uint32_t E>
__attribute__((target("avx2"))) void CopyPairsAvx2(uint8_t* target, size_t stride,
                                                   const PlacedPair* pairs, uint32_t count,
                                                   const uint8_t* area) {
  constexpr uint32_t S = kSwapOf<K, E>;
  // Source byte of each destination byte inside a 16-byte lane.
  const __m256i order = S == 1   ? _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13,
                                                    12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8,
                                                    11, 10, 13, 12, 15, 14)
                        : S == 2 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15,
                                                    14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10,
                                                    9, 8, 15, 14, 13, 12)
                                 : _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14,
                                                    15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11,
                                                    8, 9, 14, 15, 12, 13);
  for (uint32_t p = 0; p < count; ++p) {
    const PlacedPair& pair = pairs[p];
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(area + pair.first));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(area + pair.second));
    if constexpr (S != 0) {
      a = _mm256_shuffle_epi8(a, order);
      b = _mm256_shuffle_epi8(b, order);
    }
    uint8_t* out = target + pair.destination;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + stride),
                        _mm256_permute2x128_si256(a, b, 0x31));
  }
}
#endif

// The byte offset of element (x, y) of a block from the block's start, for blocks with bit 3
// of y clear (high 0) and set (high 1).
template <uint32_t K>
uint32_t BlockOffset(uint32_t x, uint32_t y, uint32_t high) {
  const uint32_t start = TiledOffset2D(0, 8 * high, 32, K) & ~0xC0u;
  return TiledOffset2D(x, 8 * high + y, 32, K) - start;
}

template <uint32_t K>
struct BlockPlan {
  static constexpr uint32_t kBytes = kBlockRows<K> * (32u << K);
  static constexpr uint32_t kRuns = kBytes ? kBytes / 16 : 2;  // 1-byte elements have no blocks
  // For each 16-byte run of a block, in source order: its row in the block and its first
  // column, for blocks with bit 3 of y clear and set.
  uint8_t row[2][kRuns];
  uint8_t column[2][kRuns];

  BlockPlan() {
    constexpr uint32_t perRun = 16 >> K;
    for (uint32_t high = 0; high < 2; ++high) {
      const uint32_t start = TiledOffset2D(0, 8 * high, 32, K) & ~0xC0u;
      for (uint32_t r = 0; r < kBlockRows<K>; ++r)
        for (uint32_t x = 0; x < 32; x += perRun) {
          const uint32_t run = (TiledOffset2D(x, 8 * high + r, 32, K) - start) / 16;
          row[high][run] = static_cast<uint8_t>(r);
          column[high][run] = static_cast<uint8_t>(x);
        }
    }
  }
};

// The sinks take a 2D level's elements in chunks of up to 32 consecutive columns of one row:
// Target(j, i) gives the buffer for the chunk starting at column j of row i, which receives its
// elements end to end, byte-swapped, with elements outside the source span zero; Consume then
// sees which of them were read (bit t for column j + t). BlockTarget(j, i, stride) and
// ConsumeBlock do the same for 32 columns of up to four rows at once, `stride` bytes apart.
//
// A tiled level is walked a 32 × 32 tile at a time, and inside whole tiles a block of rows at a
// time in the order of the source bytes, so the reads stream through memory.
template <uint32_t K, uint32_t E, typename Sink>
void WalkTiled(const Level& level, const uint8_t* source, size_t sourceBytes, Sink& sink) {
  constexpr uint32_t size = 1u << K;
  // The eight elements of a group (x & ~7 fixed) keep fixed distances from the first; runs of
  // 16 bytes (8 for one-byte elements) of them lie together.
  constexpr uint32_t runBytes = K == 0 ? 8 : 16;
  constexpr uint32_t perRun = runBytes >> K;
  constexpr uint32_t blockRows = kBlockRows<K>;
  uint32_t delta[8];
  for (uint32_t t = 0; t < 8; ++t) delta[t] = TiledOffset2D(t, 0, 32, K);
  const uint64_t groupEnd = delta[7] + size;
  const uint32_t wide = level.g.blocksWide, high = level.g.blocksHigh;
  const uint32_t pitch = level.tiledPitch;
  constexpr uint32_t spanColumns = kSpanColumns<K>;
  constexpr uint64_t spanBytes = uint64_t{32 * spanColumns} << K;
  // With 32-byte copies, spans and blocks go a pair of rows at a time (PairPlan); else a 16-byte
  // run at a time. Either plan is placed once for the sink's row stride.
  const bool pairs = K != 0 && !level.narrowCopies && WideCopies();
  using BlockPairs = PairPlan<K, blockRows, 32>;
  using SpanPairs = PairPlan<K, 32, spanColumns>;
  static const BlockPairs blockPairs[2] = {
      BlockPairs([](uint32_t x, uint32_t y) { return BlockOffset<K>(x, y, 0); }),
      BlockPairs([](uint32_t x, uint32_t y) { return BlockOffset<K>(x, y, 1); })};
  static const SpanPairs spanPairs(
      [](uint32_t x, uint32_t y) { return TiledOffset2D(x, y, spanColumns, K); });
  PlacedPair blockPlacedPairs[2][BlockPairs::kPairs];
  PlacedPair spanPlacedPairs[SpanPairs::kPairs];
  static const BlockPlan<K> plan;
  // The plan's runs as byte offsets from a block's first row in the sink, for its row stride.
  size_t placed[2][BlockPlan<K>::kRuns];
  size_t placedStride = 0;
  // Whole spans go straight to sinks that take rows in place.
  const bool spans = K != 0 && Sink::kInPlace && pitch % spanColumns == 0;
  static const SpanPlan<K> spanPlan;
  size_t spanPlaced[SpanPlan<K>::kRuns];
  size_t spanStride = 0;

  for (uint32_t i0 = 0; i0 < high;) {
    const uint32_t y0 = level.packedY + i0;
    const uint32_t rows = std::min(32 - (y0 & 31), high - i0);
    for (uint32_t j0 = 0; j0 < wide;) {
      const uint32_t x0 = level.packedX + j0;
      if (spans && rows == 32 && (y0 & 31) == 0 && x0 % spanColumns == 0 &&
          wide - j0 >= spanColumns) {
        const uint32_t start = TiledOffset2D(x0, y0, pitch, K);
        if (start + spanBytes <= sourceBytes) {
          size_t stride;
          uint8_t* target = sink.BlockTarget(j0, i0, stride);
          if (stride != spanStride) {
            if (pairs)
              PlacePairs(spanPairs, stride, spanPlacedPairs);
            else
              for (uint32_t run = 0; run < SpanPlan<K>::kRuns; ++run)
                spanPlaced[run] = spanPlan.row[run] * stride + (spanPlan.column[run] << K);
            spanStride = stride;
          }
#if defined(MOVRA_X86)
          if (pairs)
            CopyPairsAvx2<K, E>(target, stride, spanPlacedPairs, SpanPairs::kPairs,
                                source + start);
          else
#endif
            CopySpanSse2<K, E>(target, spanPlaced, source + start);
          j0 += spanColumns;
          continue;
        }
      }
      const uint32_t end = j0 + std::min(32 - (x0 & 31), wide - j0);  // the tile's last column + 1
      const bool wholeTileRow = blockRows != 0 && (x0 & 31) == 0 && end - j0 == 32;
      for (uint32_t r = 0; r < rows;) {
        const uint32_t i = i0 + r, y = y0 + r;
        if (wholeTileRow && (y % (blockRows ? blockRows : 1)) == 0 && r + blockRows <= rows) {
          const uint32_t start = TiledOffset2D(x0, y, pitch, K) & ~0xC0u;
          if (uint64_t{start} + BlockPlan<K>::kBytes <= sourceBytes) {
            size_t stride;
            uint8_t* target = sink.BlockTarget(j0, i, stride);
            if (stride != placedStride) {
              for (uint32_t w = 0; w < 2; ++w) {
                if (pairs)
                  PlacePairs(blockPairs[w], stride, blockPlacedPairs[w]);
                else
                  for (uint32_t run = 0; run < BlockPlan<K>::kRuns; ++run)
                    placed[w][run] = plan.row[w][run] * stride + (plan.column[w][run] << K);
              }
              placedStride = stride;
            }
#if defined(MOVRA_X86)
            if (pairs)
              CopyPairsAvx2<K, E>(target, stride, blockPlacedPairs[(y >> 3) & 1],
                                  BlockPairs::kPairs, source + start);
            else
#endif
              CopyBlockSse2<K, E>(target, placed[(y >> 3) & 1], source + start);
            sink.ConsumeBlock(j0, i, blockRows, target, stride);
            r += blockRows;
            continue;
          }
        }
        const uint32_t pipeBase = (y & 8) >> 2;
        for (uint32_t j = j0; j < end;) {
          const uint32_t x = level.packedX + j;
          uint8_t* target = sink.Target(j, i);
          uint32_t count, read = 0;
          if ((x & 7) == 0 && end - j >= 8) {
            // Whole groups to the end of the tile: one address, then only the pipe bits (6 and
            // 7) change from group to group.
            const uint32_t groups = (end - j) / 8;
            const uint32_t tile = TiledOffset2D(x, y, pitch, K) & ~0xC0u;
            count = groups * 8;
            for (uint32_t g = 0; g < groups; ++g) {
              const uint32_t base = tile | (((pipeBase + (x >> 3) + g) & 3) << 6);
              uint8_t* out = target + ((g * 8) << K);
              if (base + groupEnd > sourceBytes) {
                read |= GatherElements<K, E>(out, source, sourceBytes, base, delta, 8) << (8 * g);
                continue;
              }
              for (uint32_t run = 0; run < 8 / perRun; ++run) {
                const uint8_t* in = source + base + delta[run * perRun];
                if constexpr (runBytes == 16)
                  CopySwapped16<K, E>(out + run * runBytes, in);
                else
                  std::memcpy(out + run * runBytes, in, runBytes);
              }
              read |= 0xFFu << (8 * g);
            }
          } else {
            const uint32_t first = x & 7;
            count = std::min(8 - first, end - j);
            read = GatherElements<K, E>(target, source, sourceBytes,
                                        TiledOffset2D(x & ~7u, y, pitch, K), delta + first, count);
          }
          sink.Consume(j, i, count, read, target);
          j += count;
        }
        ++r;
      }
      j0 = end;
    }
    i0 += rows;
  }
}

template <uint32_t K, uint32_t E, typename Sink>
void WalkLinear(const Level& level, const uint8_t* source, size_t sourceBytes, Sink& sink) {
  uint32_t steps[kChunkElements];
  for (uint32_t t = 0; t < kChunkElements; ++t) steps[t] = t << K;
  const uint32_t wide = level.g.blocksWide;
  for (uint32_t i = 0; i < level.g.blocksHigh; ++i) {
    const uint64_t rowStart =
        ((uint64_t{i} + level.packedY) * level.g.rowBlocks + level.packedX) << K;
    for (uint32_t j = 0; j < wide;) {
      const uint32_t count = std::min(kChunkElements, wide - j);
      uint8_t* target = sink.Target(j, i);
      const uint64_t at = rowStart + (uint64_t{j} << K);
      uint32_t read;
      if (at + (uint64_t{count} << K) <= sourceBytes) {
        CopySwapped<K, E>(target, source + at, count << K);
        read = LowBits(count);
      } else {
        read = GatherElements<K, E>(target, source, sourceBytes, at, steps, count);
      }
      sink.Consume(j, i, count, read, target);
      j += count;
    }
  }
}

template <uint32_t K, uint32_t E, typename Sink>
void WalkLevel(const Level& level, const uint8_t* source, size_t sourceBytes, Sink& sink) {
  if (level.tiled)
    WalkTiled<K, E>(level, source, sourceBytes, sink);
  else
    WalkLinear<K, E>(level, source, sourceBytes, sink);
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

// 5- and 6-bit channels widened with truncating divisions: x × 255 / 31 and x × 255 / 63.
template <uint32_t Bits>
struct Widened {
  uint8_t values[1u << Bits];
  constexpr Widened() : values() {
    for (uint32_t x = 0; x < (1u << Bits); ++x)
      values[x] = static_cast<uint8_t>(x * 255 / ((1u << Bits) - 1));
  }
};
constexpr Widened<5> kWidened5;
constexpr Widened<6> kWidened6;

inline uint8_t Expand5(uint32_t v) { return kWidened5.values[v & 31]; }
inline uint8_t Expand6(uint32_t v) { return kWidened6.values[v & 63]; }

inline void Put(uint8_t* t, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  const uint32_t texel = (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16 | a << 24;
  std::memcpy(t, &texel, 4);
}

// min(h, 1) × 255 + 0.5, truncated, in exact integer arithmetic without branches; negative
// halves give 0 and the top exponent counts like any other:
//   (1 + m / 1024) × 2^(e - 15) × 255 + 1/2 = ((1024 + m) × 255 × 2^e + 2^24) / 2^25,
// and a denormal m / 1024 × 2^-14 is the same with e = 1 and no leading one. From e = 15 on
// the value is 255 or more.
inline uint8_t HalfToUnorm(uint32_t h) {
  const uint32_t exponent = (h >> 10) & 31, mantissa = h & 1023;
  const uint32_t normal = exponent != 0;
  const uint64_t significand = uint64_t{(normal << 10) | mantissa} * 255;
  const uint32_t shift = std::min(exponent, 15u) + 1 - normal;
  const uint32_t value = static_cast<uint32_t>(((significand << shift) + (1u << 24)) >> 25);
  return static_cast<uint8_t>(std::min(value, 255u) & (((h >> 15) & 1) - 1));
}

// min(f, 1) × 255 + 0.5, truncated, for f above 0; 0 otherwise (also for NaN).
inline uint8_t FloatToUnorm(const uint8_t* b) {
  float f;
  std::memcpy(&f, b, 4);
  f = f > 0.0f ? f : 0.0f;
  f = f < 1.0f ? f : 1.0f;
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

#if defined(MOVRA_X86)
// Four floats to unorm bytes at once: the rule of FloatToUnorm, with values below the smallest
// normal float (they give 0 anyway) dropped first so no denormal reaches an arithmetic unit.
inline void FloatsToTexel(__m128 f, uint8_t* t) {
  const __m128 smallest = _mm_set1_ps(1.17549435e-38f);
  f = _mm_and_ps(f, _mm_cmpge_ps(f, smallest));  // negatives, NaN and denormals: 0
  f = _mm_min_ps(f, _mm_set1_ps(1.0f));
  f = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
  __m128i v = _mm_cvttps_epi32(f);
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  const uint32_t texel = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(t, &texel, 4);
}

// Four halves to floats exactly: normal ones by moving their bits, denormal ones through an
// integer conversion; negative ones to -0 or below.
inline __m128 HalvesToFloats(const uint8_t* e) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i h = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e)), zero);
  const __m128i magnitude = _mm_and_si128(h, _mm_set1_epi32(0x7FFF));
  const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
  const __m128 normal = _mm_castsi128_ps(
      _mm_add_epi32(_mm_slli_epi32(magnitude, 13), _mm_set1_epi32((127 - 15) << 23)));
  const __m128 denormal = _mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(1.0f / 16777216));
  const __m128 isDenormal = _mm_castsi128_ps(_mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x400)));
  const __m128 value = _mm_or_ps(_mm_and_ps(isDenormal, denormal), _mm_andnot_ps(isDenormal, normal));
  return _mm_or_ps(value, _mm_castsi128_ps(sign));
}
#endif

template <uint32_t F>
inline void Texel(const uint8_t* e, uint8_t* t, bool red4444High) {
  if constexpr (F == kFormat8) {
    Put(t, e[0], e[0], e[0], 255);
  } else if constexpr (F == kFormat1555) {
    const uint32_t v = Little16(e);
    Put(t, Expand5(v >> 10), Expand5(v >> 5), Expand5(v), (v & 0x8000) ? 255 : 0);
  } else if constexpr (F == kFormat565) {
    const uint32_t v = Little16(e);
    Put(t, Expand5(v >> 11), Expand6(v >> 5), Expand5(v), 255);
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

// The texels of whole levels: the float formats four channels at a time where the processor
// allows, with the same results as Texel.
template <uint32_t F>
inline void LevelTexel(const uint8_t* e, uint8_t* t, bool red4444High) {
#if defined(MOVRA_X86)
  if constexpr (F == kFormat16161616F) return FloatsToTexel(HalvesToFloats(e), t);
  if constexpr (F == kFormat32323232F)
    return FloatsToTexel(_mm_loadu_ps(reinterpret_cast<const float*>(e)), t);
#endif
  Texel<F>(e, t, red4444High);
}

// ---- blocks ----

// The colour half of a block into a 4 × 4 texel square whose rows are `stride` bytes apart.
void ColorBlockTo(const uint8_t* block, uint8_t* out, size_t stride, bool threeColourMode) {
  const uint32_t c0 = Little16(block), c1 = Little16(block + 2);
  const uint32_t r0 = Expand5(c0 >> 11), g0 = Expand6(c0 >> 5), b0 = Expand5(c0);
  const uint32_t r1 = Expand5(c1 >> 11), g1 = Expand6(c1 >> 5), b1 = Expand5(c1);
  auto pack = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
  };
  // Both palettes, then a choice without a branch: blocks of both kinds mix freely.
  const bool three = threeColourMode && c0 <= c1;
  const uint32_t half = pack((r0 + r1) / 2, (g0 + g1) / 2, (b0 + b1) / 2, 255);
  const uint32_t third0 = pack((2 * r0 + r1) / 3, (2 * g0 + g1) / 3, (2 * b0 + b1) / 3, 255);
  const uint32_t third1 = pack((r0 + 2 * r1) / 3, (g0 + 2 * g1) / 3, (b0 + 2 * b1) / 3, 255);
  const uint32_t palette[4] = {pack(r0, g0, b0, 255), pack(r1, g1, b1, 255),
                               three ? half : third0, three ? 0u : third1};
  uint32_t indices;
  std::memcpy(&indices, block + 4, 4);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c)
      std::memcpy(out + r * stride + 4 * c, &palette[(indices >> (8 * r + 2 * c)) & 3], 4);
}

// The 16 values of an alpha half, in texel order. Both palettes are made, packed eight bytes
// in a word, and one is chosen without a branch.
void AlphaValues(const uint8_t* block, uint8_t values[16]) {
  const uint32_t a0 = block[0], a1 = block[1];
  uint64_t sevenths = a0 | a1 << 8, fifths = sevenths | uint64_t{255} << 56;
  for (uint32_t i = 1; i <= 6; ++i)
    sevenths |= uint64_t{((7 - i) * a0 + i * a1) / 7} << (8 * (i + 1));
  for (uint32_t i = 1; i <= 4; ++i)
    fifths |= uint64_t{((5 - i) * a0 + i * a1) / 5} << (8 * (i + 1));
  const uint64_t palette = a0 > a1 ? sevenths : fifths;
  // The little-endian 48-bit index field above the end points, read as one word (the block
  // was just stored whole).
  uint64_t word;
  std::memcpy(&word, block, 8);
  const uint64_t indices = word >> 16;
  for (uint32_t i = 0; i < 16; ++i)
    values[i] = static_cast<uint8_t>(palette >> (8 * ((indices >> (3 * i)) & 7)));
}

// One block of format F into a 4 × 4 texel square whose rows are `stride` bytes apart.
template <uint32_t F>
inline void BlockTo(const uint8_t* block, uint8_t* out, size_t stride) {
  auto texel = [&](uint32_t i) { return out + (i / 4) * stride + 4 * (i % 4); };
  if constexpr (F == kFormatDxt1) {
    ColorBlockTo(block, out, stride, true);
  } else if constexpr (F == kFormatDxt3) {
    ColorBlockTo(block + 8, out, stride, false);
    for (uint32_t q = 0; q < 8; ++q) {
      texel(2 * q)[3] = static_cast<uint8_t>((block[q] & 15) * 17);
      texel(2 * q + 1)[3] = static_cast<uint8_t>((block[q] >> 4) * 17);
    }
  } else if constexpr (F == kFormatDxt5) {
    ColorBlockTo(block + 8, out, stride, false);
    uint8_t alpha[16];
    AlphaValues(block, alpha);
    for (uint32_t i = 0; i < 16; ++i) texel(i)[3] = alpha[i];
  } else if constexpr (F == kFormatDxn) {
    uint8_t a[16], b[16];
    AlphaValues(block, a);
    AlphaValues(block + 8, b);
    for (uint32_t i = 0; i < 16; ++i) Put(texel(i), a[i], b[i], 0, 255);
  } else if constexpr (F == kFormatDxt5A) {
    uint8_t a[16];
    AlphaValues(block, a);
    for (uint32_t i = 0; i < 16; ++i) Put(texel(i), a[i], a[i], a[i], a[i]);
  }
}

// ---- sinks ----

// Decodes each chunk into the output picture of width × height texels (the slice at `picture`).
template <uint32_t F, uint32_t K, bool Blocks>
struct DecodeSink {
  static constexpr bool kInPlace = F == kFormat8888;  // BlockTarget takes rows in place
  uint8_t* picture;
  uint32_t width, height;
  bool red4444High;

  DecodeSink(uint8_t* picture, uint32_t width, uint32_t height, bool red4444High)
      : picture(picture), width(width), height(height), red4444High(red4444High) {}

  alignas(16) uint8_t chunks[4][kChunkElements << 4];  // one for each of four rows
  alignas(16) uint8_t staged[4 * kChunkElements * 16];  // four texel rows of a chunk of blocks

  // "8888" texels are RGBA8 as they are: the walker puts them in place, and elements outside
  // the source arrive as the zeros the picture already holds.
  uint8_t* Target(uint32_t j, uint32_t i) {
    if constexpr (F == kFormat8888) return picture + (size_t{i} * width + j) * 4;
    return chunks[0];
  }
  uint8_t* BlockTarget(uint32_t j, uint32_t i, size_t& stride) {
    stride = F == kFormat8888 ? size_t{width} * 4 : sizeof(chunks[0]);
    return F == kFormat8888 ? Target(j, i) : chunks[0];
  }
  void ConsumeBlock(uint32_t j, uint32_t i, uint32_t rows, const uint8_t*, size_t) {
    for (uint32_t b = 0; b < rows; ++b) Consume(j, i + b, 32, 0xFFFFFFFFu, chunks[b]);
  }

  void Consume(uint32_t j, uint32_t i, uint32_t count, uint32_t read, const uint8_t* elements) {
    if constexpr (F == kFormat8888) {
      return;
    } else if constexpr (Blocks) {
      // The chunk's blocks go to four staged rows first, then out in four long copies: stores
      // that run along the picture's rows are far cheaper than 16-byte pieces of four rows.
      const uint32_t top = 4 * i, left = 4 * j;
      constexpr size_t stagedStride = kChunkElements * 16;
      for (uint32_t t = 0; t < count; ++t) {
        uint8_t* square = staged + 16 * t;
        if (read >> t & 1) {
          BlockTo<F>(elements + (t << K), square, stagedStride);
        } else {
          for (uint32_t r = 0; r < 4; ++r) std::memset(square + r * stagedStride, 0, 16);
        }
      }
      // Texels past the level's right or bottom edge are dropped.
      const uint32_t columns = std::min(4 * count, width - left), rows = std::min(4u, height - top);
      const size_t stride = size_t{width} * 4;
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(picture + (top + r) * stride + size_t{left} * 4, staged + r * stagedStride,
                    size_t{columns} * 4);
    } else {
      uint8_t* out = picture + (size_t{i} * width + j) * 4;
      for (uint32_t t = 0; t < count; ++t)
        if (read >> t & 1) LevelTexel<F>(elements + (t << K), out + 4 * t, red4444High);
    }
  }
};

// Untiling: the walker writes each chunk straight into its destination row.
template <uint32_t K>
struct UntileSink {
  static constexpr bool kInPlace = true;
  uint8_t* destination;
  uint32_t rowPitch;

  uint8_t* Target(uint32_t j, uint32_t i) {
    return destination + size_t{i} * rowPitch + (size_t{j} << K);
  }
  void Consume(uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) {}
  uint8_t* BlockTarget(uint32_t j, uint32_t i, size_t& stride) {
    stride = rowPitch;
    return Target(j, i);
  }
  void ConsumeBlock(uint32_t, uint32_t, uint32_t, const uint8_t*, size_t) {}
};

// ---- decoding ----

// The 3D form: one element at a time, its address from the slice, row and column.
template <uint32_t F, uint32_t K, uint32_t E, bool Blocks>
void DecodeVolume(const TextureFetch& fetch, const SurfaceGeometry& g, const uint8_t* source,
                  size_t sourceBytes, uint8_t* picture, uint32_t width, uint32_t height,
                  uint32_t depth, bool red4444High) {
  constexpr uint32_t size = 1u << K;
  const uint32_t pitch = Align32(g.rowBlocks), paddedHeight = Align32(g.blocksHigh);
  DecodeSink<F, K, Blocks> sink(nullptr, width, height, red4444High);
  for (uint32_t z = 0; z < depth; ++z) {
    sink.picture = picture + size_t{z} * width * height * 4;
    for (uint32_t i = 0; i < g.blocksHigh; ++i)
      for (uint32_t j = 0; j < g.blocksWide; ++j) {
        const uint64_t at = fetch.tiled()
                                ? TiledOffset3D(j, i, z, pitch, paddedHeight, K)
                                : ((uint64_t{z} * paddedHeight + i) * pitch + j) << K;
        if (at + size > sourceBytes) continue;
        uint8_t* target = sink.Target(j, i);
        std::memcpy(target, source + at, size);
        SwapRun<K, E>(target, size);
        sink.Consume(j, i, 1, 1, target);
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
    DecodeSink<F, K, Blocks> sink(job.picture, job.width, job.height, job.red4444High);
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
  // Each output byte is a byte of the texel (shifted down and masked) or a constant.
  uint32_t shift[4], keep[4], constant = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t select = (swizzle >> (3 * c)) & 7;
    shift[c] = select < 4 ? 8 * select : 0;
    keep[c] = select < 4 ? 0xFF : 0;
    constant |= (select == 5 ? 0xFFu : 0u) << (8 * c);
  }
  uint8_t* texel = texels.data();
  for (uint8_t* end = texel + texels.size(); texel < end; texel += 4) {
    uint32_t t;
    std::memcpy(&t, texel, 4);
    const uint32_t out = constant | ((t >> shift[0]) & keep[0]) |
                         (((t >> shift[1]) & keep[1]) << 8) |
                         (((t >> shift[2]) & keep[2]) << 16) | (((t >> shift[3]) & keep[3]) << 24);
    std::memcpy(texel, &out, 4);
  }
}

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
    case kFormatDxt1: BlockTo<kFormatDxt1>(block, out, 16); break;
    case kFormatDxt3: BlockTo<kFormatDxt3>(block, out, 16); break;
    case kFormatDxt5: BlockTo<kFormatDxt5>(block, out, 16); break;
    case kFormatDxn: BlockTo<kFormatDxn>(block, out, 16); break;
    case kFormatDxt5A: BlockTo<kFormatDxt5A>(block, out, 16); break;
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
  ColorBlockTo(block, out, 16, threeColourMode);
}

void DecodeAlphaBlock(const uint8_t block[8], uint8_t out[64]) {
  uint8_t alpha[16];
  AlphaValues(block, alpha);
  for (uint32_t i = 0; i < 16; ++i) out[4 * i + 3] = alpha[i];
}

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

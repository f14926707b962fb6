#include "renderer/index_preparation.h"

#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/register_file.h"
#include "common/content_hash.h"
#include "common/flat_cache.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "platform/guarded_copy.h"
#include "platform/thread_slot.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/submission.h"
#include "uploads/guest_heap.h"
#include "uploads/upload_mutex.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kRegIndexOffset = 0x2102;
constexpr uint32_t kRegRestartIndex = 0x2103;
constexpr uint32_t kRegModeControl = 0x2205;  // bit 21: primitive restart
constexpr uint32_t kRegTessFirst = 0x2284;    // 0x2284-0x2288, logged with the first patches

constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr size_t kLargestListMap = 8192;
constexpr uint64_t kIndexBufferBytes = 0x8000000;  // 128 MiB
constexpr uint64_t kLargestIndexRange = 0x1000000;  // 16 MiB
constexpr uint32_t kSmallestSizeClass = 8;          // 256-byte blocks and up
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kSampleStride = 256;
constexpr uint32_t kDefaultTessFactor = 8;
constexpr uint64_t kReadLines = 8;
constexpr uint64_t kPatchLines = 8;

constexpr uint32_t kRectCorner = 0x80000000u;
constexpr uint32_t kPatchVertex = 0x40000000u;
constexpr uint32_t kPointIndexMask = 0x1FFFFFFF;

// ---- Per-thread state -----------------------------------------------------------------------

struct ThreadIndexState {
  std::unordered_map<uint64_t, IndexListEntry> lists;
  std::vector<uint32_t> scratch;       // converted indices of the list being built
  std::vector<uint8_t> restartFlags;   // one byte an index; empty when no index restarts
  FlatCache<D3D12_INDEX_BUFFER_VIEW> views;  // generation: the frame counter
  bool needsCheck = false;  // the last range changed before: its view is not cached
};

struct ThreadIndexTag {};
struct SharedViewTag {};

ThreadIndexState& Thread() { return ThreadOwned<ThreadIndexTag, ThreadIndexState>(); }

SharedFlatCache<D3D12_INDEX_BUFFER_VIEW>& SharedViews() {
  return ProcessFlatCache<SharedViewTag, D3D12_INDEX_BUFFER_VIEW>();
}

// ---- Process-wide index buffer state (under UploadMutex) ------------------------------------

struct RangeEntry {
  uint64_t blockOffset = 0;
  uint64_t hash = 0;
  int64_t checkFrame = -1;
  uint32_t sizeClass = 0;
  uint64_t ringAddress = 0;
  int64_t ringFrame = -1;
  uint8_t changed = 0;
  uint8_t uploaded = 0;  // the block has been given the range's data at least once
};

struct PendingCopy {
  ComPtr<ID3D12Resource> ring;
  uint64_t ringOffset;
  uint64_t blockOffset;
  uint64_t bytes;
};

struct IndexBufferState {
  ComPtr<ID3D12Resource> buffer;
  uint64_t gpuBase = 0;
  uint64_t bump = 0;
  bool reset = false;
  std::unordered_map<uint64_t, RangeEntry> ranges;
  std::vector<PendingCopy> pending;
};

// Kept for the process: the buffer is never released.
IndexBufferState& Buffer() {
  static IndexBufferState* state = new IndexBufferState;
  return *state;
}

// ---- Settings -------------------------------------------------------------------------------

uint32_t ReadTessFactor() {
  const char* text = std::getenv("MOVRA_TESS_FACTOR");
  if (text == nullptr || *text == '\0') return kDefaultTessFactor;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') {
    LogPrintf("tess: MOVRA_TESS_FACTOR=%s is not a whole number; factor %u", text,
              kDefaultTessFactor);
    return kDefaultTessFactor;
  }
  return static_cast<uint32_t>(std::clamp<long>(value, 1, 62));
}

uint32_t TessFactor() {
  static const uint32_t factor = ReadTessFactor();
  return factor;
}

bool OldRectWinding() {
  static const bool old = std::getenv("MOVRA_OLD_RECT_WINDING") != nullptr;
  return old;
}

LogBudget& ReadLines() {
  static LogBudget budget;
  return budget;
}

// ---- Guest reads ----------------------------------------------------------------------------

// Runs `body` as a guarded read of guest memory; false when a page it touched faulted. The body
// must not allocate or take locks: a fault abandons it where it is.
template <typename F>
bool ReadGuarded(F& body) {
  return GuardedRead([](void* context) { (*static_cast<F*>(context))(); }, &body);
}

// The guest indices of a draw, as far as they can be read.
struct GuestIndices {
  const uint8_t* source = nullptr;  // host address in the physical view
  uint32_t address = 0;             // 0xA0000000 | physical address
  uint32_t inView = 0;              // indices before the end of the physical view
  uint32_t count = 0;               // of those, the ones that can be read
  uint64_t hash = 0;
};

uint64_t HashIndices(const uint8_t* data, uint64_t bytes, bool sampled) {
  return sampled ? ContentHash(data, bytes, kSampleStride) : HashMemory(data, bytes);
}

bool GuardedHash(const uint8_t* data, uint64_t bytes, bool sampled, uint64_t& hash) {
  auto body = [&] { hash = HashIndices(data, bytes, sampled); };
  return ReadGuarded(body);
}

// `wanted` indices of `indexBytes` at physical-view address `address`: clamped to the view,
// then to the pages that can be read, and hashed. False when none of them can be read while
// some were wanted (no guest memory, or no readable page at the start).
bool ReadGuestIndices(uint32_t address, uint32_t wanted, uint32_t indexBytes, bool sampled,
                      GuestIndices& out) {
  out = GuestIndices{};
  out.address = kGuestPhysicalBase | (address & kPhysicalMask);
  if (wanted == 0) {
    static const uint8_t none = 0;
    out.hash = HashIndices(&none, 0, sampled);
    return true;
  }
  const uint8_t* base = GetHost().guestBase;
  if (base == nullptr) return false;
  const uint32_t offset = address & kPhysicalMask;
  const uint64_t room = (kGuestPhysicalSize - offset) / indexBytes;
  out.inView = static_cast<uint32_t>(std::min<uint64_t>(wanted, room));
  out.source = base + kGuestPhysicalBase + offset;
  out.count = out.inView;
  if (out.count != 0 &&
      GuardedHash(out.source, uint64_t{out.count} * indexBytes, sampled, out.hash)) {
    if (out.inView < wanted && ReadLines().Take(kReadLines))
      LogPrintf("renderer: index data at %08X (%u indices) runs past the end of guest memory; "
                "%u read",
                out.address, wanted, out.inView);
    return true;
  }
  // Not all of it can be read: what can, from the start.
  out.count = static_cast<uint32_t>(
      ReadableBytes(out.source, uint64_t{out.inView} * indexBytes) / indexBytes);
  if (ReadLines().Take(kReadLines))
    LogPrintf("renderer: index data at %08X (%u indices) is not all readable guest memory; %u "
              "read",
              out.address, wanted, out.count);
  if (out.count == 0) return false;
  return GuardedHash(out.source, uint64_t{out.count} * indexBytes, sampled, out.hash);
}

// ---- Endian conversion ----------------------------------------------------------------------

// How the stored indices become values: 16-bit indices swap their bytes for modes 1 and 2;
// 32-bit ones swap the bytes of each half for mode 1 and reverse all four for mode 2; modes 0
// and 3 take them as stored.
enum class Swap : uint8_t { kNone, kBytes16, kHalves, kReverse };

Swap SwapOf(bool indices32, uint32_t endian) {
  endian &= 3;
  if (endian == 1) return indices32 ? Swap::kHalves : Swap::kBytes16;
  if (endian == 2) return indices32 ? Swap::kReverse : Swap::kBytes16;
  return Swap::kNone;
}

template <typename T, Swap S>
inline T Swapped(T value) {
  if constexpr (S == Swap::kBytes16) {
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  } else if constexpr (S == Swap::kHalves) {
    return ((value >> 8) & 0x00FF00FFu) | ((value << 8) & 0xFF00FF00u);
  } else if constexpr (S == Swap::kReverse) {
    return __builtin_bswap32(value);
  } else {
    return value;
  }
}

template <typename T, Swap S>
inline T LoadIndex(const uint8_t* source, uint32_t i) {
  T value;
  std::memcpy(&value, source + size_t{i} * sizeof(T), sizeof(T));
  return Swapped<T, S>(value);
}

// Eight stored indices of 16 bits, swapped as S says.
template <Swap S>
inline __m128i Load16x8(const uint8_t* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (S == Swap::kBytes16) return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

// Four stored indices of 32 bits, swapped as S says.
template <Swap S>
inline __m128i Load32x4(const uint8_t* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (S == Swap::kNone) return v;
  const __m128i halves = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  if constexpr (S == Swap::kHalves) return halves;
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(halves, 0xB1), 0xB1);
}

// out[i] = index i + offset.
template <typename T, Swap S>
void ConvertRun(const uint8_t* source, uint32_t count, uint32_t offset, uint32_t* out) {
  const __m128i add = _mm_set1_epi32(static_cast<int>(offset));
  uint32_t i = 0;
  if constexpr (sizeof(T) == 2) {
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
      const __m128i v = Load16x8<S>(source + size_t{i} * 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_add_epi32(_mm_unpacklo_epi16(v, zero), add));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                       _mm_add_epi32(_mm_unpackhi_epi16(v, zero), add));
    }
  } else {
    for (; i + 4 <= count; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_add_epi32(Load32x4<S>(source + size_t{i} * 4), add));
  }
  for (; i < count; ++i) out[i] = uint32_t{LoadIndex<T, S>(source, i)} + offset;
}

// flags[i] = 1 where index i is the restart index (in the index's width); true when any is.
template <typename T, Swap S>
bool FlagRun(const uint8_t* source, uint32_t count, uint32_t restart, uint8_t* flags) {
  constexpr uint32_t mask = sizeof(T) == 4 ? 0xFFFFFFu : 0xFFFFu;
  const __m128i one = _mm_set1_epi8(1);
  __m128i any = _mm_setzero_si128();
  uint32_t i = 0;
  if constexpr (sizeof(T) == 2) {
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(restart & mask));
    for (; i + 16 <= count; i += 16) {
      const __m128i a = _mm_cmpeq_epi16(Load16x8<S>(source + size_t{i} * 2), wanted);
      const __m128i b = _mm_cmpeq_epi16(Load16x8<S>(source + size_t{i} * 2 + 16), wanted);
      const __m128i hits = _mm_and_si128(_mm_packs_epi16(a, b), one);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + i), hits);
      any = _mm_or_si128(any, hits);
    }
  } else {
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(restart & mask));
    const __m128i low = _mm_set1_epi32(static_cast<int>(mask));
    for (; i + 16 <= count; i += 16) {
      __m128i c[4];
      for (uint32_t j = 0; j < 4; ++j)
        c[j] = _mm_cmpeq_epi32(_mm_and_si128(Load32x4<S>(source + (size_t{i} + 4 * j) * 4), low),
                               wanted);
      const __m128i hits =
          _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3])),
                        one);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + i), hits);
      any = _mm_or_si128(any, hits);
    }
  }
  uint32_t found = _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
  for (; i < count; ++i) {
    const uint32_t hit = ((uint32_t{LoadIndex<T, S>(source, i)} ^ restart) & mask) == 0;
    flags[i] = static_cast<uint8_t>(hit);
    found |= hit;
  }
  return found != 0;
}

// The stored indices in the index buffer's form: as values of their own width.
template <typename T, Swap S>
void CopyRun(const uint8_t* source, uint32_t count, uint8_t* out) {
  uint32_t i = 0;
  if constexpr (sizeof(T) == 2) {
    for (; i + 8 <= count; i += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{i} * 2),
                       Load16x8<S>(source + size_t{i} * 2));
  } else {
    for (; i + 4 <= count; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{i} * 4),
                       Load32x4<S>(source + size_t{i} * 4));
  }
  for (; i < count; ++i) {
    const T value = LoadIndex<T, S>(source, i);
    std::memcpy(out + size_t{i} * sizeof(T), &value, sizeof(T));
  }
}

// Calls `run.template operator()<T, S>()` for the index width and swap mode at hand, so each
// loop is compiled once per form and chosen once a call.
template <typename Run>
decltype(auto) ForIndexForm(bool indices32, Swap swap, Run&& run) {
  if (indices32) {
    switch (swap) {
      case Swap::kHalves: return run.template operator()<uint32_t, Swap::kHalves>();
      case Swap::kReverse: return run.template operator()<uint32_t, Swap::kReverse>();
      default: return run.template operator()<uint32_t, Swap::kNone>();
    }
  }
  if (swap == Swap::kBytes16) return run.template operator()<uint16_t, Swap::kBytes16>();
  return run.template operator()<uint16_t, Swap::kNone>();
}

void ConvertIndices(const uint8_t* source, uint32_t count, bool indices32, Swap swap,
                    uint32_t offset, uint32_t* out) {
  ForIndexForm(indices32, swap, [&]<typename T, Swap S>() {
    ConvertRun<T, S>(source, count, offset, out);
  });
}

bool FlagRestarts(const uint8_t* source, uint32_t count, bool indices32, Swap swap,
                  uint32_t restart, uint8_t* flags) {
  return ForIndexForm(indices32, swap, [&]<typename T, Swap S>() {
    return FlagRun<T, S>(source, count, restart, flags);
  });
}

void CopyIndices(const uint8_t* source, uint32_t count, bool indices32, Swap swap,
                 uint8_t* out) {
  ForIndexForm(indices32, swap, [&]<typename T, Swap S>() { CopyRun<T, S>(source, count, out); });
}

// ---- List building --------------------------------------------------------------------------

uint64_t ListKey(uint32_t initiator, uint32_t base, uint32_t dmaSize, uint32_t offset,
                 bool restart, uint32_t restartIndex) {
  const uint64_t values[] = {initiator, base, dmaSize, offset, restart ? 0x200000u : 0u,
                             restartIndex};
  uint64_t h = kFnvBasis;
  for (uint64_t v : values) h = (h ^ v) * kFnvPrime;
  return h;
}

bool Supported(uint32_t primitive) {
  switch (primitive) {
    case kPrimPointList:
    case kPrimTriangleList:
    case kPrimTriangleFan:
    case kPrimTriangleStrip:
    case kPrimRectangleList:
    case kPrimQuadList:
    case kPrimQuadPatch: return true;
    default: return false;
  }
}

// Calls run(a, b) for each run [a, b) between restart positions (the flagged positions
// themselves belong to no run); with no flags, the whole list is one run.
template <typename F>
void ForEachRun(const std::vector<uint8_t>& flags, uint32_t n, F&& run) {
  if (flags.empty()) {
    run(0u, n);
    return;
  }
  // Restarts are rare: eight flags a step, and only a word with one in it looked into.
  const uint8_t* f = flags.data();
  uint32_t a = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, f + i, 8);
    while (word != 0) {
      const uint32_t at = i + static_cast<uint32_t>(__builtin_ctzll(word)) / 8;
      run(a, at);
      a = at + 1;
      word &= word - 1;
    }
  }
  for (; i < n; ++i) {
    if (f[i] == 0) continue;
    run(a, i);
    a = i + 1;
  }
  run(a, n);
}

void BuildPoints(const uint32_t* s, uint32_t n, std::vector<uint32_t>& out) {
  out.resize(size_t{n} * 6);
  uint32_t* o = out.data();
  // Two points a step: corners 0 1 2 2 1 3 of a, then of b, as three vectors.
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kPointIndexMask));
  const __m128i first = _mm_setr_epi32(0, 1 << 29, 2 << 29, 2 << 29);
  const __m128i middle = _mm_setr_epi32(1 << 29, 3 << 29, 0, 1 << 29);
  const __m128i last = _mm_setr_epi32(2 << 29, 2 << 29, 1 << 29, 3 << 29);
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2, o += 12) {
    const __m128i ab =
        _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_or_si128(_mm_shuffle_epi32(ab, 0x00), first));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4),
                     _mm_or_si128(_mm_shuffle_epi32(ab, 0x50), middle));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8),
                     _mm_or_si128(_mm_shuffle_epi32(ab, 0x55), last));
  }
  for (; i < n; ++i, o += 6) {
    const uint32_t v = s[i] & kPointIndexMask;
    o[0] = v;
    o[1] = v | 1u << 29;
    o[2] = v | 2u << 29;
    o[3] = v | 2u << 29;
    o[4] = v | 1u << 29;
    o[5] = v | 3u << 29;
  }
}

// The triangles of every run of three or more indices between resets, at most n - 2 in all:
// `emit(a, b, o)` writes the triangles of run [a, b) from `o` on and returns where it stopped.
template <typename Emit>
void BuildRunTriangles(uint32_t n, const std::vector<uint8_t>& flags, std::vector<uint32_t>& out,
                       Emit&& emit) {
  if (n < 3) {
    out.clear();
    return;
  }
  out.resize(size_t{n - 2} * 3);
  uint32_t* o = out.data();
  ForEachRun(flags, n, [&](uint32_t a, uint32_t b) {
    if (b - a < 3) return;
    o = emit(a, b, o);
  });
  out.resize(static_cast<size_t>(o - out.data()));
}

void BuildFan(const uint32_t* s, uint32_t n, const std::vector<uint8_t>& flags,
              std::vector<uint32_t>& out) {
  BuildRunTriangles(n, flags, out, [s](uint32_t a, uint32_t b, uint32_t* o) {
    const uint32_t first = s[a];
    for (uint32_t k = a + 1; k + 1 < b; ++k, o += 3) {
      o[0] = first;
      o[1] = s[k];
      o[2] = s[k + 1];
    }
    return o;
  });
}

void BuildStrip(const uint32_t* s, uint32_t n, const std::vector<uint8_t>& flags,
                std::vector<uint32_t>& out) {
  BuildRunTriangles(n, flags, out, [s](uint32_t a, uint32_t b, uint32_t* o) {
    uint32_t k = a;
    // Two triangles a step: the even one as it stands, the odd one with its first two swapped.
    for (; k + 3 < b; k += 2, o += 6) {
      o[0] = s[k];
      o[1] = s[k + 1];
      o[2] = s[k + 2];
      o[3] = s[k + 2];
      o[4] = s[k + 1];
      o[5] = s[k + 3];
    }
    if (k + 2 < b) {
      o[0] = s[k];
      o[1] = s[k + 1];
      o[2] = s[k + 2];
      o += 3;
    }
    return o;
  });
}

void BuildRectangles(const uint32_t* s, uint32_t n, std::vector<uint32_t>& out) {
  const uint32_t groups = n / 3;
  out.resize(size_t{groups} * 6);
  const bool old = OldRectWinding();
  const uint32_t second = (old ? 2u : 0u) << 29;
  const uint32_t third = (old ? 0u : 2u) << 29;
  uint32_t* o = out.data();
  for (uint32_t r = 0; r < groups; ++r, o += 6, s += 3) {
    const uint32_t p = 6 * r;
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
    o[3] = kRectCorner | 1u << 29 | p;
    o[4] = kRectCorner | second | p;
    o[5] = kRectCorner | third | p;
  }
}

void BuildQuads(const uint32_t* s, uint32_t n, std::vector<uint32_t>& out) {
  const uint32_t groups = n / 4;
  out.resize(size_t{groups} * 6);
  uint32_t* o = out.data();
  for (uint32_t q = 0; q < groups; ++q, o += 6, s += 4) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
    o[3] = s[0];
    o[4] = s[2];
    o[5] = s[3];
  }
}

void LogFirstPatches(DrawContext& context, uint32_t factor) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true, std::memory_order_relaxed)) return;
  uint32_t r[5];
  for (uint32_t i = 0; i < 5; ++i) r[i] = ReadViewRegister(context, kRegTessFirst + i);
  LogPrintf("tess: quad patches, factor %u (registers 2284-2288: %08X %08X %08X %08X %08X)",
            factor, r[0], r[1], r[2], r[3], r[4]);
}

bool BuildPatches(DrawContext& context, const uint32_t* s, uint32_t n,
                  std::vector<uint32_t>& out) {
  static Switch noTess("MOVRA_NO_TESS");
  static LogBudget tooLarge;
  const uint32_t f = TessFactor();
  LogFirstPatches(context, f);
  if (noTess.on) return false;
  const uint64_t total = uint64_t{n} * f * f * 6;
  if (total * sizeof(uint32_t) > kLargestRing) {
    // No ring can hold the list: it is not made at all.
    if (tooLarge.Take(kPatchLines))
      LogPrintf("tess: %u quad patches at factor %u make %llu entries, more than an upload ring "
                "holds; draw skipped",
                n, f, static_cast<unsigned long long>(total));
    return false;
  }
  out.resize(total);
  uint32_t* o = out.data();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t base = kPatchVertex | f << 24 | (s[i] & 0xFFFu) << 12;
    for (uint32_t u = 0; u < f; ++u) {
      const uint32_t u0 = base | u << 6;
      const uint32_t u1 = base | (u + 1) << 6;
      for (uint32_t v = 0; v < f; ++v, o += 6) {
        o[0] = u0 | v;
        o[1] = u1 | v;
        o[2] = u1 | (v + 1);
        o[3] = u0 | v;
        o[4] = u1 | (v + 1);
        o[5] = u0 | (v + 1);
      }
    }
  }
  return true;
}

// The entries of the list from the thread's scratch indices; false when the type has none.
bool BuildList(DrawContext& context, ThreadIndexState& thread, uint32_t primitive, uint32_t n,
               std::vector<uint32_t>& out) {
  const uint32_t* s = thread.scratch.data();
  switch (primitive) {
    case kPrimPointList: BuildPoints(s, n, out); return true;
    case kPrimTriangleList: out.assign(s, s + n / 3 * 3); return true;
    case kPrimTriangleFan: BuildFan(s, n, thread.restartFlags, out); return true;
    case kPrimTriangleStrip: BuildStrip(s, n, thread.restartFlags, out); return true;
    case kPrimRectangleList: BuildRectangles(s, n, out); return true;
    case kPrimQuadList: BuildQuads(s, n, out); return true;
    case kPrimQuadPatch: return BuildPatches(context, s, n, out);
    default: return false;
  }
}

// ---- Index buffer ---------------------------------------------------------------------------

uint32_t SizeClass(uint64_t length) {
  uint32_t k = kSmallestSizeClass;
  while ((uint64_t{1} << k) < length) ++k;
  return k;
}

// Copies the range's indices into this frame's ring and queues the copy into its block.
bool UploadRange(IndexBufferState& state, RangeEntry& range, const GuestIndices& data,
                 bool indices32, Swap swap, uint64_t length, uint64_t frame) {
  FrameSlot& slot = CurrentFrameSlot();
  if (slot.ringBase == nullptr) return false;
  const uint64_t offset = RingAlloc((length + 15) & ~uint64_t{15}, 16);
  if (offset == kRingFull) return false;
  uint8_t* to = slot.ringBase + offset;
  auto copy = [&] { CopyIndices(data.source, data.count, indices32, swap, to); };
  if (!ReadGuarded(copy)) {
    if (ReadLines().Take(kReadLines))
      LogPrintf("renderer: index data at %08X (%u indices) became unreadable while copied",
                data.address, data.count);
    return false;
  }
  const uint64_t ringBase = slot.uploadRing ? slot.uploadRing->GetGPUVirtualAddress() : 0;
  range.ringAddress = ringBase + offset;
  range.ringFrame = static_cast<int64_t>(frame);
  state.pending.push_back(PendingCopy{slot.uploadRing, offset, range.blockOffset, length});
  range.hash = data.hash;
  range.uploaded = 1;
  return true;
}

}  // namespace

IndexListEntry* PrepareIndices(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                               uint32_t indexSize) {
  static Switch sampledHash("MOVRA_INDEX_SAMPLED_HASH");
  static Switch staleIndices("MOVRA_STALE_INDICES");
  ThreadIndexState& thread = Thread();
  const uint32_t indexOffset = ReadViewRegister(context, kRegIndexOffset);
  const uint32_t restartIndex = ReadViewRegister(context, kRegRestartIndex);
  const bool restart = (ReadViewRegister(context, kRegModeControl) >> 21 & 1) != 0;
  const uint32_t primitive = initiator & 0x3F;
  const uint32_t source = initiator >> 6 & 3;
  const bool indices32 = (initiator >> 11 & 1) != 0;
  const uint32_t n = initiator >> 16;
  const uint32_t indexBytes = indices32 ? 4 : 2;

  GuestIndices data;
  if (source == kIndexSourceGuest) {
    const uint32_t wanted = std::min(indexSize & 0xFFFFFF, n);
    const uint32_t address = indexBase & (indices32 ? 0x1FFFFFFCu : 0x1FFFFFFEu);
    if (!ReadGuestIndices(address, wanted, indexBytes, sampledHash.on, data)) return nullptr;
  }

  if (thread.lists.size() > kLargestListMap) thread.lists.clear();
  const uint64_t key =
      ListKey(initiator, indexBase, indexSize, indexOffset, restart, restartIndex);
  IndexListEntry& entry = thread.lists[key];
  if (entry.valid != 0 && entry.dataHash == data.hash) return entry.ok != 0 ? &entry : nullptr;

  entry.valid = 1;
  entry.dataHash = data.hash;
  entry.ringFrame = -1;
  entry.ok = 0;
  thread.restartFlags.clear();
  if (!Supported(primitive) || source == kIndexSourceImmediate || source == 3) {
    entry.entries.clear();
    return nullptr;
  }

  const Swap swap = SwapOf(indices32, indexSize >> 30);
  auto unreadable = [&] {
    // A page went between the hash and the read: nothing is kept for this data.
    if (ReadLines().Take(kReadLines))
      LogPrintf("renderer: index data at %08X (%u indices) became unreadable while read",
                data.address, data.count);
    entry.valid = 0;
    entry.entries.clear();
    return nullptr;
  };

  // A triangle list whose entries all come from guest data is converted straight into them.
  const uint32_t listed = n / 3 * 3;
  if (primitive == kPrimTriangleList && source == kIndexSourceGuest && data.count >= listed &&
      !staleIndices.on) {
    entry.entries.resize(listed);
    uint32_t* to = entry.entries.data();
    auto read = [&] { ConvertIndices(data.source, listed, indices32, swap, indexOffset, to); };
    if (listed != 0 && !ReadGuarded(read)) return unreadable();
    entry.ok = 1;
    return &entry;
  }

  thread.scratch.resize(n);
  uint32_t* s = thread.scratch.data();
  if (source == kIndexSourceGuest) {
    const uint32_t count = data.count;
    // Only fans and strips cut their runs at restart positions.
    const bool flags = restart && count != 0 &&
                       (primitive == kPrimTriangleFan || primitive == kPrimTriangleStrip);
    if (flags) thread.restartFlags.assign(n, 0);
    bool anyRestart = false;
    uint8_t* flagBytes = thread.restartFlags.data();
    auto read = [&] {
      ConvertIndices(data.source, count, indices32, swap, indexOffset, s);
      if (flags) anyRestart = FlagRestarts(data.source, count, indices32, swap, restartIndex,
                                           flagBytes);
    };
    if (count != 0 && !ReadGuarded(read)) return unreadable();
    if (!anyRestart) thread.restartFlags.clear();
    if (!staleIndices.on) std::fill(s + count, s + n, indexOffset);
  } else {
    for (uint32_t i = 0; i < n; ++i) s[i] = indexOffset + i;
  }

  if (!BuildList(context, thread, primitive, n, entry.entries)) {
    entry.entries.clear();
    return nullptr;
  }
  entry.ok = 1;
  return &entry;
}

bool GetIndexBuffer(DrawContext& context, uint32_t address, uint32_t count, bool indices32,
                    uint32_t endian, D3D12_INDEX_BUFFER_VIEW& out) {
  static Switch sampledHash("MOVRA_INDEX_SAMPLED_HASH");
  static Switch checkOnce("MOVRA_INDEX_CHECK_ONCE");
  endian &= 3;
  address &= kPhysicalMask;
  ThreadIndexState& thread = Thread();
  const uint64_t frame = FrameCounter();
  const uint64_t viewKey = ((uint64_t{address} << 32) ^ (uint64_t{count} * 8)) |
                           uint64_t{indices32} << 2 | endian;
  if (const D3D12_INDEX_BUFFER_VIEW* view = thread.views.Find(viewKey, frame)) {
    out = *view;
    return true;
  }
  if (CurrentRecordingState(context).inPiece) {
    D3D12_INDEX_BUFFER_VIEW shared;
    if (SharedViews().Find(viewKey, frame, shared)) {
      thread.views.Insert(viewKey, frame, shared);
      out = shared;
      return true;
    }
  }
  const uint32_t indexBytes = indices32 ? 4 : 2;
  if (count == 0 || uint64_t{count} * indexBytes > kLargestIndexRange) return false;

  GuestIndices data;
  if (!ReadGuestIndices(address, count, indexBytes, sampledHash.on, data)) return false;
  // A range with unreadable pages gets no buffer; one that runs past the view's end gets the
  // part inside it (the indices past the view's end read as 0).
  if (data.count != data.inView) return false;
  const uint64_t length = uint64_t{data.count} * indexBytes;
  const Swap swap = SwapOf(indices32, endian);

  std::lock_guard<std::mutex> lock(UploadMutex);
  thread.needsCheck = false;
  IndexBufferState& state = Buffer();
  if (state.reset) {
    state.ranges.clear();
    state.bump = 0;
    state.reset = false;
  }
  if (!state.buffer) {
    CreateBufferResource(state.buffer, kIndexBufferBytes, D3D12_HEAP_TYPE_DEFAULT,
                         D3D12_RESOURCE_STATE_INDEX_BUFFER);
    state.gpuBase = state.buffer->GetGPUVirtualAddress();
  }

  const uint64_t rangeKey = uint64_t{address} << 32 | ((length * 8) & 0xFFFFFFF8u) |
                            uint64_t{indices32} << 2 | endian;
  auto [found, isNew] = state.ranges.try_emplace(rangeKey);
  RangeEntry& range = found->second;
  if (isNew) {
    const uint32_t k = SizeClass(length);
    if (state.bump + (uint64_t{1} << k) > kIndexBufferBytes) {
      state.ranges.erase(found);
      state.reset = true;
      return false;
    }
    range.blockOffset = state.bump;
    range.sizeClass = k;
    state.bump += uint64_t{1} << k;
  }
  out.BufferLocation = state.gpuBase + range.blockOffset;
  out.SizeInBytes = static_cast<UINT>(length);
  out.Format = indices32 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;

  const bool once = checkOnce.on;
  if (range.changed != 0) thread.needsCheck = !once;
  const int64_t now = static_cast<int64_t>(frame);
  if (!(range.checkFrame == now && (range.changed == 0 || once))) {
    bool upload = range.uploaded == 0;
    if (!upload && range.hash != data.hash) {
      range.changed = 1;
      thread.needsCheck = !once;
      upload = true;
    }
    // Checked for the frame only once the block's data is on its way: after a failed upload
    // the next call tries again rather than hand out a block that was never written.
    if (upload && !UploadRange(state, range, data, indices32, swap, length, frame)) return false;
    range.checkFrame = now;
  }
  if (range.ringFrame == now) out.BufferLocation = range.ringAddress;

  if (!thread.needsCheck) {
    thread.views.Insert(viewKey, frame, out);
    if (DrawWorkersConfigured()) SharedViews().Insert(viewKey, frame, out);
  }
  return true;
}

void EmitDraw(DrawContext& context, const EmitDrawArgs& draw) {
  CommandRecorder& recorder = CurrentRecorder(context);
  if (DrawHook hook = CurrentDrawHook())
    hook(recorder.lastRootSignature, recorder.lastPipeline, __builtin_return_address(0));
  if (draw.indexCount != 0) {
    recorder.Append(kOpDrawIndexed, rec::DrawIndexed{draw.indexCount, 1, 0, 0, 0});
    return;
  }
  uint32_t vertices = 0;
  if (draw.indicesInPlace)
    vertices = draw.inPlaceCount;
  else if (draw.converted != nullptr)
    vertices = static_cast<uint32_t>(draw.converted->entries.size());
  recorder.Append(kOpDraw, rec::Draw{vertices, 1, 0, 0});
}

void RecordPendingIndexCopies(DrawContext& context) {
  std::lock_guard<std::mutex> lock(UploadMutex);
  IndexBufferState& state = Buffer();
  if (state.pending.empty()) return;
  ID3D12Resource* buffer = state.buffer.Get();
  CommandRecorder::Barrier(context, buffer, D3D12_RESOURCE_STATE_INDEX_BUFFER,
                           D3D12_RESOURCE_STATE_COPY_DEST);
  CommandRecorder& recorder = CurrentRecorder(context);
  for (const PendingCopy& copy : state.pending)
    recorder.Append(kOpCopyBuffer, rec::CopyBuffer{buffer, copy.blockOffset, copy.ring.Get(),
                                                   copy.ringOffset, copy.bytes});
  CommandRecorder::Barrier(context, buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                           D3D12_RESOURCE_STATE_INDEX_BUFFER);
  state.pending.clear();
}

IndexBufferStats IndexBufferStatsNow() {
  std::lock_guard<std::mutex> lock(UploadMutex);
  const IndexBufferState& state = Buffer();
  return IndexBufferStats{state.bump, state.ranges.size(), state.pending.size(), state.reset,
                          state.buffer.Get()};
}

void ResetIndexBufferForTest() {
  std::lock_guard<std::mutex> lock(UploadMutex);
  IndexBufferState& state = Buffer();
  state.ranges.clear();
  state.pending.clear();
  state.bump = 0;
  state.reset = false;
}

}  // namespace quab2gpu

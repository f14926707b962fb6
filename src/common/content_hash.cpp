#include "common/content_hash.h"

#include <emmintrin.h>

#include <cstring>

#include "common/content_hash_wide.h"
#include "common/environment.h"
#include "common/switches.h"
#include "platform/cpu_features.h"

namespace quab2gpu {

using namespace wide_hash;

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint32_t Load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The products a 16-byte pair of a stripe adds: each word XOR its key, the low half of that
// times its high half.
inline __m128i PairProducts(__m128i words, __m128i keys) {
  const __m128i keyed = _mm_xor_si128(words, keys);
  return _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
}

}  // namespace

uint64_t wide_hash::FinishWide(const uint64_t (&a)[8], const uint8_t* tail, uint64_t count) {
  uint64_t t = (a[0] ^ kFnvOffsetBasis) * kM1;
  for (int k = 1; k < 8; ++k) t = ((t >> 29) ^ a[k] ^ t) * kM1;
  t ^= t >> 29;
  for (uint64_t i = 0; i < count; ++i) t = (t ^ tail[i]) * kFnvPrime;
  const uint64_t u = (t ^ (t >> 33)) * kM2;
  return u ^ (u >> 33);
}

uint64_t HashMemoryLanes(const uint8_t* data, uint64_t length) {
  uint64_t h = length ^ kFnvOffsetBasis, d = kG, e = kC2, c = kC3;
  const uint64_t blocks = length / 32;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint8_t* p = data + 32 * i;
    h = (h ^ Load64(p)) * kM1;
    h ^= h >> 29;
    d = (d ^ Load64(p + 8)) * kM2;
    d ^= d >> 31;
    e = (e ^ Load64(p + 16)) * kM1;
    e ^= e >> 29;
    c = (c ^ Load64(p + 24)) * kM2;
    c ^= c >> 31;
  }
  d *= kG;
  e *= kC2;
  c *= kC3;
  for (uint64_t i = blocks * 32; i < length; ++i) h = (h ^ data[i]) * kFnvPrime;
  uint64_t x = e ^ c ^ d ^ h;
  x = (x ^ (x >> 33)) * kM1;
  return x ^ (x >> 33);
}

uint64_t HashMemoryWideSse2(const uint8_t* data, uint64_t length) {
  // Four pairs: stripe bytes 0-15, 16-31, 32-47 and 48-63. Each accumulator adds the other word
  // of its pair at every stripe; the sums are modulo 2^64, so the words are summed in place and
  // swapped into their pairs once at the end.
  const __m128i start = _mm_set1_epi64x(static_cast<long long>(length ^ kG));
  const __m128i other = _mm_set1_epi64x(static_cast<long long>(kC2));
  __m128i a0 = start, a1 = start, a2 = other, a3 = other;
  __m128i w0 = _mm_setzero_si128(), w1 = w0, w2 = w0, w3 = w0;
  const __m128i* keys = reinterpret_cast<const __m128i*>(kStripeKeys);
  const __m128i k0 = _mm_loadu_si128(keys), k1 = _mm_loadu_si128(keys + 1);
  const __m128i k2 = _mm_loadu_si128(keys + 2), k3 = _mm_loadu_si128(keys + 3);
  const uint64_t stripes = length / kStripeBytes;
  const __m128i* p = reinterpret_cast<const __m128i*>(data);
  for (uint64_t i = 0; i < stripes; ++i, p += 4) {
    const __m128i d0 = _mm_loadu_si128(p), d1 = _mm_loadu_si128(p + 1);
    const __m128i d2 = _mm_loadu_si128(p + 2), d3 = _mm_loadu_si128(p + 3);
    w0 = _mm_add_epi64(w0, d0);
    w1 = _mm_add_epi64(w1, d1);
    w2 = _mm_add_epi64(w2, d2);
    w3 = _mm_add_epi64(w3, d3);
    a0 = _mm_add_epi64(a0, PairProducts(d0, k0));
    a1 = _mm_add_epi64(a1, PairProducts(d1, k1));
    a2 = _mm_add_epi64(a2, PairProducts(d2, k2));
    a3 = _mm_add_epi64(a3, PairProducts(d3, k3));
  }
  alignas(16) uint64_t a[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(a), _mm_add_epi64(a0, _mm_shuffle_epi32(w0, 0x4E)));
  _mm_store_si128(reinterpret_cast<__m128i*>(a + 2), _mm_add_epi64(a1, _mm_shuffle_epi32(w1, 0x4E)));
  _mm_store_si128(reinterpret_cast<__m128i*>(a + 4), _mm_add_epi64(a2, _mm_shuffle_epi32(w2, 0x4E)));
  _mm_store_si128(reinterpret_cast<__m128i*>(a + 6), _mm_add_epi64(a3, _mm_shuffle_epi32(w3, 0x4E)));
  const uint64_t done = stripes * kStripeBytes;
  return FinishWide(a, data + done, length - done);
}

bool HashMemoryTakesAvx2() {
  static const bool avx2 = ProcessorHasAvx2() && !EnvironmentSet("MOVRA_SCALAR_HASH");
  return avx2;
}

uint64_t HashMemory(const uint8_t* data, uint64_t length) {
  const bool avx2 = HashMemoryTakesAvx2();
  if (length >= kWideMinimum && avx2) return HashMemoryWide(data, length);
  static Switch scalarLive("MOVRA_SCALAR_HASH_LIVE");
  if (length >= kWideMinimum && !scalarLive.on) return HashMemoryWideSse2(data, length);
  return HashMemoryLanes(data, length);
}

uint64_t ProbeHash(const uint8_t* data, uint64_t length) {
  if (length < 8) return length;
  // Word k sits at floor(k * (length - 8) / 31), taken as k * q + floor(k * r / 31) so that no
  // product of a large length overflows.
  const uint64_t span = length - 8;
  const uint64_t q = span / 31;
  const uint64_t r = span % 31;
  uint64_t h = length;
  for (uint64_t k = 0; k < 32; ++k) h = (h ^ Load64(data + k * q + k * r / 31)) * kFnvPrime;
  return h;
}

uint64_t ContentHash(const uint8_t* data, uint64_t length, uint64_t stride) {
  static Switch full("MOVRA_FULL_CONTENT_HASH");
  if (full.on) stride = 4;
  if (stride == 0) stride = 1;
  uint64_t h = (length ^ kFnvOffsetBasis) * kM1;
  h ^= h >> 32;
  if (length < 4) return h;
  // Every offset o with o + 4 <= length, in steps of stride; written so no sum can wrap.
  for (uint64_t o = 0;; o += stride) {
    h = (h ^ Load32(data + o)) * kM1;
    h ^= h >> 32;
    if (stride > length - 4 - o) break;
  }
  if (length < 64) return h;
  const uint8_t* last = data + length - 64;
  h = (h ^ Load64(last)) * kM1;
  for (int k = 1; k < 8; ++k) h = ((h >> 32) ^ Load64(last + 8 * k) ^ h) * kM1;
  return h ^ (h >> 32);
}

}  // namespace quab2gpu

// HashMemory's wide path in its AVX2 form. This file alone is compiled for AVX2, and HashMemory
// calls it only where the processor has it, so it includes nothing that defines functions: a
// copy compiled here of a function used elsewhere could become the one the program keeps.
#include <immintrin.h>

#include <cstdint>

#include "common/content_hash.h"
#include "common/content_hash_wide.h"

namespace quab2gpu {

using namespace wide_hash;

namespace {

// The products a 32-byte half of a stripe (two pairs) adds: each word XOR its key, the low half
// of that times its high half.
inline __attribute__((always_inline)) __m256i Products(__m256i words, __m256i keys) {
  const __m256i keyed = _mm256_xor_si256(words, keys);
  return _mm256_mul_epu32(keyed, _mm256_srli_epi64(keyed, 32));
}

}  // namespace

uint64_t HashMemoryWide(const uint8_t* data, uint64_t length) {
  // Two groups of four: stripe bytes 0-31 and 32-63. Each accumulator adds the other word of
  // its pair at every stripe; the sums are modulo 2^64, so the words are summed in place and
  // swapped into their pairs once at the end.
  __m256i low = _mm256_set1_epi64x(static_cast<long long>(length ^ kG));
  __m256i high = _mm256_set1_epi64x(static_cast<long long>(kC2));
  __m256i lowWords = _mm256_setzero_si256(), highWords = lowWords;
  const __m256i lowKeys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kStripeKeys));
  const __m256i highKeys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kStripeKeys + 4));
  const uint64_t stripes = length / kStripeBytes;
  const __m256i* p = reinterpret_cast<const __m256i*>(data);
  auto stripe = [&](const __m256i* at) __attribute__((always_inline)) {
    const __m256i first = _mm256_loadu_si256(at), second = _mm256_loadu_si256(at + 1);
    lowWords = _mm256_add_epi64(lowWords, first);
    highWords = _mm256_add_epi64(highWords, second);
    low = _mm256_add_epi64(low, Products(first, lowKeys));
    high = _mm256_add_epi64(high, Products(second, highKeys));
  };
  // Two stripes a step, so the loop's own instructions cost less.
  uint64_t i = 0;
  for (; i + 2 <= stripes; i += 2, p += 4) {
    stripe(p);
    stripe(p + 2);
  }
  if (i < stripes) stripe(p);
  low = _mm256_add_epi64(low, _mm256_shuffle_epi32(lowWords, 0x4E));
  high = _mm256_add_epi64(high, _mm256_shuffle_epi32(highWords, 0x4E));
  // Unaligned stores: the Windows compiler keeps the stack at 16 bytes, below a 256-bit value's
  // alignment.
  uint64_t a[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 4), high);
  const uint64_t done = stripes * kStripeBytes;
  return FinishWide(a, data + done, length - done);
}

}  // namespace quab2gpu

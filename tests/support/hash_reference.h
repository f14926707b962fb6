// HashMemory's two paths and ContentHash written out plainly, one word and one lane at a time,
// as the check of the product's forms (its tests and its benchmark's scalar figures).
#pragma once

#include <cstdint>
#include <cstring>

namespace movratest::hash_reference {

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kM1 = 0xFF51AFD7ED558CCDull, kM2 = 0xC4CEB9FE1A85EC53ull;
constexpr uint64_t kG = 0x9E3779B97F4A7C15ull, kC2 = 0xC2B2AE3D27D4EB4Full,
                   kC3 = 0x165667B19E3779F9ull;
constexpr uint64_t kKeys[8] = {0xDB979083E96DD4DEull, 0x7C01812CF721AD1Cull,
                               0xBE4BA423396CFEB8ull, 0x1CAD21F72C81017Cull,
                               0x3F349CE33F76FAA8ull, 0xD8ACDEA946EF1938ull,
                               0x78E5C0CC4EE679CBull, 0x1F67B3B7A4A44072ull};

// A little-endian word of 4 or 8 bytes (the host's order; the tests' known values pin it).
inline uint64_t Word(const uint8_t* p, int bytes) {
  if (bytes == 4) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
  }
  uint64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

inline uint64_t Lanes(const uint8_t* data, uint64_t length) {
  uint64_t lane[4] = {length ^ kFnvOffsetBasis, kG, kC2, kC3};
  const uint64_t multiplier[4] = {kM1, kM2, kM1, kM2};
  const int shift[4] = {29, 31, 29, 31};
  uint64_t at = 0;
  for (; length - at >= 32; at += 32) {
    for (int k = 0; k < 4; ++k) {
      lane[k] = (lane[k] ^ Word(data + at + 8 * k, 8)) * multiplier[k];
      lane[k] ^= lane[k] >> shift[k];
    }
  }
  lane[1] *= kG;
  lane[2] *= kC2;
  lane[3] *= kC3;
  for (; at < length; ++at) lane[0] = (lane[0] ^ data[at]) * kFnvPrime;
  uint64_t x = lane[2] ^ lane[3] ^ lane[1] ^ lane[0];
  x = (x ^ (x >> 33)) * kM1;
  return x ^ (x >> 33);
}

inline uint64_t Wide(const uint8_t* data, uint64_t length) {
  uint64_t a[8];
  for (int k = 0; k < 8; ++k) a[k] = k < 4 ? length ^ kG : kC2;
  uint64_t at = 0;
  for (; length - at >= 64; at += 64) {
    uint64_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = Word(data + at + 8 * k, 8);
    for (int k = 0; k < 8; ++k) {
      const uint64_t t = w[k] ^ kKeys[k];
      a[k] += w[k ^ 1] + (t & 0xFFFFFFFFu) * (t >> 32);
    }
  }
  uint64_t t = (a[0] ^ kFnvOffsetBasis) * kM1;
  for (int k = 1; k < 8; ++k) t = ((t >> 29) ^ a[k] ^ t) * kM1;
  t ^= t >> 29;
  for (; at < length; ++at) t = (t ^ data[at]) * kFnvPrime;
  const uint64_t u = (t ^ (t >> 33)) * kM2;
  return u ^ (u >> 33);
}

// HashMemory on a machine that takes the wide path for long ranges.
inline uint64_t Memory(const uint8_t* data, uint64_t length) {
  return length >= 256 ? Wide(data, length) : Lanes(data, length);
}

inline uint64_t Content(const uint8_t* data, uint64_t length, uint64_t stride) {
  uint64_t h = (length ^ kFnvOffsetBasis) * kM1;
  h ^= h >> 32;
  if (length < 4) return h;
  for (uint64_t o = 0; o + 4 <= length; o += stride) {
    h = (h ^ Word(data + o, 4)) * kM1;
    h ^= h >> 32;
  }
  if (length < 64) return h;
  h = (h ^ Word(data + length - 64, 8)) * kM1;
  for (int k = 1; k < 8; ++k) h = ((h >> 32) ^ Word(data + length - 64 + 8 * k, 8) ^ h) * kM1;
  return h ^ (h >> 32);
}

}  // namespace movratest::hash_reference

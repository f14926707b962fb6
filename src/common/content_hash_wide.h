// What the two forms of HashMemory's wide path share: its constants and the end that folds the
// eight accumulators and the bytes past the last stripe. Declarations and constants only, no
// inline code: the AVX2 form's file is compiled for AVX2, and any function defined in a header
// it includes could end up as the one copy the whole program uses.
#pragma once

#include <cstdint>

namespace quab2gpu::wide_hash {

inline constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;
inline constexpr uint64_t kM1 = 0xFF51AFD7ED558CCDull;
inline constexpr uint64_t kM2 = 0xC4CEB9FE1A85EC53ull;
inline constexpr uint64_t kG = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kC2 = 0xC2B2AE3D27D4EB4Full;
inline constexpr uint64_t kC3 = 0x165667B19E3779F9ull;

inline constexpr uint64_t kStripeBytes = 64;
// Ranges from this length on take the wide path.
inline constexpr uint64_t kWideMinimum = 256;

// One key per 64-bit word of a stripe.
inline constexpr uint64_t kStripeKeys[8] = {
    0xDB979083E96DD4DEull, 0x7C01812CF721AD1Cull, 0xBE4BA423396CFEB8ull, 0x1CAD21F72C81017Cull,
    0x3F349CE33F76FAA8ull, 0xD8ACDEA946EF1938ull, 0x78E5C0CC4EE679CBull, 0x1F67B3B7A4A44072ull};

// Any thread. The wide path's end: merges the accumulators in stripe word order, then takes the
// `count` (< 64) bytes at `tail` one by one, then mixes.
uint64_t FinishWide(const uint64_t (&accumulators)[8], const uint8_t* tail, uint64_t count);

}  // namespace quab2gpu::wide_hash

// The identity of a guest shader (the shader hash over its microcode up to the program length)
// and the cheaper keys the shader intake caches loads by. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xenos/ucode_program.h"

namespace quab2gpu {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Any thread. FNV-1a 64 over `size` bytes with the running value starting at `seed` instead of
// the offset basis; the shader cache keys its HLSL with seed 1 (pixel) or 2 (vertex).
uint64_t Fnv1a64Seeded(uint64_t seed, const void* bytes, size_t size);

// Any thread. Plain FNV-1a 64 (the published offset basis and prime).
inline uint64_t Fnv1a64(const void* bytes, size_t size) {
  return Fnv1a64Seeded(kFnvOffsetBasis, bytes, size);
}

// Any thread. The shader hash: FNV-1a 64 over the bytes of the first `length` dwords exactly as
// they lie in guest memory, XOR the type (0 vertex, 1 pixel). Every component that names a
// shader by its microcode uses this with UcodeProgramLength, so equal microcode gets equal names.
uint64_t ShaderHash(const uint32_t* words, uint32_t length, uint32_t type);

// Any thread. Dwords the program really uses out of `count` raw (guest-order) dwords: three
// per ALU or fetch instruction up to the last one an exec clause reaches, or all of them when
// that cannot be told (no end, calls, returns or jumps). Parses, so it allocates.
uint32_t UcodeProgramLength(const uint32_t* words, uint32_t count);

// The same for a caller that measures many programs: the control-flow lists are kept in
// `scratch` (whose switch was read when it was made) between calls.
struct UcodeLengthScratch {
  std::vector<CfInstruction> cf;
  CfScratch walk;
};
uint32_t UcodeProgramLength(const uint32_t* words, uint32_t count, UcodeLengthScratch& scratch);

// Any thread. The intake's cheap content key of a load: a multiply-xorshift mix of the raw
// words, their count and the type. Lives only in memory; changing it changes only hit rates.
uint64_t MicrocodeContentKey(const uint32_t* words, uint32_t count, uint32_t type);

// The intake's key of a load by where it came from: the type XOR (guest address << 32 | bytes).
constexpr uint64_t ShaderLoadKey(uint32_t type, uint32_t address, uint32_t count) {
  return type ^ (static_cast<uint64_t>(address) << 32 | static_cast<uint64_t>(count) * 4);
}

// Slot of a load key in the intake's direct-mapped memo of 2^14 entries: the top 14 bits of the
// Fibonacci product, so neighbouring addresses spread over the table.
constexpr uint32_t kIntakeMemoBits = 14;
constexpr uint32_t IntakeMemoSlot(uint64_t loadKey) {
  return static_cast<uint32_t>((loadKey * 0x9E3779B97F4A7C15ull) >> (64 - kIntakeMemoBits));
}

}  // namespace quab2gpu

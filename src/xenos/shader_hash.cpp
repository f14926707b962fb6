#include "xenos/shader_hash.h"

#include <cstring>

#include "xenos/ucode_program.h"

namespace quab2gpu {

uint64_t Fnv1a64Seeded(uint64_t seed, const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint64_t h = seed;
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

uint64_t ShaderHash(const uint32_t* words, uint32_t length, uint32_t type) {
  // The bytes as the guest stores them: the words are never swapped for the hash.
  return Fnv1a64(words, static_cast<size_t>(length) * 4) ^ static_cast<uint64_t>(type);
}

uint32_t UcodeProgramLength(const uint32_t* words, uint32_t count) {
  UcodeLengthScratch scratch;
  return UcodeProgramLength(words, count, scratch);
}

uint32_t UcodeProgramLength(const uint32_t* words, uint32_t count, UcodeLengthScratch& scratch) {
  // Control flow reads the same for both shader types; only it is read, nothing of the
  // program is copied.
  std::vector<CfInstruction>& cf = scratch.cf;
  if (!ParseUcodeControlFlow(cf, scratch.walk, words, count) || cf.empty()) return count;

  uint32_t end = 0;
  for (CfInstruction instruction : cf) {
    uint32_t kind = instruction.kind();
    // A call, return or jump can reach instructions no exec clause of the walk names.
    if (kind == kCfCondCall || kind == kCfReturn || kind == kCfCondJump) return count;
    if (!CfIsExec(instruction) || instruction.execCount() == 0) continue;
    uint32_t clauseEnd = instruction.execAddress() + instruction.execCount();
    if (clauseEnd > end) end = clauseEnd;
  }
  // Each instruction is three dwords, addressed in threes from the program start.
  if (end == 0 || 3 * end >= count) return count;
  return 3 * end;
}

uint64_t MicrocodeContentKey(const uint32_t* words, uint32_t count, uint32_t type) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDull;
  uint64_t h = static_cast<uint32_t>((count << 8) ^ type) ^ 0x9E3779B97F4A7C15ull;
  uint32_t pairs = count / 2;
  for (uint32_t i = 0; i < pairs; ++i) {
    uint64_t q;
    std::memcpy(&q, words + 2 * i, sizeof q);  // the raw bytes; x86 reads them little-endian
    h = (h ^ q) * kMul;
    h ^= h >> 32;
  }
  if (count & 1) h = (h ^ words[count - 1]) * kMul;
  return h ^ (h >> 29);
}

}  // namespace quab2gpu

/*
 * Checks the shader hash, the microcode length scan, the content key and the memo slot of shader
 * loads. The hashes are compared with ReferenceFnv, which is itself proved at compile time against
 * known vectors. The length cases are built with the ucode assembler as control flow, padded to a
 * dword count and put in guest order, as the scan expects them. The key and slot tests look only
 * at whether results differ, not at their values.
 */
#include "xenos/shader_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/ucode_assembler.h"

namespace {

using namespace quab2gpu;
namespace ucode = movratest::ucode;

// FNV-1a 64 written out from its published definition, as the check of the product's.
constexpr uint64_t ReferenceFnv(std::string_view bytes, uint64_t start = 0xcbf29ce484222325ull) {
  uint64_t h = start;
  for (char c : bytes) {
    // Without the cast, a byte such as 0x9A could be sign-extended where char is signed and would
    // flip the upper 56 bits too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}
static_assert(ReferenceFnv("") == 0xcbf29ce484222325ull);
static_assert(ReferenceFnv("a") == 0xaf63dc4c8601ec8cull);
static_assert(ReferenceFnv("foobar") == 0x85944171f73967e8ull);

// Dwords holding `bytes` exactly as guest memory holds them.
std::vector<uint32_t> AsMemory(std::string_view bytes) {
  // Rounds up to whole dwords, so 5 bytes take 2 words and the last 3 bytes stay zero. The copy
  // does no swapping, which keeps the bytes in the order they were given.
  std::vector<uint32_t> words((bytes.size() + 3) / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

TEST(Fnv1a64, MatchesThePublishedVectorsAndTakesASeed) {
  for (std::string_view text : {"", "a", "foobar", "shader cache"}) {
    EXPECT_EQ(Fnv1a64(text.data(), text.size()), ReferenceFnv(text)) << text;
    for (uint64_t seed : {uint64_t{1}, uint64_t{2}})
      EXPECT_EQ(Fnv1a64Seeded(seed, text.data(), text.size()), ReferenceFnv(text, seed))
          << text << " seed " << seed;
  }
}

// The length counts dwords, so 2 covers the first 8 bytes. A length of 0 leaves the offset basis,
// with only the type mixed in.
TEST(ShaderHash, HashesTheGuestBytesUpToTheLengthThenXorsTheType) {
  // Twelve bytes in guest order; the hash must see them unswapped.
  const std::string_view guest("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x0F\x1E\x2D\x3C", 12);
  std::vector<uint32_t> words = AsMemory(guest);
  for (uint32_t type : {0u, 1u}) {
    EXPECT_EQ(ShaderHash(words.data(), 3, type), ReferenceFnv(guest) ^ type);
    EXPECT_EQ(ShaderHash(words.data(), 2, type), ReferenceFnv(guest.substr(0, 8)) ^ type);
    EXPECT_EQ(ShaderHash(words.data(), 0, type), kFnvOffsetBasis ^ type);
  }
  // Only the lowest bit tells a vertex from a pixel shader of the same words.
  EXPECT_EQ(ShaderHash(words.data(), 3, 0) ^ ShaderHash(words.data(), 3, 1), 1u);

  // A dword past the stated length must not affect the hash.
  std::vector<uint32_t> longer = words;
  longer.push_back(0xDEADBEEF);
  EXPECT_EQ(ShaderHash(longer.data(), 3, 0), ShaderHash(words.data(), 3, 0));
}

// Here count is the number of dwords offered to the scan and expected is the length in dwords it
// should return.
struct LengthCase {
  std::string name;
  std::vector<CfInstruction> cf;
  uint32_t count;
  uint32_t expected;
};

CfInstruction ExecOf(uint32_t kind, uint32_t address, uint32_t count) {
  return ucode::Exec({.kind = kind, .address = address, .count = count});
}

// Fields that would read as a far-reaching clause if taken for an exec's.
constexpr uint32_t kFarLooking = 0x7FFF;

// A clause ends at address plus count, in instructions of three dwords. The first rows end at 2 +
// 3 = 5 and 5 + 5 = 10, so the length is 10 x 3 = 30, cut to 20 when only 20 dwords exist. The
// furthest end wins, not the last clause: 2 + 6 = 8 gives 24. Jumps, calls, returns, a missing end
// or no clause with instructions give the full count.
std::vector<LengthCase> LengthCases() {
  const std::vector<CfInstruction> endsAtTen = {ExecOf(kCfExec, 2, 3), ExecOf(kCfExecEnd, 5, 5)};
  std::vector<LengthCase> cases = {
      {"clauses ending at 10, 64 dwords", endsAtTen, 64, 30},
      {"clauses ending at 10, 31 dwords", endsAtTen, 31, 30},
      {"clauses ending at 10, exactly 30 dwords", endsAtTen, 30, 30},
      {"clauses ending at 10, 20 dwords", endsAtTen, 20, 20},
      {"the earlier clause reaches further",
       {ExecOf(kCfExec, 2, 6), ExecOf(kCfExecEnd, 3, 1)}, 64, 24},
      {"a clause of no instructions reaches nothing",
       {ExecOf(kCfExec, 40, 0), ExecOf(kCfExecEnd, 2, 2)}, 64, 12},
      {"only an empty clause", {ExecOf(kCfExecEnd, 2, 0), ucode::Nop()}, 64, 64},
      {"nop, alloc and vfetch_end are not clauses",
       {ucode::MakeCf(kCfNop, kFarLooking), ucode::MakeCf(kCfAlloc, kFarLooking),
        ucode::MakeCf(kCfVertexFetchEnd, kFarLooking), ExecOf(kCfExecEnd, 2, 2)},
       64, 12},
      {"loop_start and loop_end are not clauses",
       {ucode::MakeCf(kCfLoopStart, 0x7001), ucode::MakeCf(kCfLoopEnd, 0x7000),
        ExecOf(kCfExecEnd, 2, 2), ucode::Nop()},
       64, 12},
      {"end not found", {ExecOf(kCfExec, 2, 3), ucode::Nop()}, 64, 64},
      {"ret after the end", {ExecOf(kCfExecEnd, 2, 2), ucode::Ret()}, 64, 64},
      {"ccall before the end", {ucode::Ccall(1), ExecOf(kCfExecEnd, 2, 2)}, 64, 64},
      {"cjmp before the end", {ucode::Cjmp(1, true), ExecOf(kCfExecEnd, 2, 2)}, 64, 64},
      {"two dwords hold no control flow", {}, 2, 2},
      {"one dword", {}, 1, 1},
      {"nothing", {}, 0, 0},
  };
  // Every exec kind's clause counts, the ending ones and the others.
  for (uint32_t kind : {kCfExec, kCfCondExec, kCfCondExecPred, kCfCondExecPredClean})
    cases.push_back({"far clause of non-ending exec kind " + std::to_string(kind),
                     {ExecOf(kind, 2, 7), ExecOf(kCfExecEnd, 2, 1)}, 64, 27});
  // These rows need the kind to be seen both as a clause and as an end: 4 + 4 = 8 gives 24,
  // whereas a missed end would give all 64.
  for (uint32_t kind : {kCfExecEnd, kCfCondExecEnd, kCfCondExecPredEnd, kCfCondExecPredCleanEnd})
    cases.push_back({"far clause of ending exec kind " + std::to_string(kind),
                     {ExecOf(kCfExec, 2, 1), ExecOf(kind, 4, 4)}, 64, 24});
  return cases;
}

TEST(UcodeProgramLength, EndsAfterTheFurthestClauseOrTakesEverything) {
  for (const LengthCase& c : LengthCases()) {
    std::vector<uint32_t> words = ucode::PackCf(c.cf);
    // Padding comes before the swap so that the whole buffer is in guest order. In the row with
    // count 0 the vector is empty, so the scan must not read through its pointer.
    words.resize(c.count, 0);  // zero dwords parse as nops
    words = ucode::ToGuestOrder(words);
    EXPECT_EQ(UcodeProgramLength(words.data(), c.count), c.expected) << c.name;
  }
}

// The fixed seed gives the same words on each run, so a collision would show up every time rather
// than now and then.
TEST(MicrocodeContentKey, EveryDwordTheCountAndTheTypeTakePart) {
  std::mt19937 random(7);
  for (uint32_t count = 1; count <= 7; ++count) {
    // One dword more than count, so that the call with count + 1 stays inside the vector.
    std::vector<uint32_t> words(count + 1);
    for (uint32_t& word : words) word = random();
    const uint64_t key = MicrocodeContentKey(words.data(), count, 0);
    EXPECT_EQ(MicrocodeContentKey(words.data(), count, 0), key);
    EXPECT_NE(MicrocodeContentKey(words.data(), count, 1), key) << count;
    EXPECT_NE(MicrocodeContentKey(words.data(), count + 1, 0), key) << count;
    // A trailing zero dword must still change the key (odd and even counts alike).
    std::vector<uint32_t> padded(words.begin(), words.begin() + count);
    padded.push_back(0);
    EXPECT_NE(MicrocodeContentKey(padded.data(), count + 1, 0), key) << count;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint32_t> changed = words;
      // Flips exactly one bit, so the dword is certain to differ from the original.
      changed[i] ^= 1u << (random() % 32);
      EXPECT_NE(MicrocodeContentKey(changed.data(), count, 0), key)
          << "count " << count << " dword " << i;
    }
  }
}

// The 512 keys are 256 addresses 0x200 apart, each with a first argument of 0 and 1. The set drops
// repeated slots, so its size tells how many keys got a slot of their own.
TEST(IntakeMemoSlot, SpreadsNeighbouringLoadsOverTheTable) {
  std::set<uint32_t> slots;
  for (uint32_t i = 0; i < 512; ++i) {
    uint32_t slot = IntakeMemoSlot(ShaderLoadKey(i & 1, 0x1A000000 + (i >> 1) * 0x200, 64));
    EXPECT_LT(slot, 1u << kIntakeMemoBits);
    slots.insert(slot);
  }
  // Some collisions are allowed: at least 481 distinct slots, which means at most 31 keys landing
  // on a slot already taken.
  EXPECT_GT(slots.size(), 480u);
}

}  // namespace

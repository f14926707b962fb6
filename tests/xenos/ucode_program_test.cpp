/*
 * Tests ParseUcodeProgram, which turns a guest-order shader load into host-order words, a list of
 * 48-bit control flow instructions and a flag that says whether an end was found. Most cases pack
 * control flow into dword triples, append filler for the instructions, parse through ParseHost and
 * compare how many control flow instructions were read. Reading goes on until an end kind, the
 * lowest clause address or the last whole triple, and code reachable past the end can extend it.
 * One switch narrows that extension, so the tests that depend on it set it around each parse. The
 * later tests build their input with ProgramBuilder, which also lays out the clauses.
 */
#include "xenos/ucode_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/scoped_switch.h"
#include "support/ucode_assembler.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::ScopedSwitch;

// With this switch on, the reading past the end goes only as far as call targets; jumps and loops
// no longer extend it.
constexpr const char* kNoCfPastEnd = "MOVRA_NO_CF_PAST_END";

// Parses host-order dwords from a guest-order copy of exactly their size, so that a read past
// `count` is a heap overflow the sanitizers report.
UcodeProgram ParseHost(const std::vector<uint32_t>& host, uint8_t type = 0) {
  std::vector<uint32_t> guest = ToGuestOrder(host);
  // An empty load is passed as a null pointer with a count of 0, so the parser must not read
  // before checking the count.
  std::unique_ptr<uint32_t[]> exact(guest.empty() ? nullptr : new uint32_t[guest.size()]);
  for (size_t k = 0; k < guest.size(); ++k) exact[k] = guest[k];
  UcodeProgram program;
  ParseUcodeProgram(program, exact.get(), static_cast<uint32_t>(guest.size()), type);
  return program;
}

// Control flow followed by `triples` instruction triples of all-ones dwords: read as control
// flow by mistake they would add vfetch_end instructions.
std::vector<uint32_t> WithInstructions(const std::vector<CfInstruction>& cf, size_t triples) {
  std::vector<uint32_t> words = PackCf(cf);
  // Three dwords make one instruction, the unit clause addresses count in. The filler also sets
  // how many whole triples the load has, and so how far a wrong limit could run.
  words.insert(words.end(), 3 * triples, 0xFFFFFFFFu);
  return words;
}

// The address counts triples from the start of the load, control flow included. The count defaults
// to 1 because a clause with count 0 does not limit the control flow.
CfInstruction ExecAt(uint32_t address, uint32_t count = 1) {
  return Exec({.address = address, .count = count});
}
CfInstruction ExeceAt(uint32_t address, uint32_t count = 1) {
  return Exec({.kind = kCfExecEnd, .address = address, .count = count});
}

TEST(UcodeProgram, ExecAndExecEndKinds) {
  const bool exec[16] = {false, true, true, true, true, true, true, false,
                         false, false, false, false, false, true, true, false};
  const bool end[16] = {false, false, true, false, true, false, true, false,
                        false, false, false, false, false, false, true, false};
  for (uint32_t kind = 0; kind < 16; ++kind) {
    // Setting the bits outside the kind field shows that the classification depends on the kind
    // alone.
    CfInstruction instruction = MakeCf(kind, 0xFFFFFFFF, 0xFFF);
    EXPECT_EQ(CfIsExec(instruction), exec[kind]) << "kind " << kind;
    EXPECT_EQ(CfIsExecEnd(instruction), end[kind]) << "kind " << kind;
  }
}

TEST(UcodeProgram, ControlFlowFieldsReadTheirBits) {
  // Exec: address 0x123, count 5, sequence 0x9A5, with bit 15 and bits 28-31 set around them;
  // high: bool constant 0xB7, condition 1, kind 4, with bits 0, 1 and 11 set around them.
  CfInstruction exec{0x4EDFull << 32 | 0xF9A5D123u};
  EXPECT_EQ(exec.kind(), 4u);
  EXPECT_EQ(exec.execAddress(), 0x123u);
  EXPECT_EQ(exec.execCount(), 5u);
  EXPECT_EQ(exec.sequence(), 0x9A5u);
  EXPECT_EQ(exec.boolConstant(), 0xB7u);
  EXPECT_EQ(exec.condition(), 1u);
  // The sequence has two bits per instruction, and the lower one marks a fetch. 0x9A5 splits from
  // the bottom into 01, 01, 10, 10, 01, 10, so instructions 0, 1 and 4 are fetches.
  const bool fetch[7] = {true, true, false, false, true, false, false};
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(exec.execIsFetch(k), fetch[k]) << "instruction " << k;
  // Every sequence bit set still leaves a seventh instruction ALU.
  EXPECT_FALSE(CfInstruction{0x0FFF0000u}.execIsFetch(6));

  // Flow: target 0x1ABC, unconditional, not predicated, loop constant 0x15, predicated break,
  // with bit 15 set between them.
  CfInstruction flow{0xB000ull << 32 | 0x35BABCu};
  // In 0x35BABC, bits 0 to 12 give 0x1ABC; in the 0x35 above bit 15, the low five bits give 0x15
  // and the next one is the predicated break.
  EXPECT_EQ(flow.target(), 0x1ABCu);
  EXPECT_TRUE(flow.unconditional());
  EXPECT_TRUE(flow.keepLoopIndex());
  EXPECT_FALSE(flow.predicated());
  EXPECT_EQ(flow.loopConstant(), 0x15u);
  EXPECT_TRUE(flow.predicatedBreak());
  EXPECT_TRUE(CfInstruction{1u << 14}.predicated());

  // Alloc: size field 5 with bits 3-7 set; kind 2 with bits 8 and 11 set.
  CfInstruction alloc{0xCD00ull << 32 | 0xFDu};
  EXPECT_EQ(alloc.kind(), kCfAlloc);
  // The field stores the size less one: 0xFD & 7 is 5, which reads as 6.
  EXPECT_EQ(alloc.allocSize(), 6u);
  EXPECT_EQ(alloc.allocKind(), 2u);
}

// The first instruction takes dword 0 and the low half of dword 1; the second takes the high half
// of dword 1 and then dword 2 above it. The top nibbles make these kinds 7 and 9, neither of them
// an exec, so no end is found.
TEST(UcodeProgram, TripleSplitsIntoTwoInstructionsInHostOrder) {
  UcodeProgram program = ParseHost({0x11223344, 0x55667788, 0x99AABBCC});
  ASSERT_EQ(program.words, (std::vector<uint32_t>{0x11223344, 0x55667788, 0x99AABBCC}));
  ASSERT_EQ(program.cf.size(), 2u);
  EXPECT_EQ(program.cf[0].bits, 0x778811223344ull);
  EXPECT_EQ(program.cf[1].bits, 0x99AABBCC5566ull);
  EXPECT_FALSE(program.endFound);
}

TEST(UcodeProgram, PackedPairsParseBackUnchanged) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    // An instruction is 48 bits wide, so the random values are masked to that; higher bits would
    // be lost in packing and fail the comparison.
    CfInstruction first{random() & 0xFFFFFFFFFFFFull}, second{random() & 0xFFFFFFFFFFFFull};
    // A single triple is always read whatever its kinds say.
    UcodeProgram program = ParseHost(PackCf({first, second}));
    ASSERT_EQ(program.cf.size(), 2u);
    EXPECT_EQ(program.cf[0].bits, first.bits);
    EXPECT_EQ(program.cf[1].bits, second.bits);
  }
}

TEST(UcodeProgram, LoadsShorterThanATripleHoldNoControlFlow) {
  // These two dwords hold a complete exece, yet it must not be read: only whole triples count as
  // control flow.
  const std::vector<uint32_t> all = {ExeceAt(0).low(), ExeceAt(0).high()};
  for (size_t count = 0; count <= 2; ++count) {
    std::vector<uint32_t> words(all.begin(), all.begin() + count);
    UcodeProgram program = ParseHost(words, 1);
    EXPECT_TRUE(program.cf.empty()) << count << " dwords";
    EXPECT_FALSE(program.endFound) << count << " dwords";
    EXPECT_EQ(program.words, words) << count << " dwords";
    EXPECT_EQ(program.type, 1);
  }
}

// The limit is the lowest address of a clause with a nonzero count among the instructions read so
// far, and at most the whole triples in the load. With clauses at 5 and then at 1, the second
// triple lowers the limit below what is already read, so reading stops at 4 instructions and never
// meets the exece in the third.
TEST(UcodeProgram, ControlFlowEndsAtTheFirstAddressedInstruction) {
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    // Counts instructions, two per triple, so an end in the first half still brings its neighbour
    // along.
    size_t cf;
    bool endFound;
  } cases[] = {
      {"exece in the first triple", WithInstructions({ExeceAt(1), Nop()}, 1), 2, true},
      {"exece in the second half", WithInstructions({ExecAt(1), ExeceAt(1)}, 1), 2, true},
      {"end in the second triple", WithInstructions({ExecAt(2), Nop(), ExeceAt(2), Nop()}, 1), 4,
       true},
      {"a first clause at address 1 leaves one triple of control flow",
       WithInstructions({ExecAt(1), Nop(), ExeceAt(1), Nop()}, 1), 2, false},
      {"a count-0 exec does not lower the limit",
       WithInstructions({ExecAt(1, 0), Nop(), ExeceAt(2), Nop()}, 1), 4, true},
      {"a clause read later lowers the limit at once",
       WithInstructions({ExecAt(5), Nop(), ExecAt(1), Nop(), ExeceAt(5), Nop()}, 3), 4, false},
      {"the dwords run out", [] {
         std::vector<uint32_t> words = PackCf({Nop(), Nop(), Nop(), Nop()});
         words.push_back(ExeceAt(0).low());
         words.push_back(ExeceAt(0).high());
         return words;
       }(), 4, false},
      {"instructions after the end are not read",
       WithInstructions({ExeceAt(3), Nop(), Nop(), Nop(), ExeceAt(3), Nop()}, 1), 2, true},
  };
  for (const auto& c : cases) {
    ScopedSwitch normal(kNoCfPastEnd, nullptr);
    UcodeProgram program = ParseHost(c.words);
    EXPECT_EQ(program.cf.size(), c.cf) << c.name;
    EXPECT_EQ(program.endFound, c.endFound) << c.name;
    // The words keep the whole load, not just its control flow, since clauses address instructions
    // in it.
    EXPECT_EQ(program.words.size(), c.words.size()) << c.name;
  }
}

TEST(UcodeProgram, EveryExecKindLowersTheLimitAndOnlyEndKindsEnd) {
  for (uint32_t kind = 0; kind < 16; ++kind) {
    // The first instruction carries address 1 and count 1 whatever its kind; an exec kind
    // confines the control flow to the first triple, any other lets the exece of the second
    // end it.
    CfInstruction first = Exec({.kind = kind, .address = 1, .count = 1});
    UcodeProgram program = ParseHost(WithInstructions({first, Nop(), ExeceAt(2), Nop()}, 1));
    bool exec = CfIsExec(first);
    // For kinds that carry a target, address 1 and count 1 read as target 0x1001, far past the
    // end. The exece's clause at address 2 still holds the result to two triples, which is 4
    // instructions.
    EXPECT_EQ(program.cf.size(), exec ? 2u : 4u) << "kind " << kind;
    EXPECT_EQ(program.endFound, exec ? CfIsExecEnd(first) : true) << "kind " << kind;
  }
}

// Targets are instruction indices, not triples, so index 4 lies in the third triple. Reading past
// the end still obeys the clause limit and the size of the load.
TEST(UcodeProgram, ReadsControlFlowReachablePastTheEnd) {
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    // Paths are followed from each target until a return, an unconditional jump or an instruction
    // already visited. A call to 4 runs through 4 and 5 to the return at 6, whose triple ends at
    // 8.
    size_t cf;             // by default
    // Only the triple holding a call's target is added, without following what comes after it: a
    // call to 4 gives 6.
    size_t cfCallsOnly;    // with MOVRA_NO_CF_PAST_END
  } cases[] = {
      {"nothing reachable past the end",
       WithInstructions({ExecAt(2), ExeceAt(2), Ccall(1), Ret()}, 1), 2, 2},
      {"a call before the end: its target and what follows",
       WithInstructions({Ccall(4), ExeceAt(4), Nop(), Nop(), ExecAt(4), ExecAt(4), Ret(), Nop()},
                        1),
       8, 6},
      {"a later exece does not stop the reading",
       WithInstructions({Ccall(4), ExeceAt(3), ExeceAt(3), Nop(), Ret(), Nop()}, 1), 6, 6},
      {"a conditional jump past the end falls through",
       WithInstructions({Cjmp(3), ExeceAt(4), Nop(), Cjmp(1), Ret(), Nop(), Nop(), Nop()}, 1), 6,
       2},
      {"an unconditional jump past the end does not fall through",
       WithInstructions({Cjmp(3), ExeceAt(4), Nop(), Cjmp(1, true), Ret(), Nop(), Nop(), Nop()},
                        1),
       4, 2},
      {"an unconditional call falls through",
       WithInstructions({Cjmp(3), ExeceAt(4), Nop(), Ccall(1, true), Ret(), Nop(), Nop(), Nop()},
                        1),
       6, 2},
      {"loop_start and loop_end push their targets",
       WithInstructions({LoopStart(3, 0), ExeceAt(4), Nop(), LoopEnd(0, 0), Ret(), Nop(), Nop(),
                         Nop()},
                        1),
       6, 2},
      {"a jump to itself ends the walk",
       WithInstructions({Cjmp(2), ExeceAt(3), Cjmp(2, true), Nop(), Nop(), Nop()}, 1), 4, 2},
      {"a clause read past the end lowers the limit",
       WithInstructions({Ccall(6), ExeceAt(4), ExecAt(2), Nop(), Nop(), Nop(), Ret(), Nop()}, 1),
       4, 4},
      {"a target beyond the limit stops at the limit",
       WithInstructions({Ccall(100), ExeceAt(3), Nop(), Nop(), Nop(), Nop()}, 1), 6, 6},
      {"a target beyond the dwords stops at the last whole triple", [] {
         std::vector<uint32_t> words = PackCf({Ccall(100), ExeceAt(0, 0), Nop(), Nop()});
         // Two dwords after two triples make 8, and 8 / 3 leaves two whole triples. The exece has
         // count 0, so the load's size is the only limit here.
         words.insert(words.end(), 2, 0xFFFFFFFFu);
         return words;
       }(), 4, 4},
  };
  for (const auto& c : cases) {
    UcodeProgram normal, callsOnly, normalAgain;
    {
      ScopedSwitch off(kNoCfPastEnd, nullptr);
      normal = ParseHost(c.words);
    }
    {
      ScopedSwitch on(kNoCfPastEnd, "1");
      callsOnly = ParseHost(c.words);
    }
    {
      ScopedSwitch off(kNoCfPastEnd, nullptr);
      // The third parse catches a switch value that was cached by an earlier parse instead of
      // being read each time.
      normalAgain = ParseHost(c.words);
    }
    EXPECT_TRUE(normal.endFound) << c.name;
    EXPECT_TRUE(callsOnly.endFound) << c.name;
    EXPECT_EQ(normal.cf.size(), c.cf) << c.name;
    EXPECT_EQ(callsOnly.cf.size(), c.cfCallsOnly) << c.name << ", calls only";
    EXPECT_EQ(normalAgain.cf.size(), c.cf) << c.name << ", switch read again";
    // Whatever is read is read whole and in order.
    std::vector<uint32_t> packed = PackCf(normal.cf);
    // The three-argument form takes its length from the packed words, so it checks that they are a
    // prefix of the load.
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), c.words.begin())) << c.name;
  }
}

TEST(UcodeProgram, VertexAndPixelParseAlike) {
  ProgramBuilder builder;
  builder.Cf(Ccall(4))
      .Clause({.kind = kCfExecEnd}, {AluOp({}), VertexFetchOp({})})
      .Cf(Nop())
      .Cf(Nop())
      .Clause({.kind = kCfCondExec, .boolConstant = 9, .condition = 1}, {AluOp({})})
      .Cf(Ret());
  UcodeProgram vertex = builder.Parse(0);
  UcodeProgram pixel = builder.Parse(1);
  EXPECT_EQ(vertex.type, 0);
  EXPECT_EQ(pixel.type, 1);
  EXPECT_TRUE(vertex.endFound);
  EXPECT_EQ(vertex.endFound, pixel.endFound);
  EXPECT_EQ(vertex.words, pixel.words);
  // The call's target 4 is the conditional exec, past the exece at index 1, so the third triple is
  // read too.
  ASSERT_EQ(vertex.cf.size(), 6u);
  ASSERT_EQ(vertex.cf.size(), pixel.cf.size());
  for (size_t b = 0; b < vertex.cf.size(); ++b) EXPECT_EQ(vertex.cf[b].bits, pixel.cf[b].bits);
}

TEST(UcodeProgram, ReparseReplacesEverything) {
  UcodeProgram program;
  std::vector<uint32_t> guest = ToGuestOrder(WithInstructions({ExeceAt(1), Nop()}, 1));
  ParseUcodeProgram(program, guest.data(), static_cast<uint32_t>(guest.size()), 1);
  ASSERT_TRUE(program.endFound);
  // One dword is too short for a triple, so anything left in the control flow or the end flag
  // would come from the first parse.
  uint32_t one = 0;
  ParseUcodeProgram(program, &one, 1, 0);
  EXPECT_EQ(program.type, 0);
  EXPECT_TRUE(program.cf.empty());
  EXPECT_EQ(program.words.size(), 1u);
  EXPECT_FALSE(program.endFound);
}

TEST(UcodeProgram, AssembledClausesFollowTheControlFlow) {
  ProgramBuilder builder;
  builder.Clause({}, {AluOp({}), VertexFetchOp({}), AluOp({})})
      .Cf(Alloc(kAllocPosition, 2))
      .Clause({.kind = kCfExecEnd}, {TextureFetchOp({})});
  EXPECT_EQ(builder.NextIndex(), 3u);
  UcodeProgram program = builder.Parse(1);
  ASSERT_TRUE(program.endFound);
  ASSERT_EQ(program.cf.size(), 4u);  // padded with a nop
  // Four control flow instructions take two triples, or 6 dwords; the four clause instructions
  // take 12 more.
  EXPECT_EQ(program.words.size(), 6u + 12u);
  EXPECT_EQ(program.cf[0].kind(), kCfExec);
  EXPECT_EQ(program.cf[0].execAddress(), 2u);
  EXPECT_EQ(program.cf[0].execCount(), 3u);
  // Only instruction 1 is a fetch, and its pair starts at bit 2, which gives 0x4.
  EXPECT_EQ(program.cf[0].sequence(), 0x4u);
  EXPECT_EQ(program.cf[1].allocSize(), 2u);
  EXPECT_EQ(program.cf[1].allocKind(), kAllocPosition);
  EXPECT_EQ(program.cf[2].kind(), kCfExecEnd);
  // The first clause starts at 2, right after the control flow, and has three instructions, so the
  // next one starts at 5.
  EXPECT_EQ(program.cf[2].execAddress(), 5u);
  EXPECT_EQ(program.cf[2].execCount(), 1u);
  EXPECT_TRUE(program.cf[2].execIsFetch(0));
  EXPECT_EQ(program.cf[3].kind(), kCfNop);
  EXPECT_EQ(program.words[3 * 5], TextureFetch({})[0]);
}

}  // namespace
}  // namespace quab2gpu

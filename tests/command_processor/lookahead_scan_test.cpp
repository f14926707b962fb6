// The lookahead's scan, run as the draw path runs it: the ring reader executes the stream on the
// test thread (standing in for the command processor), and the first draw it meets scans what
// lies ahead of it, as a wait of that draw would. Each draw the scan meets is kept with the
// registers and shaders it saw.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/lookahead_scan.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "shell/host_callbacks.h"
#include "support/fake_clock.h"
#include "support/guest_pages.h"
#include "support/log_text.h"
#include "support/pm4_builder.h"
#include "support/ucode_assembler.h"
#include "xenos/pm4_packet.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using movratest::pm4::StoreBig;
using movratest::pm4::Stream;
using namespace movratest::ucode;

constexpr uint32_t kRingPhysical = 0x00100000;
constexpr uint32_t kRingOffset = 0xA0100000;
constexpr uint32_t kRingLog2 = 13;  // 16384 dwords
constexpr uint32_t kBuffers = 0xA0400000;  // indirect buffers, 4 KiB apart
constexpr uint32_t kData = 0xA0600000;     // words packets read from memory
constexpr uint32_t kTrigger = 0x7E;        // the initiator of the draw that scans
constexpr uint32_t kMarker = 0x2100;       // a register the streams number their draws by

uint32_t Buffer(uint32_t n) { return kBuffers + 0x1000 * n; }
uint32_t Physical(uint32_t offset) { return offset & 0x1FFFFFFF; }

void Place(uint32_t offset, const std::vector<uint32_t>& words) {
  StoreBig(GuestBase(), offset, words);
}

// An indirect buffer call of the buffer at guest offset `offset`.
Stream& Call(Stream& s, uint32_t offset, uint32_t dwords, bool predicated = false) {
  return s.Command(pm4::kIndirectBufferPfd, {Physical(offset), dwords}, predicated);
}
Stream& DrawAuto(Stream& s, uint32_t initiator, bool predicated = false) {
  return s.Command(pm4::kDrawIndexAuto, {initiator}, predicated);
}

uint32_t ScanRegister(uint32_t index) {
  return __builtin_bswap32(LookaheadRegisterFile()[index & (kRegisterCount - 1)]);
}

// A draw the scan met.
struct SeenDraw {
  uint32_t initiator;
  uint32_t marker;  // register kMarker
  uint64_t vertexHash;
  uint64_t pixelHash;
  bool vertexUsable;
  bool pixelUsable;
  bool operator==(const SeenDraw&) const = default;
};

struct ScanRun {
  std::vector<SeenDraw> draws;
  LookaheadScanCounts counts;
  bool liveRegistersKept = false;
  bool predicationKept = false;
  bool positionsKept = false;
};

ScanRun& Scan() {
  static ScanRun run;
  return run;
}
// Run once the scan is done, before the executor goes on.
std::function<void()>& AfterScan() {
  static std::function<void()> after;
  return after;
}
bool& Scanned() {
  static bool scanned = false;
  return scanned;
}

void Keep(void*, const LookaheadDraw& draw) {
  Scan().draws.push_back({draw.initiator, ScanRegister(kMarker), draw.vertex.hash, draw.pixel.hash,
                         draw.vertex.Usable(), draw.pixel.Usable()});
}

// The draw stage: the first draw with the trigger's initiator scans ahead, checking that the
// live state around it stays as it was.
void OnDraw(DrawContext& context, uint32_t initiator, uint32_t, uint32_t, bool) {
  if (initiator != kTrigger || Scanned()) return;
  Scanned() = true;
  std::vector<uint32_t> before(kRegisterCount), after(kRegisterCount);
  CopyLiveRegisterFile(before.data());
  const uint64_t mask = PredicationMask(), select = PredicationSelect();
  const uint32_t next = NextPacket(), read = RingReadPointer();
  const std::vector<IndirectBufferEntry> stack = context.indirectBuffers;
  Scan().counts = ScanAhead(context, LookaheadSink{.draw = Keep, .user = nullptr});
  CopyLiveRegisterFile(after.data());
  Scan().liveRegistersKept = before == after;
  Scan().predicationKept = mask == PredicationMask() && select == PredicationSelect();
  Scan().positionsKept = next == NextPacket() && read == RingReadPointer() &&
                        stack.size() == context.indirectBuffers.size();
  if (AfterScan()) AfterScan()();
}

// A program the translator takes, told apart by `salt`.
std::vector<uint32_t> Program(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd},
                 {AluOp({.vectorOpcode = VectorOpcode("add"),
                         .vectorDest = 1,
                         .vectorWriteMask = WriteMask("xyzw"),
                         .a = Temp(1),
                         .b = Const(salt)})});
  return builder.GuestWords();
}
uint64_t HashOf(const std::vector<uint32_t>& guestWords, uint32_t type) {
  return ShaderHash(guestWords.data(), static_cast<uint32_t>(guestWords.size()), type);
}
// IM_LOAD_IMMEDIATE of guest-order words.
Stream& LoadImmediate(Stream& s, uint32_t type, const std::vector<uint32_t>& guestWords) {
  s.words.push_back(movratest::pm4::Type3(pm4::kImLoadImmediate,
                                           static_cast<uint32_t>(guestWords.size()) + 2));
  s.words.push_back(type);
  s.words.push_back(static_cast<uint32_t>(guestWords.size()));
  for (uint32_t w : guestWords) s.words.push_back(__builtin_bswap32(w));
  return s;
}

class LookaheadScan : public testing::Test {
 protected:
  void SetUp() override {
    InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    InstallDownstream(CpDownstream{.handleDraw = OnDraw});
    Scan() = ScanRun{};
    Scanned() = false;
    // The executor's predication back to "everything runs" for each case.
    Stream reset;
    reset.Command(pm4::kSetPredMask, {0xFFFFFFFF, 0xFFFFFFFF})
        .Command(pm4::kSetPredSelect, {0xFFFFFFFF, 0xFFFFFFFF});
    Place(kData, reset.words);
    for (uint32_t at = 0; at < reset.size();) at += ExecutePacket(context, kData + 4 * at);
    InitRing(kRingPhysical, kRingLog2);
    StoreRegister(kMarker, 0);
  }
  void TearDown() override {
    InstallDownstream(DefaultDownstream());
    AfterScan() = nullptr;
  }

  static uint32_t RingDwords() { return 2u << kRingLog2; }

  // Places `s` in the ring at position `at` (wrapping at the ring's end), moves the write
  // pointer past it and runs the ring until it is read.
  void RunRing(const Stream& s, uint32_t at = 0) {
    for (uint32_t i = 0; i < s.size(); ++i)
      Place(kRingOffset + 4 * ((at + i) % RingDwords()), {s.words[i]});
    StoreRegister(reg::kRingWritePointer, (at + s.size()) % RingDwords());
    for (int turn = 0; turn < 4 && RingReadPointer() != (at + s.size()) % RingDwords(); ++turn)
      ProcessRing(context);
    ASSERT_EQ(RingReadPointer(), (at + s.size()) % RingDwords());
  }
  // Fillers up to ring position `at`, read, so the next stream starts there.
  void MoveRingTo(uint32_t at) {
    Stream fill;
    for (uint32_t i = 0; i < at; ++i) fill.Filler();
    RunRing(fill);
  }

  std::vector<uint32_t> Initiators() const {
    std::vector<uint32_t> seen;
    for (const SeenDraw& d : Scan().draws) seen.push_back(d.initiator);
    return seen;
  }

  movratest::FakeClock clock;
  DrawContext context;  // the test thread's, standing in for the command processor's
};

TEST_F(LookaheadScan, ReadsBuffersLeftAndTheRingInStreamOrderLeavingLiveStateAlone) {
  // Ring: a call of A, then more ring. A: the trigger, its own rest with a call of B inside.
  Stream b;
  b.Registers(kMarker, {2});
  DrawAuto(b, 0x12);
  Stream a;
  DrawAuto(a, kTrigger);
  a.Registers(kMarker, {1});
  DrawAuto(a, 0x11);
  Call(a, Buffer(1), b.size());
  DrawAuto(a, 0x13);
  Place(Buffer(0), a.words);
  Place(Buffer(1), b.words);
  Stream ring;
  ring.Registers(kMarker, {0});
  Call(ring, Buffer(0), a.size());
  ring.Registers(kMarker, {4}).Command(pm4::kSetRegisters, {0x2208, 5});
  DrawAuto(ring, 0x14);
  RunRing(ring);

  const std::vector<SeenDraw> expected = {
      {0x11, 1, 0, 0, false, false},
      {0x12, 2, 0, 0, false, false},
      {0x13, 2, 0, 0, false, false},
      {0x14, 4, 0, 0, false, false},
  };
  EXPECT_EQ(Scan().draws, expected);
  EXPECT_TRUE(Scan().liveRegistersKept);
  EXPECT_TRUE(Scan().predicationKept);
  EXPECT_TRUE(Scan().positionsKept);
  // The register the ring wrote after the scan's draws is in the scan's file, not yet live then.
  EXPECT_EQ(ScanRegister(0x2208), 5u);
}

TEST_F(LookaheadScan, AnUnreadPartThatWrapsAroundTheRingsEndIsScannedInStreamOrder) {
  const uint32_t start = RingDwords() - 5;
  MoveRingTo(start);
  Stream s;
  DrawAuto(s, kTrigger);                 // 2 dwords, ends 3 before the ring's end
  s.Registers(kMarker, {7, 8, 9});       // 4 dwords across the end
  DrawAuto(s, 0x21);
  s.Registers(kMarker, {10});
  DrawAuto(s, 0x22);
  RunRing(s, start);
  ASSERT_EQ(Scan().draws.size(), 2u);
  EXPECT_EQ(Scan().draws[0].initiator, 0x21u);
  EXPECT_EQ(Scan().draws[0].marker, 7u);
  EXPECT_EQ(Scan().draws[1].marker, 10u);
  EXPECT_EQ(Scan().counts.ringDwords, s.size() - 2);
}

TEST_F(LookaheadScan, PredicationInsideTheScanAppliesToWhatFollowsAndIsUndone) {
  Stream s;
  // Executed before the trigger: the scan starts from the executor's state, select 0.
  s.Command(pm4::kSetPredSelect, {0, 0});
  DrawAuto(s, kTrigger);
  DrawAuto(s, 0x31, true);                                  // off: mask AND select is 0
  s.Command(pm4::kSetConstant, {0x00040200, 0x55}, true);   // off as well: 0x2200 stays
  DrawAuto(s, 0x32);                                        // not predicated: drawn
  s.Command(pm4::kPredSelectLow, {1});
  DrawAuto(s, 0x33, true);                                  // on now
  s.Command(pm4::kSetPredMask, {0, 2});
  DrawAuto(s, 0x34, true);                                  // off again: mask 2, select 1
  s.Command(pm4::kPredSelectHigh, {0}).Command(pm4::kPredMaskHigh, {0x8});
  s.Command(pm4::kPredSelectLow, {0}).Command(pm4::kSetPredSelect, {8, 0});
  DrawAuto(s, 0x35, true);                                  // mask high 8 AND select high 8
  const uint32_t before = ReadRegister(0x2200);
  RunRing(s);
  EXPECT_EQ(Initiators(), (std::vector<uint32_t>{0x32, 0x33, 0x35}));
  EXPECT_EQ(ScanRegister(0x2200), before);
  EXPECT_TRUE(Scan().predicationKept);
}

TEST_F(LookaheadScan, BuffersAreFollowedFourLevelsBelowTheRingAndNoFurther) {
  // Level k draws 0x40 + k and calls level k + 1.
  constexpr uint32_t kLevels = 6;
  // A level is a draw (2 dwords) and a call (3 dwords); the last one only the draw.
  auto size = [](uint32_t k) { return k < kLevels ? 5u : 2u; };
  for (uint32_t k = 1; k <= kLevels; ++k) {
    Stream level;
    DrawAuto(level, 0x40 + k);
    if (k < kLevels) Call(level, Buffer(k + 1), size(k + 1));
    Place(Buffer(k), level.words);
  }
  Stream ring;
  DrawAuto(ring, kTrigger);
  Call(ring, Buffer(1), size(1));
  RunRing(ring);
  EXPECT_EQ(Initiators(), (std::vector<uint32_t>{0x41, 0x42, 0x43, 0x44}));
}

TEST_F(LookaheadScan, ABufferBeingExecutedIsScannedAtItsOwnDepth) {
  // The trigger runs two levels down: the rest of that level reaches two more levels, as the
  // executor will run them; then the level above, then the ring.
  auto size = [](uint32_t k) { return k < 5 ? 5u : 2u; };
  for (uint32_t k = 3; k <= 5; ++k) {
    Stream level;
    DrawAuto(level, 0x50 + k);
    if (k < 5) Call(level, Buffer(k + 1), size(k + 1));
    Place(Buffer(k), level.words);
  }
  Stream two;
  DrawAuto(two, kTrigger);
  Call(two, Buffer(3), size(3));
  Stream one;
  Call(one, Buffer(2), two.size());
  DrawAuto(one, 0x51);
  Place(Buffer(1), one.words);
  Place(Buffer(2), two.words);
  Stream ring;
  Call(ring, Buffer(1), one.size());
  DrawAuto(ring, 0x50);
  RunRing(ring);
  EXPECT_EQ(Initiators(), (std::vector<uint32_t>{0x53, 0x54, 0x51, 0x50}));
}

TEST_F(LookaheadScan, RegisterAndConstantWritesReachTheDrawsAfterThemInTheWindowOnly) {
  const uint32_t source = kData + 0x1000;
  Place(source, {0xAAAA0001, 0xAAAA0002, 0xAAAA0003});
  const struct {
    const char* name;
    Stream packet;
    uint32_t reg;
    uint32_t value;  // host order, at the draw after the packet
  } cases[] = {
      {"type 0", Stream().Registers(0x2300, {1, 2, 3}), 0x2302, 3},
      {"type 0, one register", Stream().Registers(0x2301, {4, 5, 6}, true), 0x2301, 6},
      {"SET_CONSTANT, ALU block", Stream().Command(pm4::kSetConstant, {0x00000010, 7, 8}),
       0x4011, 8},
      {"SET_CONSTANT, fetch block", Stream().Command(pm4::kSetConstant, {0x00010002, 9}),
       0x4802, 9},
      {"SET_REGISTERS", Stream().Command(pm4::kSetRegisters, {0x4FFF, 10, 11}), 0x4FFF, 10},
      {"SET_REGISTERS above the file wraps as the executor's",
       Stream().Command(pm4::kSetRegisters, {0xA123, 12}), 0x2123, 12},
      {"LOAD_CONSTANTS", Stream().Command(pm4::kLoadConstants, {Physical(source), 0x00000020, 3}),
       0x4022, 0xAAAA0003},
  };
  for (const auto& c : cases) {
    SetUp();
    Stream s;
    DrawAuto(s, kTrigger);
    s.words.insert(s.words.end(), c.packet.words.begin(), c.packet.words.end());
    DrawAuto(s, 0x60);
    RunRing(s);
    ASSERT_EQ(Scan().draws.size(), 1u) << c.name;
    EXPECT_EQ(ScanRegister(c.reg), c.value) << c.name;
    EXPECT_TRUE(Scan().liveRegistersKept) << c.name;
  }
  // Outside the window nothing is followed.
  SetUp();
  Stream s;
  DrawAuto(s, kTrigger);
  s.Registers(0x1F00, {0x99});
  DrawAuto(s, 0x61);
  const uint32_t old = ReadRegister(0x1F00);
  RunRing(s);
  EXPECT_EQ(ScanRegister(0x1F00), old);
}

TEST_F(LookaheadScan, ShaderLoadsNameTheirShadersAsTheIntakeDoes) {
  const std::vector<uint32_t> vertex = Program(1), pixel = Program(2), other = Program(3);
  ProgramBuilder endless;
  endless.Clause({.kind = kCfExec}, {});
  const std::vector<uint32_t> refused = endless.GuestWords();
  // One shader from memory (IM_LOAD), the rest in packets.
  for (size_t i = 0; i < pixel.size(); ++i) Place(kData + 4 * i, {__builtin_bswap32(pixel[i])});
  context.vertexMicrocode = other;
  context.vertexHash = HashOf(other, 0);
  Stream s;
  DrawAuto(s, kTrigger);
  DrawAuto(s, 0x70);  // the thread's current vertex shader, no pixel shader yet
  LoadImmediate(s, 0, vertex);
  s.Command(pm4::kImLoad, {Physical(kData) | 1, static_cast<uint32_t>(pixel.size())});
  DrawAuto(s, 0x71);
  LoadImmediate(s, 0, refused);
  DrawAuto(s, 0x72);  // no usable vertex shader until the next load
  LoadImmediate(s, 3, vertex);  // type 3 is a pixel shader, named with its type
  DrawAuto(s, 0x73);
  RunRing(s);
  const std::vector<SeenDraw> expected = {
      {0x70, 0, HashOf(other, 0), 0, true, false},
      {0x71, 0, HashOf(vertex, 0), HashOf(pixel, 1), true, true},
      {0x72, 0, 0, HashOf(pixel, 1), false, true},
      {0x73, 0, 0, HashOf(vertex, 3), false, true},
  };
  EXPECT_EQ(Scan().draws, expected);
}

TEST_F(LookaheadScan, AShaderLoadFromUnreadableMemoryLeavesItsHalfEmpty) {
  const std::vector<uint32_t> pixel = Program(4);
  const uint32_t page = movratest::PageBytes();
  const uint32_t at = kData + 16 * page;
  uint8_t* host = GuestPointer(at);
  ASSERT_TRUE(movratest::SetPageAccess(host, page, movratest::PageAccess::kReadWrite));
  for (size_t i = 0; i < pixel.size(); ++i) Place(at + 4 * i, {__builtin_bswap32(pixel[i])});
  ASSERT_TRUE(movratest::SetPageAccess(host, page, movratest::PageAccess::kNoAccess));
  const size_t mark = movratest::LogMark();
  Stream s;
  DrawAuto(s, kTrigger);
  s.Command(pm4::kImLoad, {Physical(at) | 1, static_cast<uint32_t>(pixel.size())});
  DrawAuto(s, 0x74);
  // No stage takes the executor's loads here: only the scan reads the page.
  RunRing(s);
  ASSERT_TRUE(movratest::SetPageAccess(host, page, movratest::PageAccess::kReadWrite));
  ASSERT_EQ(Scan().draws.size(), 1u);
  EXPECT_FALSE(Scan().draws[0].pixelUsable);
  EXPECT_EQ(movratest::LinesSince(mark, "lookahead:"),
            std::vector<std::string>{movratest::Text(
                "lookahead: shader load at %08X (%u dwords) not readable; not prewarmed", at,
                static_cast<uint32_t>(pixel.size()))});
}

TEST_F(LookaheadScan, NothingIsReadOutsideTheBuffersAndThePhysicalView) {
  // A buffer at the top of physical memory goes on at physical 0, as the executor runs it.
  const uint32_t top = 0xBFFFFFF8;  // two dwords before the end of the view
  Stream wrapped;
  wrapped.Registers(kMarker, {0x80});
  DrawAuto(wrapped, 0x80);
  Place(top, {wrapped.words[0], wrapped.words[1]});
  Place(0xA0000000, {wrapped.words[2], wrapped.words[3]});
  // A header that claims more words than its buffer has ends that buffer; the words after
  // the buffer are never taken for its own.
  // Its header claims three words; the three after the buffer would set the marker.
  Place(Buffer(1), {movratest::pm4::Type3(pm4::kSetConstant, 3), 0x00040000 | (kMarker - 0x2000),
                    0x77, 0});
  Stream shortLoad;  // a shader load whose size word says more than the packet holds
  shortLoad.Command(pm4::kImLoadImmediate, {0, 5000, 0, 0, 0});
  DrawAuto(shortLoad, 0x83);
  Place(Buffer(2), shortLoad.words);
  Stream ring;
  DrawAuto(ring, kTrigger);
  Call(ring, top, 4);
  Call(ring, Buffer(1), 1);                  // its header alone
  Call(ring, Buffer(2), shortLoad.size());
  Call(ring, 0xFFFFFFF0, 0);                 // empty: nothing read
  DrawAuto(ring, 0x84);
  RunRing(ring);
  const std::vector<uint32_t> seen = Initiators();
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x80, 0x83, 0x84}));
  ASSERT_FALSE(Scan().draws.empty());
  EXPECT_EQ(Scan().draws[0].marker, 0x80u);
  EXPECT_EQ(Scan().draws.back().marker, 0x80u);
}

TEST_F(LookaheadScan, ABufferIsScannedAsFarAsItsPagesReadAndSaysSo) {
  // A buffer whose second page cannot be read (until the scan is over: the executor runs it
  // afterwards): the draw on its first page is met, the one past it is not.
  const uint32_t page = movratest::PageBytes();
  const uint32_t at = kData + 32 * page;
  const uint32_t fillers = page / 4 - 2;
  Stream buffer;
  DrawAuto(buffer, 0xA1);
  for (uint32_t i = 0; i < fillers; ++i) buffer.Filler();
  DrawAuto(buffer, 0xA2);  // the second page's first packet
  Place(at, buffer.words);
  uint8_t* second = GuestPointer(at + page);
  ASSERT_TRUE(movratest::SetPageAccess(second, page, movratest::PageAccess::kNoAccess));
  AfterScan() = [second, page] {
    movratest::SetPageAccess(second, page, movratest::PageAccess::kReadWrite);
  };
  const size_t mark = movratest::LogMark();
  Stream ring;
  DrawAuto(ring, kTrigger);
  Call(ring, at, buffer.size());
  DrawAuto(ring, 0xA3);
  RunRing(ring);
  EXPECT_EQ(Initiators(), (std::vector<uint32_t>{0xA1, 0xA3}));
  EXPECT_EQ(movratest::LinesSince(mark, "lookahead:"),
            std::vector<std::string>{movratest::Text(
                "lookahead: indirect buffer at %08X: %u of %u dwords readable; the rest is not "
                "scanned",
                at, page / 4, buffer.size())});
}

TEST_F(LookaheadScan, OneScanReadsAtMostItsPacketLimit) {
  // A buffer of fillers longer than the limit, called from the ring, then a draw.
  const uint32_t fillers = kLookaheadPacketLimit + 10;
  std::vector<uint32_t> words(fillers, movratest::pm4::kType2);
  Place(Buffer(0), words);
  Stream ring;
  DrawAuto(ring, kTrigger);
  Call(ring, Buffer(0), fillers);
  DrawAuto(ring, 0x90);
  RunRing(ring);
  EXPECT_TRUE(Scan().draws.empty());
  EXPECT_EQ(Scan().counts.packets, kLookaheadPacketLimit);
}

}  // namespace
}  // namespace quab2gpu

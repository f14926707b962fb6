// The ring reader driven one turn at a time on the test thread, standing in for the
// "gpu command processor" thread with a DrawContext of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "shell/host_callbacks.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/pm4_builder.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

using movratest::MessagesWithPrefix;
using movratest::Text;
using movratest::pm4::LoadBig;
using movratest::pm4::StoreBig;
using movratest::pm4::Stream;

constexpr uint32_t kRingAddress = 0x00100000;  // physical
constexpr uint32_t kRingOffset = 0xA0100000;
constexpr uint32_t kWritebackAddress = 0x00200000;

bool& Recording() {
  static bool recording = false;
  return recording;
}

// The draws executed, as "initiator base size".
std::vector<std::string>& Draws() {
  static std::vector<std::string> draws;
  return draws;
}

class RingReader : public testing::Test {
 protected:
  void SetUp() override {
    InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    Recording() = false;
    Draws().clear();
    InstallDownstream(CpDownstream{
        .handleDraw =
            [](DrawContext&, uint32_t initiator, uint32_t base, uint32_t size, bool) {
              Draws().push_back(Text("%X %X %X", initiator, base, size));
            },
        .recording = [] { return Recording(); },
    });
  }
  void TearDown() override { InstallDownstream(DefaultDownstream()); }

  // A ring of 2^(log2 + 1) dwords filled with filler packets.
  static uint32_t NewRing(uint32_t log2) {
    InitRing(kRingAddress, log2);
    uint32_t dwords = 2u << log2;
    std::vector<uint32_t> fill(dwords, movratest::pm4::kType2);
    StoreBig(GuestBase(), kRingOffset, fill);
    return dwords;
  }
  static void SetWritePointer(uint32_t wptr) { StoreRegister(reg::kRingWritePointer, wptr); }

  // A ring of 32 dwords at physical `top`, near the top of memory, filled with filler packets:
  // the words past the top go on at physical 0.
  static void NewRingAtTop(uint32_t top) {
    InitRing(top, 4);
    PlaceInRingAtTop(top, 0, std::vector<uint32_t>(32, movratest::pm4::kType2));
  }
  // `words` from ring position `position` on, in the ring of NewRingAtTop(top).
  static void PlaceInRingAtTop(uint32_t top, uint32_t position,
                               const std::vector<uint32_t>& words) {
    for (uint32_t i = 0; i < words.size(); ++i)
      StoreBig(GuestBase(), 0xA0000000 | ((top + 4 * ((position + i) % 32)) & 0x1FFFFFFF),
               {words[i]});
  }

  movratest::FakeClock clock;
  DrawContext context;  // the test thread's, standing in for the command processor's
};

TEST_F(RingReader, RingSizeAndPlacementFromTheDriver) {
  InitRing(0xE0012340, 12);
  std::vector<std::string> lines = RecentLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gpu: ring buffer at A0012340, 8192 dwords"), std::string::npos)
      << lines[0];
  InitRptrWriteback(0, 6);
  lines = RecentLogLines(1);
  EXPECT_NE(lines[0].find("gpu: rptr writeback at A0000000 (from 00000000), block log2 6"),
            std::string::npos)
      << lines[0];
}

TEST_F(RingReader, RingBaseOffADwordBoundaryIsAlignedDown) {
  InitRing(kRingAddress + 3, 5);
  std::vector<std::string> lines = RecentLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(movratest::Message(lines[0]), "gpu: ring buffer at A0100000, 64 dwords");
  StoreBig(GuestBase(), kRingOffset, Stream().Command(0x36, {3}).Registers(0x4010, {0x51}).words);
  SetWritePointer(4);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 4u);
  EXPECT_EQ(Draws(), std::vector<std::string>{"3 0 0"});
  EXPECT_EQ(ReadRegister(0x4010), 0x51u);
}

TEST_F(RingReader, WritePointerIsTakenModuloTheRingSize) {
  uint32_t dwords = NewRing(5);
  SetWritePointer(dwords + 5);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 5u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 5u);
  EXPECT_FALSE(ProcessRing(context));  // caught up
}

TEST_F(RingReader, ReadPointerIsMirroredToTheDriversWord) {
  NewRing(5);
  InitRptrWriteback(kWritebackAddress, 2);
  SetWritePointer(9);
  ProcessRing(context);
  EXPECT_EQ(LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)), 9u);

  // Address 0 still names a word: guest physical 0.
  InitRptrWriteback(0, 2);
  SetWritePointer(12);
  ProcessRing(context);
  EXPECT_EQ(LoadBig(GuestBase(), 0xA0000000), 12u);
}

TEST_F(RingReader, PacketThatWrapsRunsFromOneCopy) {
  uint32_t dwords = NewRing(5);
  // Three register values: header and first value at the ring's end, the rest at its start.
  // Run the fillers up to two dwords before the end, then lay out the wrapped packet.
  SetWritePointer(dwords - 2);
  ProcessRing(context);
  Stream packet;
  packet.Registers(0x4000, {0xA1, 0xA2, 0xA3});
  StoreBig(GuestBase(), kRingOffset, {packet.words[2], packet.words[3]});
  StoreBig(GuestBase(), kRingOffset + 4 * (dwords - 2), {packet.words[0], packet.words[1]});
  SetWritePointer(2);
  ProcessRing(context);
  EXPECT_EQ(RingReadPointer(), 2u);
  EXPECT_EQ(ReadRegister(0x4000), 0xA1u);
  EXPECT_EQ(ReadRegister(0x4001), 0xA2u);
  EXPECT_EQ(ReadRegister(0x4002), 0xA3u);
}

TEST_F(RingReader, RingAndReadPointerWordAtTheTopOfMemoryGoOnAtPhysicalZero) {
  // A ring of 32 dwords whose first two lie at the top of physical memory, the rest at 0 on.
  constexpr uint32_t kTopRing = 0x1FFFFFF8;
  auto place = [](uint32_t position, const std::vector<uint32_t>& words) {
    PlaceInRingAtTop(kTopRing, position, words);
  };
  NewRingAtTop(kTopRing);
  // The driver's word is the last dword of memory.
  InitRptrWriteback(0x1FFFFFFF, 2);
  std::vector<std::string> lines = RecentLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(movratest::Message(lines[0]),
            "gpu: rptr writeback at BFFFFFFC (from 1FFFFFFF), block log2 2");

  place(0, Stream().Registers(0x4020, {0xC1, 0xC2, 0xC3, 0xC4}).Command(0x36, {6}).words);
  SetWritePointer(7);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 7u);
  EXPECT_EQ(ReadRegister(0x4020), 0xC1u);
  EXPECT_EQ(ReadRegister(0x4023), 0xC4u);
  EXPECT_EQ(Draws(), std::vector<std::string>{"6 0 0"});
  EXPECT_EQ(LoadBig(GuestBase(), 0xBFFFFFFC), 7u);

  // A packet that wraps the ring's end runs from its copy, taking its last words from the top.
  SetWritePointer(30);
  ProcessRing(context);
  place(30, Stream().Registers(0x4030, {0xD1, 0xD2, 0xD3}).words);
  SetWritePointer(2);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 2u);
  EXPECT_EQ(ReadRegister(0x4030), 0xD1u);
  EXPECT_EQ(ReadRegister(0x4031), 0xD2u);
  EXPECT_EQ(ReadRegister(0x4032), 0xD3u);
  EXPECT_EQ(LoadBig(GuestBase(), 0xBFFFFFFC), 2u);
  InitRptrWriteback(kWritebackAddress, 2);  // later cases mirror to an ordinary word
}

TEST_F(RingReader, RegisterPacketsBackToBackUpToTheTopOfMemoryTakeTheirWordsFromBothEnds) {
  // A ring of 32 dwords whose first three lie at the top of physical memory: a register packet
  // whole below the top, then one whose data words go on at physical 0.
  constexpr uint32_t kTopRing = 0x1FFFFFF4;
  auto place = [](uint32_t position, const std::vector<uint32_t>& words) {
    PlaceInRingAtTop(kTopRing, position, words);
  };
  NewRingAtTop(kTopRing);
  place(0, Stream().Registers(0x4040, {0xE1}).Registers(0x4041, {0xE2, 0xE3}).words);
  SetWritePointer(5);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 5u);
  EXPECT_EQ(ReadRegister(0x4040), 0xE1u);
  EXPECT_EQ(ReadRegister(0x4041), 0xE2u);
  EXPECT_EQ(ReadRegister(0x4042), 0xE3u);
}

TEST_F(RingReader, RecordingHoldsThePublishedReadPointerUnlessAsked) {
  NewRing(5);
  InitRptrWriteback(kWritebackAddress, 2);
  SetWritePointer(3);
  ProcessRing(context);
  Recording() = true;
  SetWritePointer(7);
  ProcessRing(context);
  EXPECT_EQ(RingReadPointer(), 7u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 3u);
  EXPECT_EQ(LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)), 3u);

  SetSwitch("MOVRA_NO_RPTR_HOLD", true);
  SetWritePointer(8);
  ProcessRing(context);
  SetSwitch("MOVRA_NO_RPTR_HOLD", false);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 8u);
  EXPECT_EQ(LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)), 8u);
}

TEST_F(RingReader, CommandPacketsSeeTheReadPointerAtThemselves) {
  NewRing(5);
  InitRptrWriteback(kWritebackAddress, 2);
  // Register packets of five dwords, a draw, then one more register packet.
  StoreBig(GuestBase(), kRingOffset,
           Stream().Registers(0x4000, {1}).Registers(0x4001, {2, 3}).Command(0x36, {9})
               .Registers(0x4003, {4}).words);
  CpDownstream down = Downstream();
  down.handleDraw = [](DrawContext&, uint32_t initiator, uint32_t, uint32_t, bool) {
    Draws().push_back(Text("%X at %u, word %u", initiator, ReadRegister(reg::kRingReadPointer),
                           LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress))));
  };
  InstallDownstream(down);
  SetWritePointer(9);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(Draws(), std::vector<std::string>{"9 at 5, word 5"});
  EXPECT_EQ(RingReadPointer(), 9u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 9u);
  EXPECT_EQ(LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)), 9u);
  EXPECT_EQ(ReadRegister(0x4003), 4u);
}

TEST_F(RingReader, NewRingWhileAPacketRunsStartsAtZero) {
  NewRing(5);
  Stream draw;
  draw.Command(0x36, {0x00040004});
  StoreBig(GuestBase(), kRingOffset, draw.words);
  CpDownstream down = Downstream();
  down.handleDraw = [](DrawContext&, uint32_t, uint32_t, uint32_t, bool) {
    InitRing(kRingAddress, 5);
  };
  InstallDownstream(down);
  SetWritePointer(2);
  ProcessRing(context);
  EXPECT_EQ(RingReadPointer(), 0u);
}

TEST_F(RingReader, NewRingWhileARegisterPacketRunsStopsTheRegisterPacketsAfterIt) {
  NewRing(5);
  // The gamma table write of the second packet stands for the driver setting a new ring.
  StoreBig(GuestBase(), kRingOffset,
           Stream().Registers(0x4000, {1}).Registers(reg::kGammaTableData, {2})
               .Registers(0x4001, {3}).words);
  StoreRegister(0x4001, 0);
  CpDownstream down = Downstream();
  down.storeGammaLut = [](uint32_t, uint32_t) { InitRing(kRingAddress, 5); };
  InstallDownstream(down);
  SetWritePointer(6);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 0u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 0u);
  EXPECT_EQ(ReadRegister(0x4000), 1u);
  EXPECT_EQ(ReadRegister(0x4001), 0u);  // after the new ring: not run
}

// How far the fake clock moves in one turn of the reader.
int64_t TurnTime(DrawContext& context, bool& didWork) {
  const int64_t before = movratest::FakeClock::Now();
  didWork = ProcessRing(context);
  return movratest::FakeClock::Now() - before;
}

TEST_F(RingReader, PacketPastTheWritePointerWaitsForTheRest) {
  NewRing(5);
  bool didWork = true;
  const int64_t emptyTurn = TurnTime(context, didWork);
  EXPECT_FALSE(didWork);

  // A five-dword draw of which the driver has written the header and one word; the ring's old
  // contents after them must not be taken for the rest.
  const std::vector<uint32_t> draw = Stream().Command(0x22, {0, 4, 0x100, 0x20}).words;
  StoreBig(GuestBase(), kRingOffset, {draw[0], draw[1], 0xDEAD0001, 0xDEAD0002, 0xDEAD0003});
  SetWritePointer(2);
  // Waits the way an empty ring does, turn after turn, without running the packet.
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(TurnTime(context, didWork), emptyTurn);
    EXPECT_FALSE(didWork);
  }
  EXPECT_EQ(Draws(), std::vector<std::string>{});
  EXPECT_EQ(RingReadPointer(), 0u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 0u);

  StoreBig(GuestBase(), kRingOffset + 8, {draw[2], draw[3], draw[4]});
  SetWritePointer(5);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_FALSE(ProcessRing(context));
  EXPECT_EQ(Draws(), std::vector<std::string>{"4 100 20"});  // once, with its own words
  EXPECT_EQ(RingReadPointer(), 5u);

  // A packet the write pointer only half covers, behind one it covers: the first runs, the reader
  // stops before the second.
  StoreBig(GuestBase(), kRingOffset + 4 * 5, Stream().Command(0x36, {7}).words);
  StoreBig(GuestBase(), kRingOffset + 4 * 7, {draw[0], draw[1]});
  SetWritePointer(9);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 7u);
  EXPECT_FALSE(ProcessRing(context));
  EXPECT_EQ(Draws(), (std::vector<std::string>{"4 100 20", "7 0 0"}));

  // The driver sets a new ring while the reader waits: the new ring is read from 0 and the
  // half-written packet never runs.
  constexpr uint32_t kOtherRing = 0x00180000;
  InitRing(kOtherRing, 4);
  StoreBig(GuestBase(), PhysicalOffset(kOtherRing), Stream().Command(0x36, {8}).words);
  SetWritePointer(2);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 2u);
  EXPECT_EQ(Draws(), (std::vector<std::string>{"4 100 20", "7 0 0", "8 0 0"}));

  // Said the first time a packet waits only.
  EXPECT_EQ(MessagesWithPrefix(RecentLogLines(100), "gpu: packet at ring position"),
            std::vector<std::string>{"gpu: packet at ring position 0 needs 5 dwords, the write "
                                     "pointer covers 2; waiting for the rest"});
}

TEST_F(RingReader, PacketLargerThanTheRingDropsWhatIsQueued) {
  NewRing(2);  // 8 dwords
  StoreRegister(0x4000, 0);
  // A header of 21 dwords, two more words, then a draw the driver queues after them.
  StoreBig(GuestBase(), kRingOffset, {movratest::pm4::Type0(0x4000, 20), 0xA1, 0xA2});
  SetWritePointer(3);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(RingReadPointer(), 3u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 3u);
  EXPECT_EQ(ReadRegister(0x4000), 0u);
  std::vector<std::string> lines = RecentLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(movratest::Message(lines[0]),
            "gpu: packet at ring position 0 needs 21 dwords, more than the ring's 8; the 3 "
            "dwords queued are dropped");

  StoreBig(GuestBase(), kRingOffset + 12, Stream().Command(0x36, {5}).words);
  SetWritePointer(5);
  EXPECT_TRUE(ProcessRing(context));
  EXPECT_EQ(Draws(), std::vector<std::string>{"5 0 0"});
}

// What each gamma-table write saw of the read pointer: "value: register/word".
std::vector<std::string>& GammaWrites() {
  static std::vector<std::string> writes;
  return writes;
}

void NoteGammaWrite(uint32_t, uint32_t value) {
  GammaWrites().push_back(Text("%u: %u/%u", value, ReadRegister(reg::kRingReadPointer),
                               LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress))));
}

// Host-order dwords stored in a ring at guest physical `base` of `dwords` dwords from ring
// position `position` on, wrapping at the ring's end and at the top of memory.
void PlaceInRing(uint32_t base, uint32_t dwords, uint32_t position,
                 const std::vector<uint32_t>& words) {
  for (uint32_t i = 0; i < words.size(); ++i)
    StoreBig(GuestBase(), PhysicalOffset(base + 4 * ((position + i) % dwords)), {words[i]});
}

struct PublicationCase {
  const char* what;
  uint32_t base;   // guest physical
  uint32_t start;  // ring position the turn starts at
  uint32_t pairs;  // packets of two and three dwords, one after the other
};

// Register packets publish the read pointer after the one that leaves 1024 dwords or more
// unpublished, and at the end of the turn, wherever the ring's runs of packets break: at the
// ring's end, at the top of memory, at a packet that straddles either.
TEST_F(RingReader, RegisterPacketsPublishTheReadPointerEvery1024Dwords) {
  const PublicationCase cases[] = {
      {"inside the ring", kRingAddress, 0, 600},
      {"across the ring's end, a packet straddling it", kRingAddress, 3000, 520},
      {"across the top of memory, a packet straddling it", 0x1FFFF804, 0, 600},
      {"from the ring's end", kRingAddress, 4094, 300},
  };
  constexpr uint32_t kLog2 = 11;  // 4096 dwords
  CpDownstream down = Downstream();
  down.storeGammaLut = NoteGammaWrite;
  InstallDownstream(down);
  for (const PublicationCase& c : cases) {
    SCOPED_TRACE(c.what);
    InitRing(c.base, kLog2);
    const uint32_t dwords = 2u << kLog2;
    PlaceInRing(c.base, dwords, 0, std::vector<uint32_t>(dwords, movratest::pm4::kType2));
    InitRptrWriteback(kWritebackAddress, 2);
    StoreBig(GuestBase(), PhysicalOffset(kWritebackAddress), {0});
    if (c.start != 0) {
      SetWritePointer(c.start);
      ASSERT_TRUE(ProcessRing(context));
    }
    // Every packet writes the gamma table once with its ring position; the expected sights of
    // the read pointer follow the rule above.
    Stream packets;
    std::vector<std::string> expected;
    uint32_t position = c.start, published = c.start, unpublished = 0;
    for (uint32_t i = 0; i < 2 * c.pairs; ++i) {
      const uint32_t size = i % 2 ? 3 : 2;
      if (size == 2)
        packets.Registers(reg::kGammaTableData, {position});
      else
        packets.Registers(reg::kGammaTableData, {position, 0});
      expected.push_back(Text("%u: %u/%u", position, published, published));
      position = (position + size) % dwords;
      unpublished += size;
      if (unpublished >= 1024) {
        published = position;
        unpublished = 0;
      }
    }
    PlaceInRing(c.base, dwords, c.start, packets.words);
    GammaWrites().clear();
    SetWritePointer(position);
    EXPECT_TRUE(ProcessRing(context));
    EXPECT_EQ(GammaWrites(), expected);
    EXPECT_EQ(RingReadPointer(), position);
    EXPECT_EQ(ReadRegister(reg::kRingReadPointer), position);
    EXPECT_EQ(LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)), position);
    EXPECT_FALSE(ProcessRing(context));
  }
}

// The stop asked for during a register packet: the turn ends after that packet, the read
// pointer published at it. The stop lasts for the process, so the case runs in a child.
TEST_F(RingReader, StopDuringARegisterPacketEndsTheTurnAfterIt) {
  EXPECT_EXIT(
      {
        NewRing(5);
        InitRptrWriteback(kWritebackAddress, 2);
        StoreRegister(0x4001, 0);
        StoreBig(GuestBase(), kRingOffset,
                 Stream().Registers(0x4000, {1}).Registers(reg::kGammaTableData, {2})
                     .Registers(0x4001, {3}).words);
        CpDownstream down = Downstream();
        down.storeGammaLut = [](uint32_t, uint32_t) { ParkCommandProcessor(0); };
        InstallDownstream(down);
        SetWritePointer(6);
        const bool worked = ProcessRing(context);
        const bool stoppedAfter = RingReadPointer() == 4 &&
                                  ReadRegister(reg::kRingReadPointer) == 4 &&
                                  LoadBig(GuestBase(), PhysicalOffset(kWritebackAddress)) == 4;
        const bool nextNotRun = ReadRegister(0x4001) == 0;
        // Later turns run nothing.
        const bool stays = !ProcessRing(context) && RingReadPointer() == 4;
        std::exit(worked && stoppedAfter && nextNotRun && stays ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(RingReader, UnsetRingIdles) {
  InitRing(0, 29);  // a size that leaves no dwords: the ring counts as unset
  int64_t before = movratest::FakeClock::Now();
  EXPECT_FALSE(ProcessRing(context));
  EXPECT_GE(movratest::FakeClock::Now() - before, 1'000'000);  // slept a millisecond
}

}  // namespace
}  // namespace quab2gpu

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
#include "support/pm4_builder.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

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

class RingReader : public testing::Test {
 protected:
  void SetUp() override {
    InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    Recording() = false;
    InstallDownstream(CpDownstream{.recording = [] { return Recording(); }});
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

TEST_F(RingReader, UnsetRingIdles) {
  InitRing(0, 29);  // a size that leaves no dwords: the ring counts as unset
  int64_t before = movratest::FakeClock::Now();
  EXPECT_FALSE(ProcessRing(context));
  EXPECT_GE(movratest::FakeClock::Now() - before, 1'000'000);  // slept a millisecond
}

}  // namespace
}  // namespace quab2gpu

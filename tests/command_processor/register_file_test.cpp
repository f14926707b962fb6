// The register file through the guest's register window and the command processor's writes:
// byte order, gamma hooks, scratch write-backs, range writes and the file's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_processor/downstream.h"
#include "common/guest_memory.h"
#include "jovruntime/standin.h"
#include "command_processor/register_file.h"
#include "support/pm4_builder.h"

namespace quab2gpu {
namespace {

using movratest::pm4::StoreBig;

// Log of the gamma hook calls, one line of text per call in the order they arrive, so a test can
// compare targets, values and order at once.
struct Calls {
  std::vector<std::string> lines;
};
// The log is a function-local static, which lets the hooks reach it without capturing anything. It
// outlives each test, so SetUp has to empty it.
Calls& Seen() {
  static Calls calls;
  return calls;
}

class RegisterFile : public testing::Test {
 protected:
  void SetUp() override {
    // A static initializer runs once per process: the first test maps the window, and later ones
    // reuse the result instead of mapping the same range again.
    static const bool mapped = [] {
      return jovstandin::Dispatcher()->memory()->AddVirtualMappedRange(
          0x7FC80000, 0xFFFF0000, 0xFFFF, nullptr, ReadGpuRegister, WriteGpuRegister);
    }();
    ASSERT_TRUE(mapped);
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    // The file is shared by all tests, so it is zeroed at four bytes per register; the
    // expectations of an untouched 0 depend on this.
    std::memset(LiveRegisterFile(), 0, 4 * kRegisterCount);
    StoreRegister(reg::kGammaIndex, 0);
    Seen().lines.clear();
    CpDownstream down;
    down.storeGammaLut = [](uint32_t index, uint32_t value) {
      Seen().lines.push_back("lut " + std::to_string(index) + " " + std::to_string(value));
    };
    down.storeGammaPwl = [](uint32_t index, uint32_t component, uint32_t value) {
      Seen().lines.push_back("pwl " + std::to_string(index) + " " + std::to_string(component) +
                             " " + std::to_string(value));
    };
    InstallDownstream(down);
  }
  void TearDown() override { InstallDownstream(DefaultDownstream()); }

  // Swapping the log out also empties it, so a second call in the same test sees only what
  // happened since the first.
  static std::vector<std::string> Take() {
    std::vector<std::string> lines;
    lines.swap(Seen().lines);
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST_F(RegisterFile, WindowStoresLandInGuestByteOrder) {
  // Byte offset 0x714 divided by 4 is register 0x1C5, the index used for the raw look below.
  jovstandin::GuestWrite32(0x7FC80714, 0x12345678);
  EXPECT_EQ(jovstandin::GuestRead32(0x7FC80714), 0x12345678u);
  EXPECT_EQ(ReadRegister(reg::kRingWritePointer), 0x12345678u);
  // The raw bytes are checked as well because a read and a write that both swapped wrongly would
  // still agree with each other.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(LiveRegisterFile() + 0x1C5);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(RegisterFile, WindowAddressesMapIntoTheFirstQuarterOfTheFile) {
  jovstandin::GuestWrite32(0x7FC8FFFC, 7);
  EXPECT_EQ(ReadRegister(0x3FFF), 7u);
  // 0x7FFF has the same low 14 bits as 0x3FFF, so a 0 here shows that the store was not mirrored
  // higher up.
  EXPECT_EQ(ReadRegister(0x7FFF), 0u);
  jovstandin::GuestWrite32(0x7FC80000, 9);
  EXPECT_EQ(ReadRegister(0), 9u);
  // Addresses of the window beyond the file's first quarter wrap into it.
  WriteGpuRegister(nullptr, nullptr, 0x7FC80000 + 4 * 0x4001, 11);
  // Word 0x4001 keeps its low 14 bits, which leaves register 1. The handlers are called directly
  // because this address lies past the 64 KB range that SetUp maps.
  EXPECT_EQ(ReadRegister(1), 11u);
  EXPECT_EQ(ReadGpuRegister(nullptr, nullptr, 0x7FC80000 + 4 * 0x4001), 11u);
}

TEST_F(RegisterFile, GammaTableEntriesFollowTheIndex) {
  jovstandin::GuestWrite32(0x7FC80000 + 4 * reg::kGammaIndex, 5);
  // The same data address is written three times; each write moves the table position on by one.
  for (uint32_t v : {10u, 11u, 12u}) jovstandin::GuestWrite32(0x7FC80000 + 4 * reg::kGammaTableData, v);
  EXPECT_EQ(Take(), (Lines{"lut 5 10", "lut 6 11", "lut 7 12"}));
}

TEST_F(RegisterFile, PiecewiseLinearGammaWritesMaskedComponents) {
  WriteRegister(reg::kGammaMode, 1);
  WriteRegister(reg::kGammaPwlMask, 5);  // components 0 and 2
  WriteRegister(reg::kGammaIndex, 3);
  // Mask 5 is binary 101. The value 101 falls on component 1 and is dropped but still uses up its
  // turn; after component 2 the index moves to 4 and 103 starts again at component 0.
  for (uint32_t v : {100u, 101u, 102u, 103u}) WriteRegister(reg::kGammaPwlData, v);
  EXPECT_EQ(Take(), (Lines{"pwl 3 0 100", "pwl 3 2 102", "pwl 4 0 103"}));

  // Without piecewise-linear mode the data register is only stored.
  WriteRegister(reg::kGammaMode, 0);
  WriteRegister(reg::kGammaPwlData, 104);
  EXPECT_TRUE(Take().empty());
}

TEST_F(RegisterFile, PiecewiseLinearIndexWrapsInItsLowSevenBits) {
  WriteRegister(reg::kGammaMode, 1);
  WriteRegister(reg::kGammaPwlMask, 7);
  WriteRegister(reg::kGammaIndex, 0xFF);
  for (uint32_t v : {1u, 2u, 3u}) WriteRegister(reg::kGammaPwlData, v);
  WriteRegister(reg::kGammaTableData, 9);  // the table sees all 8 bits of the index
  // The piecewise entries use 0xFF & 0x7F = 127. Stepping on wraps only those seven bits and keeps
  // bit 7, so 0xFF becomes 0x80 and the table write lands at 128.
  EXPECT_EQ(Take(), (Lines{"pwl 127 0 1", "pwl 127 1 2", "pwl 127 2 3", "lut 128 9"}));
}

TEST_F(RegisterFile, ScratchWritebackFollowsItsMask) {
  const uint32_t target = 0xA0001004;
  for (uint32_t mask : {0x2u, 0x1u}) {
    // Cleared in each round, otherwise the value written under mask 2 would still be there when
    // mask 1 is expected to write nothing.
    StoreGuestBig(target, 0);
    WriteRegister(reg::kScratchBase, 0x1000);
    WriteRegister(reg::kScratchMask, mask);
    // Scratch register 1 goes to base + 4 * 1 = 0x1004, seen here through 0xA0001004, and needs
    // mask bit 1. Base and mask are set first because this write triggers the copy.
    WriteRegister(reg::kScratch0 + 1, 0xABCD);
    const uint8_t* bytes = GuestPointer(target);
    std::vector<uint8_t> expect = mask == 0x2 ? std::vector<uint8_t>{0x00, 0x00, 0xAB, 0xCD}
                                              : std::vector<uint8_t>{0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), expect) << "mask " << mask;
  }
}

TEST_F(RegisterFile, RangeTouchingGammaGoesRegisterByRegister) {
  const uint32_t source = 0xA0002000;
  // 0x1920..0x1927: mode off, index 2, then two table entries.
  StoreBig(GuestBase(), source, {0, 0, 2, 0, 0, 50, 0, 0});
  // The index in word 2 must take effect before the 50 in word 5 reaches the table, so the order
  // within the range matters.
  WriteRegisters(0x1920, source, 8);
  EXPECT_EQ(Take(), (Lines{"lut 2 50"}));
  // The register still reads the 2 that was written, although the table entry has moved the
  // position on.
  EXPECT_EQ(ReadRegister(reg::kGammaIndex), 2u);
}

TEST_F(RegisterFile, RangesStayInsideTheFile) {
  const uint32_t source = 0xA0003000;
  StoreBig(GuestBase(), source, {1, 2, 3, 4});
  // Only two of the four words fit. The other two are dropped; had they wrapped, registers 0 and 1
  // would hold 3 and 4.
  WriteRegisters(0x7FFE, source, 4);
  EXPECT_EQ(ReadRegister(0x7FFE), 1u);
  EXPECT_EQ(ReadRegister(0x7FFF), 2u);
  EXPECT_EQ(ReadRegister(0), 0u);
  EXPECT_EQ(ReadRegister(1), 0u);
  WriteRegisters(0x8005, source, 1);  // an index from a packet word is masked into the file
  EXPECT_EQ(ReadRegister(5), 1u);
  WriteRegister(0x18006, 77);
  EXPECT_EQ(ReadRegister(6), 77u);
}

TEST_F(RegisterFile, RecordsCarryGuestOrderValues) {
  // Static so that the captureless hook below can name it, and therefore cleared by hand.
  static std::vector<uint32_t> recorded;
  recorded.clear();
  // Starts from the installed hooks, so the gamma ones from SetUp stay in place.
  CpDownstream down = Downstream();
  down.recording = [] { return true; };
  down.appendSegmentRecord = [](uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
    recorded.push_back(type);
    recorded.push_back(lead);
    recorded.insert(recorded.end(), words, words + count);
  };
  InstallDownstream(down);
  const uint32_t source = 0xA0004000;
  StoreBig(GuestBase(), source, {0x11223344, 0x55667788});
  WriteRegisters(0x4000, source, 2);
  WriteRegister(0x100, 0xAABBCCDD);
  // Each record is type 1, the first register, then the words as a little-endian host reads guest
  // bytes: 0x11223344 is stored as 11 22 33 44 and appears as 0x44332211. A single write gives a
  // record of one word.
  EXPECT_EQ(recorded, (std::vector<uint32_t>{1, 0x4000, 0x44332211, 0x88776655, 1, 0x100,
                                             0xDDCCBBAA}));
}

TEST_F(RegisterFile, GuestWordsInEachEndianMode) {
  const uint32_t address = 0x00005000;
  const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
  // The low two address bits pick the mode. As read on a little-endian host, 0 leaves the word
  // alone, 1 swaps the bytes within each half, 2 reverses all four bytes and 3 exchanges the
  // halves.
  const uint32_t expect[4] = {0x44332211, 0x33441122, 0x11223344, 0x22114433};
  for (uint32_t mode = 0; mode < 4; ++mode) {
    std::memcpy(GuestPointer(PhysicalOffset(address)), bytes, 4);
    EXPECT_EQ(ReadGuestWord(address | mode), expect[mode]) << "mode " << mode;
    WriteGuestWord(address | mode, expect[mode]);
    EXPECT_EQ(std::memcmp(GuestPointer(PhysicalOffset(address)), bytes, 4), 0) << "mode " << mode;
  }
  // Mode 1 turns 0x11223344 into 0x22114433, which a little-endian host stores as 33 44 11 22.
  WriteGuestWord(address | 1, 0x11223344);
  const uint8_t* stored = GuestPointer(PhysicalOffset(address));
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), (std::vector<uint8_t>{0x33, 0x44, 0x11, 0x22}));
}

TEST_F(RegisterFile, PresetsDescribeA720pDisplay) {
  PresetRegisters();
  // Width and height share one word: 0x0500 is 1280 in the upper half and 0x02D0 is 720 in the
  // lower.
  EXPECT_EQ(ReadRegister(0x1961), 0x050002D0u);
  EXPECT_EQ(ReadRegister(0x194C), 0x2D0u);
  EXPECT_EQ(ReadRegister(0x1951), 1u);
  EXPECT_EQ(ReadRegister(0x0F01), 0x200Eu);
}

}  // namespace
}  // namespace quab2gpu

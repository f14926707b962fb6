#include "xenos/pm4_packet.h"

#include <gtest/gtest.h>

namespace quab2gpu::pm4 {
namespace {

TEST(Pm4Packet, SizeRuleCoversEveryType) {
  const struct {
    uint32_t header, dwords;
  } cases[] = {
      {0x00000000, 2},       // type 0, one value
      {0x00028000, 4},       // type 0, three values to one register
      {0x3FFF0000, 16385},   // the largest count
      {0x40000000, 3},       // type 1
      {0x7FFFFFFF, 3},
      {0x80000000, 1},       // type 2
      {0xBFFFFFFF, 1},
      {0xC0003600, 2},       // type 3, one word
      {0xFFFFFFFF, 16385},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketDwords(c.header), c.dwords) << std::hex << c.header;
}

TEST(Pm4Packet, FieldsOfEachType) {
  EXPECT_EQ(Type0Base(0x0002C005), 0x4005u);
  EXPECT_FALSE(Type0OneRegister(0x00024005));
  EXPECT_TRUE(Type0OneRegister(0x0002C005));
  uint32_t type1 = (1u << 30) | (0x123u << 11) | 0x456u;
  EXPECT_EQ(Type1First(type1), 0x456u);
  EXPECT_EQ(Type1Second(type1), 0x123u);
  EXPECT_EQ(Opcode(0xC000A200), 0x22u);  // seven bits: 0xA2 is opcode 0x22
  EXPECT_TRUE(Predicated(0xC0002201));
  EXPECT_EQ(Count(0xC0052200), 6u);
}

TEST(Pm4Packet, CompareFunctions) {
  const bool expect[8][3] = {
      // x < ref, x == ref, x > ref
      {false, false, false}, {true, false, false}, {true, true, false}, {false, true, false},
      {true, false, true},   {false, true, true},  {false, false, true}, {true, true, true},
  };
  for (uint32_t f = 0; f < 8; ++f) {
    EXPECT_EQ(Compare(f, 4, 5), expect[f][0]) << "function " << f;
    EXPECT_EQ(Compare(f, 5, 5), expect[f][1]) << "function " << f;
    EXPECT_EQ(Compare(f, 6, 5), expect[f][2]) << "function " << f;
  }
  EXPECT_TRUE(Compare(1, 5, 0xFFFFFFFF));  // unsigned
  EXPECT_TRUE(Compare(0xB, 5, 5));         // only the low three bits choose
}

TEST(Pm4Packet, EndianModesReadAndWriteBack) {
  const uint32_t stored = 0x44332211;  // bytes 11 22 33 44
  const uint32_t read[4] = {0x44332211, 0x33441122, 0x11223344, 0x22114433};
  for (uint32_t mode = 0; mode < 4; ++mode) {
    EXPECT_EQ(SwapForMode(stored, mode), read[mode]) << "mode " << mode;
    EXPECT_EQ(SwapForMode(read[mode], mode), stored) << "mode " << mode;
  }
}

TEST(Pm4Packet, PacketWithinASpanIsWholeOrNothing) {
  const struct {
    uint32_t header, available, dwords;
  } cases[] = {
      {0x00020000, 4, 4},      // type 0 of three values, exactly what is left
      {0x00020000, 3, 0},      // one dword short
      {0xC0002200, 1, 0},      // a command header alone
      {0x80000000, 1, 1},      // filler
      {0x40000000, 2, 0},      // type 1 needs three
      {0x3FFF0000, 16384, 0},  // the largest count, a dword short
      {0x3FFF0000, 0xFFFFFFFF, 16385},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PacketDwordsWithin(c.header, c.available), c.dwords)
        << std::hex << c.header << " in " << c.available;
}

TEST(Pm4Packet, ConstantPacketsNameTheirBlocks) {
  const struct {
    uint32_t word, first;
  } cases[] = {
      {0x00000005, 0x4005}, {0x00010010, 0x4810}, {0x00020001, 0x4901}, {0x00030002, 0x490A},
      {0x00040100, 0x2100}, {0x00050003, 0x0003}, {0x00FF07FF, 0x07FF},
      {0x0000F800, 0x4000},  // bits 11 to 15 are no part of the offset
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantRegister(c.word), c.first) << std::hex << c.word;
}

}  // namespace
}  // namespace quab2gpu::pm4

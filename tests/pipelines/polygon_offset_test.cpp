/*
 * Checks the depth offset that PolygonOffsetDepth works out from a register file, using small
 * register copies in guest byte order. The function is called in two forms, with a raw file
 * pointer and with a DrawContext whose registerFile points at a copy, and the first test wants the
 * same value from both. A null file, or a context left without a copy, reads the live registers
 * that StoreRegister fills.
 */
#include "pipelines/polygon_offset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "support/live_switch.h"

namespace {

using quab2gpu::PolygonOffsetDepth;
using Registers = std::vector<std::pair<uint32_t, uint32_t>>;  // index, value in host order

// A register copy in guest byte order.
std::vector<uint32_t> File(const Registers& registers) {
  // Registers that are not listed read as zero, so a case names just the bits it depends on.
  std::vector<uint32_t> file(quab2gpu::kRegisterCount, 0u);
  for (const auto& [index, value] : registers) file[index] = __builtin_bswap32(value);
  return file;
}

struct OffsetCase {
  const char* name;
  Registers registers;
  float depth;
};

// Front constant 1.0, back constant 2.0.
const Registers kConstants = {{0x2381, 0x3F800000}, {0x2383, 0x40000000}};

TEST(PolygonOffsetDepth, TakesTheEnabledConstant) {
  // 0x1800 is 0x800 and 0x1000 together, so both enables are set and the front constant 1.0 wins
  // over 2.0. The nearly full masks set each bit except the tested ones: 0xFFFEFFFF lacks bit 16,
  // 0xFFFFFFFD lacks bit 1.
  const OffsetCase cases[] = {
      {"back enable: the back constant", {{0x2205, 0x1000}, {0x2200, 2}}, 2.0f},
      {"front and back: the front constant", {{0x2205, 0x1800}, {0x2200, 2}}, 1.0f},
      {"front enable", {{0x2205, 0x800}, {0x2200, 2}}, 1.0f},
      {"halved by surface information bit 16",
       {{0x2205, 0x800}, {0x2200, 2}, {0x2002, 0x10000}},
       0.5f},
      {"other surface bits do not halve",
       {{0x2205, 0x800}, {0x2200, 2}, {0x2002, 0xFFFEFFFF}},
       1.0f},
      {"depth test off", {{0x2205, 0x1800}, {0x2200, 0xFFFFFFFD}, {0x2002, 0x10000}}, 0.0f},
      {"no offset enabled", {{0x2205, 0xFFFFE7FF}, {0x2200, 2}}, 0.0f},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> file = File(kConstants);
    for (const auto& [index, value] : c.registers) file[index] = __builtin_bswap32(value);
    EXPECT_EQ(PolygonOffsetDepth(file.data()), c.depth);
    quab2gpu::DrawContext context;
    context.registerFile = file.data();
    EXPECT_EQ(PolygonOffsetDepth(context), c.depth);
  }
}

TEST(PolygonOffsetDepth, GuestBytesOfOneAreOne) {
  std::vector<uint32_t> file(quab2gpu::kRegisterCount, 0u);
  // A little-endian host loads these bytes as 0x0000803F; one swap gives 0x3F800000, which is 1.0.
  const uint8_t one[4] = {0x3F, 0x80, 0x00, 0x00};  // as the guest stores it
  std::memcpy(&file[0x2381], one, 4);
  file[0x2205] = __builtin_bswap32(0x800);
  file[0x2200] = __builtin_bswap32(2);
  EXPECT_EQ(PolygonOffsetDepth(file.data()), 1.0f);
}

TEST(PolygonOffsetDepth, SwitchesLeaveTheConstantToNobodyOrThePipeline) {
  const std::vector<uint32_t> file = File({{0x2205, 0x800}, {0x2200, 2}, {0x2381, 0x3F800000}});
  EXPECT_EQ(PolygonOffsetDepth(file.data()), 1.0f);
  for (const char* name : {"MOVRA_NO_POLY_OFFSET", "MOVRA_FIXED_POLY_OFFSET"}) {
    SCOPED_TRACE(name);
    {
      movratest::LiveSwitchOn on(name);
      EXPECT_EQ(PolygonOffsetDepth(file.data()), 0.0f);
    }
    // The switch ended with the inner scope, so the constant must come back: neither answer may be
    // kept from an earlier call.
    EXPECT_EQ(PolygonOffsetDepth(file.data()), 1.0f);
  }
}

TEST(PolygonOffsetDepth, ReadsTheContextsCopyNotTheLiveFile) {
  quab2gpu::StoreRegister(0x2205, 0x800);
  quab2gpu::StoreRegister(0x2200, 2);
  quab2gpu::StoreRegister(0x2381, 0x40800000);  // 4.0
  const std::vector<uint32_t> copy = File({{0x2205, 0x800}, {0x2200, 2}, {0x2381, 0x3F800000}});
  quab2gpu::DrawContext replay;
  replay.registerFile = copy.data();
  quab2gpu::DrawContext live;
  const float fromCopy = PolygonOffsetDepth(replay);
  const float fromLive = PolygonOffsetDepth(live);
  const float fromLiveFile = PolygonOffsetDepth(static_cast<const uint32_t*>(nullptr));
  // The live registers outlast this test, so they are zeroed before the checks.
  for (uint32_t index : {0x2205u, 0x2200u, 0x2381u}) quab2gpu::StoreRegister(index, 0);
  EXPECT_EQ(fromCopy, 1.0f);
  EXPECT_EQ(fromLive, 4.0f);
  EXPECT_EQ(fromLiveFile, 4.0f);
}

}  // namespace

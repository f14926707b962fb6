/*
 * Checks how a draw's registers become a pipeline key, and how that key is hashed and written as
 * text. KeyRegisters plays the part of a drawing thread: tests fill its register copy, ask for a
 * key and compare it with values worked out in tables. Environment switches can change the depth,
 * clip and polygon offset fields, and scoped objects set them for a block so that the next key
 * shows the effect. Tests of the debug window and of exact depth bias run in child processes,
 * because they need a known first frame or an environment set from the start.
 */
#include "pipelines/pipeline_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "support/child_process.h"
#include "support/live_switch.h"
#include "support/scoped_switch.h"

namespace {

using quab2gpu::DrawContext;
using quab2gpu::MakePipelineKey;
using quab2gpu::PipelineKey;
using quab2gpu::PipelineKeyHash;
using quab2gpu::PipelineKeyText;

// The bytes of the two hashes all differ, so swapped or cut-off halves would show in the key and
// in its text.
constexpr uint64_t kVertex = 0x1122334455667788ull;
constexpr uint64_t kPixel = 0x99AABBCCDDEEFF00ull;

using Registers = std::vector<std::pair<uint32_t, uint32_t>>;  // index, value in host order

// A drawing thread's context over a register copy of its own (guest byte order).
class KeyRegisters {
 public:
  // Registers start at 0. The context keeps a bare pointer into file_, so the vector must not be
  // resized afterwards.
  KeyRegisters() : file_(quab2gpu::kRegisterCount, 0u), context_(std::make_unique<DrawContext>()) {
    context_->registerFile = file_.data();
  }
  // Swaps each value to guest order, so 0x06050403 is stored as 0x03040506. Registers not named
  // keep their value, which lets a test call this twice to build up a state.
  void Set(const Registers& registers) {
    for (const auto& [index, value] : registers) file_[index] = __builtin_bswap32(value);
  }
  PipelineKey Key(bool depthOnly, bool facing) {
    return MakePipelineKey(*context_, kVertex, kPixel, depthOnly, facing);
  }
  DrawContext& context() { return *context_; }

 private:
  std::vector<uint32_t> file_;
  std::unique_ptr<DrawContext> context_;
};

struct KeyCase {
  const char* name;
  Registers registers;
  bool depthOnly;
  bool facing;
  PipelineKey expected;  // hashes kVertex, kPixel
  const char* text;
};

// The values are placed by position, so this list and the hash cases depend on the field order of
// PipelineKey: both shader hashes, blend, depth, mode, flags, offset scale, offset. The text form
// uses the same order.
PipelineKey Expect(uint32_t blend, uint32_t depth, uint32_t mode, uint32_t flags,
                   uint32_t scale = 0, uint32_t offset = 0) {
  return {kVertex, kPixel, blend, depth, mode, flags, scale, offset};
}

// Blend 0x06050403, depth and stencil on with function 7, stencil reference 0xCC with read mask
// 0xBB and write mask 0xAA, colour mask 5 (upper bits ignored), cull mode 5, alpha to mask, no
// depth clip.
const Registers kRenderState = {{0x2201, 0x06050403}, {0x2200, 0x00000077}, {0x210D, 0x00AABBCC},
                                {0x2104, 0x000000F5}, {0x2205, 0x00000005}, {0x2202, 0x00000010},
                                {0x2204, 0x00010000}};

TEST(PipelineKey, RegistersMapToKeysAndTexts) {
  // Mode word 0x55AABB00 from the top digit: cull mode 5, colour mask 5 (0xF5 cut to four bits),
  // stencil write mask 0xAA, read mask 0xBB, then zeros in place of the reference 0xCC. A
  // depth-only pass clears just the second digit, giving 0x50AABB00. Flags 7 is 1 for alpha to
  // mask, 2 for facing and 4 for no depth clip. In 0x2205, bit 0x800 enables the front offset and
  // 0x1000 the back one; 0x2380 and 0x2382 hold their scales.
  const KeyCase cases[] = {
      {"render state", kRenderState, false, true, Expect(0x06050403, 0x77, 0x55AABB00, 7),
       "P 1122334455667788 99aabbccddeeff00 6050403 77 55aabb00 7 0 0"},
      {"depth-only pass: no colour write mask", kRenderState, true, true,
       Expect(0x06050403, 0x77, 0x50AABB00, 7),
       "P 1122334455667788 99aabbccddeeff00 6050403 77 50aabb00 7 0 0"},
      {"points and rectangles are not facing", kRenderState, false, false,
       Expect(0x06050403, 0x77, 0x55AABB00, 5),
       "P 1122334455667788 99aabbccddeeff00 6050403 77 55aabb00 5 0 0"},
      {"the stencil reference is not taken", {{0x210D, 0x00AABB11}}, false, false,
       Expect(0, 0, 0x00AABB00, 0), "P 1122334455667788 99aabbccddeeff00 0 0 aabb00 0 0 0"},
      {"only bit 4 of the colour control", {{0x2202, 0xFFFFFFEF}}, false, false, Expect(0, 0, 0, 0),
       "P 1122334455667788 99aabbccddeeff00 0 0 0 0 0 0"},
      {"front offset with the depth test off", {{0x2205, 0x800}, {0x2380, 0x40000000}}, false, true,
       Expect(0, 0, 0, 2), "P 1122334455667788 99aabbccddeeff00 0 0 0 2 0 0"},
      {"front offset: its scale, no constant", {{0x2205, 0x800}, {0x2200, 2}, {0x2380, 0x40000000},
        {0x2381, 0x3F800000}}, false, true, Expect(0, 2, 0, 2, 0x40000000),
       "P 1122334455667788 99aabbccddeeff00 0 2 0 2 40000000 0"},
      {"back offset", {{0x2205, 0x1000}, {0x2200, 2}, {0x2380, 0x40000000}, {0x2382, 0x41000000}},
       false, true, Expect(0, 2, 0, 2, 0x41000000),
       "P 1122334455667788 99aabbccddeeff00 0 2 0 2 41000000 0"},
      {"front and back offset: the front", {{0x2205, 0x1800}, {0x2200, 2}, {0x2380, 0x40000000},
        {0x2382, 0x41000000}}, false, true, Expect(0, 2, 0, 2, 0x40000000),
       "P 1122334455667788 99aabbccddeeff00 0 2 0 2 40000000 0"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a register the row does not name reads as 0.
    KeyRegisters registers;
    registers.Set(c.registers);
    const PipelineKey key = registers.Key(c.depthOnly, c.facing);
    EXPECT_TRUE(key == c.expected) << PipelineKeyText(key);
    EXPECT_EQ(PipelineKeyText(key), c.text);
  }
}

TEST(PipelineKey, ReadsTheLiveFileWithoutARegisterCopy) {
  quab2gpu::StoreRegister(0x2201, 0x12345678);
  // This context is given no registerFile, so the key has to come from the register file that
  // StoreRegister writes.
  DrawContext context;
  const PipelineKey key = MakePipelineKey(context, 1, 2, false, false);
  // Put back to 0 before the check, because other tests in this process share that file; the key
  // already holds its own copy of the value.
  quab2gpu::StoreRegister(0x2201, 0);
  EXPECT_EQ(key.blendControl, 0x12345678u);
}

struct OffsetCase {
  const char* name;
  Registers registers;
  uint32_t polyOffset;
};

TEST(PipelineKey, FixedPolygonOffsetCarriesTheRoundedConstant) {
  // Without this switch the key drops the constant, as the offset rows of the table test show;
  // here it has to arrive in polyOffset, rounded.
  movratest::LiveSwitchOn fixed("MOVRA_FIXED_POLY_OFFSET");
  const OffsetCase cases[] = {
      {"just above 1.0 becomes 1.0", {{0x2205, 0x800}, {0x2381, 0x3F800001}}, 0x3F800000},
      {"rounded to nearest", {{0x2205, 0x800}, {0x2381, 0x3F87FFFF}}, 0x3F880000},
      {"rounded down", {{0x2205, 0x800}, {0x2381, 0x3F83FFFF}}, 0x3F800000},
      {"negative", {{0x2205, 0x800}, {0x2381, 0xBF800001}}, 0xBF800000},
      {"infinity passes", {{0x2205, 0x800}, {0x2381, 0x7F800000}}, 0x7F800000},
      {"negative infinity passes", {{0x2205, 0x800}, {0x2381, 0xFF800000}}, 0xFF800000},
      {"a NaN passes", {{0x2205, 0x800}, {0x2381, 0x7FC00001}}, 0x7FC00001},
      {"back constant", {{0x2205, 0x1000}, {0x2381, 0x3F800000}, {0x2383, 0x40000000}},
       0x40000000},
      {"front before back", {{0x2205, 0x1800}, {0x2381, 0x3F800000}, {0x2383, 0x40000000}},
       0x3F800000},
      {"no offset enabled", {{0x2381, 0x3F800000}}, 0},
  };
  // Near 1.0 the expected values are 1/16 apart: 0x3F800000 is 1.0 and 0x3F880000 is 1.0625.
  // 0x3F83FFFF lies one step below the midpoint 0x3F840000 and goes down to 1.0, while 0x3F87FFFF
  // goes up to 1.0625. Infinities and NaN come through bit for bit.
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRegisters registers;
    registers.Set(c.registers);
    // Adds the depth test, without which no offset is taken, and the same scale of 0.25 for front
    // and back, so the scale check below holds whichever side a row enables.
    registers.Set({{0x2200, 2}, {0x2380, 0x3E800000}, {0x2382, 0x3E800000}});
    const PipelineKey key = registers.Key(false, true);
    EXPECT_EQ(key.polyOffset, c.polyOffset);
    // A zero polyOffset stands for the one row with no enable bit; its scale must be dropped as
    // well.
    EXPECT_EQ(key.polyOffsetScale, c.polyOffset != 0 ? 0x3E800000u : 0u);
  }
}

TEST(PipelineKey, RenderSwitchesTakeEffectAtTheNextKey) {
  KeyRegisters registers;
  registers.Set({{0x2200, 0x12}, {0x2204, 0x10000}, {0x2205, 0x800}, {0x2380, 0x40000000},
                 {0x2381, 0x3F800000}});
  // The reference for the blocks below. Flags 6 is facing (2) plus no depth clip (4), and the
  // constant is 0 because the fixed offset switch is off.
  const PipelineKey plain = registers.Key(false, true);
  EXPECT_EQ(plain.depthControl, 0x12u);
  EXPECT_EQ(plain.flags, 6u);
  EXPECT_EQ(plain.polyOffsetScale, 0x40000000u);
  EXPECT_EQ(plain.polyOffset, 0u);
  {
    movratest::LiveSwitchOn always("MOVRA_ZFUNC_ALWAYS");
    // The compare function sits in bits 4 to 6: 0x12 has function 1 with the depth test on, and
    // forcing function 7 gives 0x72 with the low digit untouched.
    EXPECT_EQ(registers.Key(false, true).depthControl, 0x72u);
  }
  {
    movratest::LiveSwitchOn clip("MOVRA_DEPTH_CLIP_ALWAYS");
    // Forcing depth clip removes the 4 from flags 6 and leaves the facing bit, 2.
    EXPECT_EQ(registers.Key(false, true).flags, 2u);
  }
  {
    movratest::LiveSwitchOn noOffset("MOVRA_NO_POLY_OFFSET");
    // Both switches are on together to show which one wins: no offset at all, neither scale nor
    // constant.
    movratest::LiveSwitchOn fixed("MOVRA_FIXED_POLY_OFFSET");
    const PipelineKey key = registers.Key(false, true);
    EXPECT_EQ(key.polyOffsetScale, 0u);
    EXPECT_EQ(key.polyOffset, 0u);
  }
  {
    movratest::LiveSwitchOn fixed("MOVRA_FIXED_POLY_OFFSET");
    EXPECT_EQ(registers.Key(false, true).polyOffset, 0x3F800000u);
  }
  // Each switch went back at its closing brace, so an equal key shows that none of them left a
  // trace.
  EXPECT_TRUE(registers.Key(false, true) == plain);
}

TEST(PipelineKey, OffsetScaleIsTheThreadsCopyReadOnceAFrame) {
  // The scale is seen through the constant: 1.0 times 2 is 0x40000000 and 1.0 times 0.25 is
  // 0x3E800000. With the fixed offset off, polyOffset would be 0 and show nothing.
  movratest::LiveSwitchOn fixed("MOVRA_FIXED_POLY_OFFSET");
  KeyRegisters registers;
  registers.Set({{0x2200, 2}, {0x2205, 0x800}, {0x2381, 0x3F800000}});
  {
    movratest::ScopedSwitch scale("MOVRA_POLY_OFFSET_SCALE", "2");
    EXPECT_EQ(registers.Key(false, true).polyOffset, 0x40000000u);  // 2.0
  }
  {
    // Changed within the frame: the thread keeps its copy until the frame counter moves.
    movratest::ScopedSwitch scale("MOVRA_POLY_OFFSET_SCALE", "0.25");
    EXPECT_EQ(registers.Key(false, true).polyOffset, 0x40000000u);
    quab2gpu::AdvanceFrameCounter();
    EXPECT_EQ(registers.Key(false, true).polyOffset, 0x3E800000u);  // 0.25
  }
  // A thread that has not read it yet takes the current text.
  KeyRegisters other;
  other.Set({{0x2200, 2}, {0x2205, 0x800}, {0x2381, 0x3F800000}});
  {
    movratest::ScopedSwitch scale("MOVRA_POLY_OFFSET_SCALE", "");
    // This new context gets the current text without a frame step, while registers still holds
    // 0.25 until the counter moves below.
    EXPECT_EQ(other.Key(false, true).polyOffset, 0x3F800000u);  // empty or unset: no scaling
  }
  quab2gpu::AdvanceFrameCounter();
  EXPECT_EQ(registers.Key(false, true).polyOffset, 0x3F800000u);  // unset again
}

struct HashCase {
  PipelineKey key;
  uint64_t hash;
};

// Single-field rows show where a field enters. Scale 1 sits in the upper half of its pair, so only
// the constant's low word 0x7F4A7C15 survives, moved up 32 bits; xoring in the same value shifted
// right by 29 gives 0x7F4A7C16FA53E0A8. Offset 1 sits in the lower half and meets the whole
// constant, hence the same hash as vertex 1. The pixel hash enters unmultiplied: 1 << 40 only
// gains its folded bit, 0x800.
TEST(PipelineKey, HashMultipliesTheFieldPairsAndFolds) {
  // Worked out by hand: one field at a time, then every field.
  const HashCase cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 0x9E3779BD8EF1B1DEull},  // G ^ (G >> 29)
      {{0, 1ull << 40, 0, 0, 0, 0, 0, 0}, 0x0000010000000800ull},
      {{0, 0, 1, 0, 0, 0, 0, 0}, 0x27D4EB4E3EA75A78ull},  // (C << 32) folded
      {{0, 0, 0, 1, 0, 0, 0, 0}, 0xC2B2AE3B32419AA6ull},
      {{0, 0, 0, 0, 1, 0, 0, 0}, 0x9E3779FDF1BBCFC8ull},
      {{0, 0, 0, 0, 0, 1, 0, 0}, 0x165667B12C844475ull},
      {{0, 0, 0, 0, 0, 0, 1, 0}, 0x7F4A7C16FA53E0A8ull},
      {{0, 0, 0, 0, 0, 0, 0, 1}, 0x9E3779BD8EF1B1DEull},
      {{kVertex, kPixel, 0x00010001, 0x12345678, 0x0F00FF00, 0x402, 0x3F800000, 0x3C000000},
       0x13171D09977BB99Aull},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(PipelineKeyText(c.key));
    EXPECT_EQ(PipelineKeyHash(c.key), c.hash);
  }
}

TEST(PipelineKey, TextHasNoLeadingZeros) {
  // An empty key prints one 0 for each field, so a line has eight numbers whatever the values.
  EXPECT_EQ(PipelineKeyText({}), "P 0 0 0 0 0 0 0 0");
  EXPECT_EQ(PipelineKeyText({~0ull, 0xF, 0xFFFFFFFF, 0x10, 0, 0x400, 1, 0x80000000}),
            "P ffffffffffffffff f ffffffff 10 0 400 1 80000000");
}

TEST(PipelineKey, ZTestRangeScansFirstAndEnd) {
  // Both numbers are needed: "7" and "5-" give 0 and 0, not a range that starts at 7 or 5. Text
  // after the second number is ignored.
  const struct {
    const char* text;
    uint32_t first;
    uint32_t end;
  } cases[] = {
      {"2-4", 2, 4}, {"10-20 and more", 10, 20}, {"7", 0, 0},     {"x-3", 0, 0},
      {"", 0, 0},    {"5-", 0, 0},              {"0-4294967295", 0, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const quab2gpu::ZTestRange range = quab2gpu::ParseZTestRange(c.text);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.end, c.end);
  }
  // An end of 0 is enough to make the range empty, since no draw number lies below it.
  EXPECT_EQ(quab2gpu::ParseZTestRange(nullptr).end, 0u);
}

// Prints the depth control of draws 0-4 of frames 1 and 2 (the one MOVRA_DUMP_FRAME names and
// the next), the window's draws of frame 1 once more with MOVRA_NO_ZWRITE.
MOVRA_CHILD(ztest_window) {
  KeyRegisters registers;
  // Depth control 6 is the depth test (2) plus depth write (4), so the printed digit tells which
  // of them was dropped.
  registers.Set({{0x2200, 0x6}});
  for (int frame = 1; frame <= 2; ++frame) {
    for (uint32_t draw = 0; draw < 5; ++draw) {
      // The window goes by this counter, so setting it stands in for the draws that would have
      // come before.
      quab2gpu::FrameDrawCount().store(draw);
      std::printf("frame %d draw %u: %x\n", frame, draw, registers.Key(false, true).depthControl);
      if (frame == 1 && (draw == 2 || draw == 3)) {
        // Lasts for this one print. Inside the window it turns the effect round: the write bit
        // goes and the test stays, so 6 becomes 2 instead of 4.
        movratest::ScopedSwitch noWrite("MOVRA_NO_ZWRITE", "1");
        std::printf("frame %d draw %u no write: %x\n", frame, draw,
                    registers.Key(false, true).depthControl);
      }
    }
    quab2gpu::AdvanceFrameCounter();
  }
  return 0;
}

// The range excludes its end, so "2-4" touches draws 2 and 3 but not 4, and frame 2 stays at 6
// because the window belongs to the dumped frame. A process of its own starts the frame count
// afresh, which other tests here move on.
TEST(PipelineKey, DebugWindowDropsTheDepthTestOfItsDraws) {
  const movratest::ChildResult child = movratest::RunChild(
      "ztest_window", {}, {{"MOVRA_NO_ZTEST", "2-4"}, {"MOVRA_DUMP_FRAME", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out,
            "frame 1 draw 0: 6\n"
            "frame 1 draw 1: 6\n"
            "frame 1 draw 2: 4\n"
            "frame 1 draw 2 no write: 2\n"
            "frame 1 draw 3: 4\n"
            "frame 1 draw 3 no write: 2\n"
            "frame 1 draw 4: 6\n"
            "frame 2 draw 0: 6\n"
            "frame 2 draw 1: 6\n"
            "frame 2 draw 2: 6\n"
            "frame 2 draw 3: 6\n"
            "frame 2 draw 4: 6\n");
}

TEST(PipelineKey, DebugWindowNeedsItsRange) {
  const std::string unchanged =
      "frame 1 draw 0: 6\nframe 1 draw 1: 6\nframe 1 draw 2: 6\nframe 1 draw 2 no write: 6\n"
      "frame 1 draw 3: 6\nframe 1 draw 3 no write: 6\nframe 1 draw 4: 6\nframe 2 draw 0: 6\n"
      "frame 2 draw 1: 6\nframe 2 draw 2: 6\nframe 2 draw 3: 6\nframe 2 draw 4: 6\n";
  // Each environment lacks one part: the range, its end, or the frame. The "no write" lines stay
  // at 6 too, so MOVRA_NO_ZWRITE has no effect outside a window. std::nullopt removes a variable,
  // so one set in the caller's shell does not reach the child.
  const movratest::EnvChanges environments[] = {
      {{"MOVRA_NO_ZTEST", std::nullopt}, {"MOVRA_DUMP_FRAME", "1"}},
      {{"MOVRA_NO_ZTEST", "2"}, {"MOVRA_DUMP_FRAME", "1"}},
      {{"MOVRA_NO_ZTEST", "2-4"}, {"MOVRA_DUMP_FRAME", std::nullopt}},
  };
  for (const movratest::EnvChanges& environment : environments) {
    const movratest::ChildResult child = movratest::RunChild("ztest_window", {}, environment);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, unchanged);
  }
}

// Prints the offset word of a key whose constant is just above 1.0.
MOVRA_CHILD(exact_depth_bias) {
  movratest::LiveSwitchOn fixed("MOVRA_FIXED_POLY_OFFSET");
  KeyRegisters registers;
  registers.Set({{0x2200, 2}, {0x2205, 0x800}, {0x2381, 0x3F800001}});
  std::printf("%x\n", registers.Key(false, true).polyOffset);
  return 0;
}

TEST(PipelineKey, ExactDepthBiasKeepsTheConstant) {
  const movratest::ChildResult exact =
      movratest::RunChild("exact_depth_bias", {}, {{"MOVRA_EXACT_DEPTH_BIAS", "1"}});
  ASSERT_EQ(exact.exitCode, 0) << exact.err;
  EXPECT_EQ(exact.out, "3f800001\n");
  // The second run differs in that one variable alone, so the rounding of 0x3F800001 to 0x3F800000
  // can be put down to its absence.
  const movratest::ChildResult rounded =
      movratest::RunChild("exact_depth_bias", {}, {{"MOVRA_EXACT_DEPTH_BIAS", std::nullopt}});
  ASSERT_EQ(rounded.exitCode, 0) << rounded.err;
  EXPECT_EQ(rounded.out, "3f800000\n");
}

}  // namespace

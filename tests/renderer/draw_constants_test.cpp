/*
 * Tests how a draw's guest constants travel from the register file to the ring blocks the GPU
 * reads. One test parses the shader prelude and compares its cbuffers with the C++ structs. The
 * rest share a fixture that gives the current frame slot a memory-backed ring filled with a marker
 * byte, so a test can tell which bytes were written. A draw is taken through allocation, the fill
 * functions, the optional draw hooks and the copy-out, in that order. Motion draws also look up
 * their previous-frame block, and the last test checks the root views recorded for both kinds of
 * draw.
 */
#include "renderer/draw_constants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "common/log.h"
#include "edram/pass_placement.h"
#include "pipelines/compiled_shader.h"
#include "renderer/index_preparation.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/upscaler_frame.h"
#include "support/counting_resource.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "translator/shader_texts.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

using movratest::CallLog;
using movratest::LiveSwitchOn;
using movratest::MockCommandList;

// ---- the layouts against the prelude's cbuffers ----

struct PreludeField {
  // ExpectSameLayout knows just these two types, and both are 16 bytes wide.
  std::string type;  // float4 or uint4
  std::string name;
  // Array length in vectors; it stays 1 for a member without brackets.
  size_t count = 1;
};

// The members of `cbuffer <name>` in the prelude, in order; empty when the block is missing.
std::vector<PreludeField> CbufferFields(std::string_view text, std::string_view name) {
  // A plain text scan, not an HLSL parser: it relies on each member being written as type, one
  // space, name and an optional array length, closed by a semicolon.
  std::vector<PreludeField> fields;
  // The trailing space stops a longer block name that begins with the same letters from matching.
  const size_t at = text.find("cbuffer " + std::string(name) + " ");
  if (at == std::string_view::npos) return fields;
  const size_t open = text.find('{', at);
  const size_t close = text.find('}', open);
  std::string_view body = text.substr(open + 1, close - open - 1);
  while (!body.empty()) {
    const size_t end = body.find(';');
    // What follows the last semicolon is just the whitespace before the closing brace, so the scan
    // ends here.
    if (end == std::string_view::npos) break;
    std::string_view member = body.substr(0, end);
    body.remove_prefix(end + 1);
    while (!member.empty() && std::isspace(static_cast<unsigned char>(member.front())))
      member.remove_prefix(1);
    if (member.empty()) continue;
    PreludeField field;
    const size_t space = member.find(' ');
    field.type = std::string(member.substr(0, space));
    std::string_view declarator = member.substr(space + 1);
    const size_t bracket = declarator.find('[');
    field.name = std::string(declarator.substr(0, bracket));
    // stoul stops at the first character that is not a digit, so "256]" gives 256 without cutting
    // off the bracket.
    if (bracket != std::string_view::npos)
      field.count = std::stoul(std::string(declarator.substr(bracket + 1)));
    fields.push_back(field);
  }
  return fields;
}

// The C++ side of one member, with offset and size in bytes, to be held against the PreludeField
// at the same index.
struct HostField {
  const char* name;
  size_t offset;
  size_t size;
  bool isFloat;
};

// Stringizing the member gives the name to compare with the prelude, so a rename on one side alone
// fails the test. remove_all_extents_t strips every array dimension, which reduces a float[256][4]
// to float.
#define MOVRA_FIELD(Block, member)                                                       \
  HostField {                                                                            \
    #member, offsetof(Block, member), sizeof(Block::member),                             \
        std::is_same_v<std::remove_all_extents_t<decltype(Block::member)>, float>        \
  }

// Walks both lists in step, so the host list must be in declaration order. A member that is moved,
// resized or retyped on one side shows up under its own name through the nested traces.
void ExpectSameLayout(std::string_view name, const std::vector<HostField>& host, size_t total) {
  SCOPED_TRACE(std::string(name));
  const std::vector<PreludeField> fields = CbufferFields(ShaderPrelude(), name);
  // Has to be an ASSERT: it leaves the function before the loop can index host past its end. A
  // block missing from the prelude also stops here, since its list is empty.
  ASSERT_EQ(fields.size(), host.size());
  size_t offset = 0;  // every member is a four-component vector, so they pack end to end
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(fields[i].name, host[i].name);
    EXPECT_EQ(fields[i].type, host[i].isFloat ? "float4" : "uint4");
    EXPECT_EQ(offset, host[i].offset);
    // For example, 256 float4 registers must take 16 * 256 = 4096 bytes on the host.
    EXPECT_EQ(16 * fields[i].count, host[i].size);
    offset += 16 * fields[i].count;
  }
  // Catches padding or an extra member at the end of the struct, which the per-member checks
  // cannot see.
  EXPECT_EQ(offset, total);
}

TEST(ConstantBlocks, LayoutsMatchThePreludeMemberForMember) {
  ExpectSameLayout("VSConstants",
                   {MOVRA_FIELD(VSConstants, vc), MOVRA_FIELD(VSConstants, vb),
                    MOVRA_FIELD(VSConstants, vl), MOVRA_FIELD(VSConstants, vf),
                    MOVRA_FIELD(VSConstants, vinfo), MOVRA_FIELD(VSConstants, vpoint),
                    MOVRA_FIELD(VSConstants, vscale), MOVRA_FIELD(VSConstants, voffset),
                    MOVRA_FIELD(VSConstants, vte), MOVRA_FIELD(VSConstants, vfl),
                    MOVRA_FIELD(VSConstants, vuser), MOVRA_FIELD(VSConstants, vdepth),
                    MOVRA_FIELD(VSConstants, vwide), MOVRA_FIELD(VSConstants, vjitter)},
                   sizeof(VSConstants));
  ExpectSameLayout("PSConstants",
                   {MOVRA_FIELD(PSConstants, pc), MOVRA_FIELD(PSConstants, pb),
                    MOVRA_FIELD(PSConstants, pl), MOVRA_FIELD(PSConstants, pinfo),
                    MOVRA_FIELD(PSConstants, pinfo2), MOVRA_FIELD(PSConstants, tinfo),
                    MOVRA_FIELD(PSConstants, tbias)},
                   sizeof(PSConstants));
}

// ---- a drawing thread over a ring of its own ----

constexpr uint64_t kRingGpuBase = 0x7F0000000000ull;
// Marker for ring bytes nobody wrote. It differs from the zeros in the staging blocks and from the
// 0x11 and 0x22 patterns of the copy-out test, so a copied byte cannot pass for an untouched one.
constexpr uint8_t kUntouched = 0xCD;

// Reports a fixed GPU address, so the tests can work out the expected block addresses as this base
// plus an offset without a device.
class RingResource final
    : public movratest::StandInResource<movratest::CountedObject<ID3D12Resource>> {
 public:
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override {
    return kRingGpuBase;
  }
};

// Owns the ring, its memory and the guest register file, and lends them to the current frame slot
// and the draw context for the length of one test.
class DrawConstantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlacementStateForTest();
    // 1280x720 is the baseline for the expected pass width; the wide factor test replaces it with
    // its own size.
    StoreOutputSize(1280, 720);
    FrameSlot& slot = CurrentFrameSlot();
    slot.uploadRing = &ring_;
    slot.ringBase = memory_.data();
    slot.ringSize = memory_.size();
    slot.ringUsed.store(0);
    std::memset(memory_.data(), kUntouched, memory_.size());
    std::memset(context.vsStaging, 0, sizeof context.vsStaging);
    std::memset(context.psStaging, 0, sizeof context.psStaging);
    context.registerFile = file_.data();
    vertex.translated.constantCount = 0;
    setup.vertex = &vertex;
    setup.pixel = &pixel;
    TemporalFrame() = TemporalFrameState{};
    // Set explicitly because a pending history reset makes motion draws ignore their previous
    // block, which the previous-frame tests depend on.
    TemporalFrame().historyReset = 0;
  }
  void TearDown() override {
    // The frame slot outlives the fixture, so its pointers into ring_ and memory_ must be cleared
    // before those members are destroyed.
    FrameSlot& slot = CurrentFrameSlot();
    slot.uploadRing.Reset();
    slot.ringBase = nullptr;
    slot.ringSize = 0;
    slot.ringUsed.store(0);
    // An empty host removes hooks a test installed, which would otherwise run in later tests.
    InstallHost(Host{});
    TemporalFrame() = TemporalFrameState{};
  }
  // The register file holds big-endian guest words, so values are swapped on the way in and the
  // fill code has to swap them back.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }
  const uint32_t* file() const { return file_.data(); }
  // Passes the raw bits on to Set, so that the byte swap works on an integer and not on a float
  // value.
  void SetFloat(uint32_t index, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    Set(index, bits);
  }
  // A fresh draw record whose blocks come from the ring.
  void Allocate() {
    // Only the shaders, initiator, index base and motion flag survive. Fields such as primitive,
    // converted and surfaceInfo go back to their defaults, so a test must set them after calling
    // Allocate. The ring is not rewound: each call takes fresh space that still holds the marker,
    // and the 1 MiB ring has room for 87 pairs of blocks at 6656 + 5376 bytes.
    DrawSetup fresh;
    fresh.vertex = setup.vertex;
    fresh.pixel = setup.pixel;
    fresh.initiator = setup.initiator;
    fresh.indexBase = setup.indexBase;
    fresh.motion = setup.motion;
    setup = fresh;
    ASSERT_TRUE(AllocateConstantBlocks(context, setup));
  }
  // Reads the ring copy, not the staging block, so staged fields appear here only after
  // CopyOutConstants.
  const VSConstants& RingVertex() const {
    return *reinterpret_cast<const VSConstants*>(setup.vsRing);
  }
  const PSConstants& RingPixel() const {
    return *reinterpret_cast<const PSConstants*>(setup.psRing);
  }
  static bool Untouched(const void* bytes, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i)
      if (p[i] != kUntouched) return false;
    return true;
  }

  DrawContext context;
  DrawSetup setup;
  CompiledShader vertex;
  CompiledShader pixel;

 private:
  RingResource ring_;
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(1 << 20);
  // Indexed by register number, in words; 0x8000 entries cover the highest register used here,
  // 0x4927.
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

TEST_F(DrawConstantsTest, BlocksAre256ByteAlignedAndAFullRingGivesNone) {
  // An unaligned start makes the rounding visible: the first block must move from 100 up to 256.
  CurrentFrameSlot().ringUsed.store(100);
  ASSERT_TRUE(AllocateConstantBlocks(context, setup));
  EXPECT_EQ(setup.vsOffset, 256u);
  EXPECT_EQ(setup.psOffset, 256u + 6656u);  // 6496 rounded up to 256
  EXPECT_EQ(setup.vsAddress, kRingGpuBase + 256);
  EXPECT_EQ(setup.psAddress, kRingGpuBase + setup.psOffset);
  EXPECT_TRUE(setup.staged);
  EXPECT_EQ(setup.vs, context.vsStaging);
  EXPECT_EQ(setup.ps, context.psStaging);
  {
    // With this switch the fill functions write straight into the ring, so the working pointers
    // equal the ring pointers.
    LiveSwitchOn inRing("MOVRA_CONSTANTS_IN_RING");
    ASSERT_TRUE(AllocateConstantBlocks(context, setup));
    EXPECT_FALSE(setup.staged);
    EXPECT_EQ(setup.vs, setup.vsRing);
    EXPECT_EQ(setup.ps, setup.psRing);
  }
  // Room for the vertex block only: the draw gets neither.
  FrameSlot& slot = CurrentFrameSlot();
  // The 7000 bytes left shrink to 6912 once the start is aligned. The vertex block takes 6656 of
  // them after rounding, and the 256 that remain cannot hold a pixel block.
  slot.ringUsed.store(slot.ringSize - 7000);
  EXPECT_FALSE(AllocateConstantBlocks(context, setup));
}

TEST_F(DrawConstantsTest, FloatConstantsCopyTheUsedRegistersOrAllWhenAsked) {
  vertex.translated.constantCount = 11;  // highest used: c10
  // Bit r of this word stands for register c<r>. The used registers are deliberately not
  // contiguous, so copying the whole range up to the count would fail the test.
  vertex.translated.constantMask[0] = (1ull << 0) | (1ull << 3) | (1ull << 10);
  pixel.translated.constantCount = 2;
  pixel.translated.constantMask[0] = 1ull << 1;
  for (uint32_t r = 0; r < 256; ++r) {
    // A register is four words, so 256 vertex registers fill 0x4000 to 0x43FF and the pixel ones
    // start at 0x4400. The vertex values go into x and the pixel values into w, which exposes a
    // swapped block or component.
    SetFloat(0x4000 + 4 * r, static_cast<float>(r));
    SetFloat(0x4400 + 4 * r + 3, static_cast<float>(1000 + r));
  }
  Allocate();
  FillGuestConstants(context, setup);
  for (uint32_t r = 0; r < 256; ++r) {
    SCOPED_TRACE(r);
    const bool used = r == 0 || r == 3 || r == 10;
    if (used)
      EXPECT_EQ(RingVertex().vc[r][0], static_cast<float>(r));
    else
      EXPECT_TRUE(Untouched(RingVertex().vc[r], 16));
    if (r == 1)
      EXPECT_EQ(RingPixel().pc[r][3], 1001.0f);
    else
      EXPECT_TRUE(Untouched(RingPixel().pc[r], 16));
  }

  // The masks are still set from above, so the switch has to override them.
  LiveSwitchOn all("MOVRA_ALL_CONSTANTS");
  Allocate();
  FillGuestConstants(context, setup);
  for (uint32_t r = 0; r < 256; ++r) {
    EXPECT_EQ(RingVertex().vc[r][0], static_cast<float>(r)) << r;
    EXPECT_EQ(RingPixel().pc[r][3], static_cast<float>(1000 + r)) << r;
  }
}

TEST_F(DrawConstantsTest, TheConstantsTraceAveragesTheCountsEvery120Frames) {
  LiveSwitchOn trace("MOVRA_TRACE_CONSTANTS_USED");
  auto lines = [] {
    return movratest::MessagesWithPrefix(RecentLogLines(2000), "constants used:");
  };
  // The log is shared by the whole process, so the test counts new lines instead of expecting an
  // empty log.
  const size_t before = lines().size();
  auto draw = [&](uint32_t vertexCount, uint32_t pixelCount) {
    vertex.translated.constantCount = vertexCount;
    pixel.translated.constantCount = pixelCount;
    Allocate();
    FillGuestConstants(context, setup);
  };
  draw(4, 2);  // starts the window
  // Only 119 frames have passed at the next draw, one short of the window, so it must not log yet.
  for (int i = 0; i < 119; ++i) AdvanceFrameCounter();
  draw(10, 3);
  EXPECT_EQ(lines().size(), before);
  AdvanceFrameCounter();
  draw(300, 4);  // counted as 256
  const std::vector<std::string> now = lines();
  // The third draw both closes the window and is counted in it: (4 + 10 + 256) / 3 = 90.0 for the
  // vertex shader and (2 + 3 + 4) / 3 = 3.0 for the pixel shader.
  ASSERT_EQ(now.size(), before + 1);
  EXPECT_EQ(now.back(), "constants used: vs 90.0 ps 3.0 per draw (3 draws)");
}

// The hook lambdas capture nothing, so what they observe is kept in these globals.
uint32_t gOnDrawCalls = 0;
// Starts at a value the hook should not find, so the later check for 0.0 also proves that the hook
// ran.
float gUserSeen = -1.0f;

TEST_F(DrawConstantsTest, AHookedDrawStagesItsVertexConstantsAndCopiesThemOut) {
  // The hook writes through the const pointer on purpose: the edits must land in the staged block
  // and still reach the ring.
  InstallHost(Host{.onDraw = [](uint64_t, uint64_t, uint32_t, uint32_t, const void* constants,
                                const void* user) {
                     ++gOnDrawCalls;
                     auto* block = static_cast<VSConstants*>(const_cast<void*>(constants));
                     gUserSeen = static_cast<const float*>(user)[0];
                     block->vc[5][2] = 42.0f;
                     block->vuser[1][0] = 7.0f;
                   },
                   .clearBeforeDraw = [](uint64_t, uint64_t, uint32_t, uint32_t, float c[4]) {
                     c[0] = 0.25f;
                     c[3] = 1.0f;
                     return 1;
                   }});
  vertex.translated.constantCount = 2;
  // Only c0 is marked as used while the count is 2. This separates the two paths: an unhooked draw
  // skips c1, a hooked one copies it.
  vertex.translated.constantMask[0] = 1;
  SetFloat(0x4000 + 4, 9.0f);  // c1: unused by the shader, but the hook sees all it counts

  // Not rewritten: no hook at all, and the constants go straight to the ring.
  gOnDrawCalls = 0;
  Allocate();
  FillGuestConstants(context, setup);
  RunDrawHooks(context, setup);
  EXPECT_FALSE(setup.hooked);
  EXPECT_FALSE(setup.clearBeforeDraw);
  EXPECT_EQ(gOnDrawCalls, 0u);
  EXPECT_TRUE(Untouched(RingVertex().vc[1], 16));

  // A non-zero rewrite id on the pixel shader is enough to make the draw hooked, even though the
  // vertex shader has none.
  pixel.rewriteId = 3;
  Allocate();
  FillGuestConstants(context, setup);
  EXPECT_TRUE(setup.hooked);
  EXPECT_TRUE(Untouched(RingVertex().vc[1], 16));  // staged until the copy-out
  FillVertexInfo(context, setup);
  RunDrawHooks(context, setup);
  EXPECT_EQ(gOnDrawCalls, 1u);
  EXPECT_EQ(gUserSeen, 0.0f);  // vuser starts at zero
  EXPECT_TRUE(setup.clearBeforeDraw);
  EXPECT_EQ(setup.clearColour[0], 0.25f);
  EXPECT_EQ(setup.clearColour[3], 1.0f);
  // The hook's write to c5 lies beyond the constant count of 2, so a hooked copy-out may not stop
  // at that count.
  CopyOutConstants(context, setup);
  EXPECT_EQ(RingVertex().vc[1][0], 9.0f);
  EXPECT_EQ(RingVertex().vc[5][2], 42.0f);
  EXPECT_EQ(RingVertex().vuser[1][0], 7.0f);
}

TEST(ForcedBool, OnlyAWellFormedBitBelow256Counts) {
  struct Case {
    const char* text;
    bool active;
    uint32_t bit;
    bool value;
  } cases[] = {
      {nullptr, false, 0, false}, {"", false, 0, false},      {"5:0", true, 5, false},
      {"5:1", true, 5, true},     {"255:7", true, 255, true}, {"300:1", false, 0, false},
      {"256:1", false, 0, false}, {"5", false, 0, false},     {"5:", false, 0, false},
      {":1", false, 0, false},    {"5:1x", false, 0, false},  {"-5:1", false, 0, false},
      {"x:1", false, 0, false},
  };
  // The table covers both sides of the limit, 255 and 256, and shows that any non-zero digit after
  // the colon means true, as in "255:7".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    const ForcedBool forced = ParseForcedBool(c.text);
    EXPECT_EQ(forced.active, c.active);
    // A rejected text promises nothing about bit and value, so they are not compared.
    if (!c.active) continue;
    EXPECT_EQ(forced.bit, c.bit);
    EXPECT_EQ(forced.value, c.value);
  }
}

TEST_F(DrawConstantsTest, BoolAndLoopConstantsReachBothBlocksWithTheForcedBit) {
  // Eight bool words are followed by 32 loop words, each with its own value. The OR with 0x20 sets
  // bool 5 in the first word, so forcing it to 0 has something to clear: 0x01010121 becomes
  // 0x01010101.
  for (uint32_t i = 0; i < 40; ++i) Set(0x4900 + i, 0x01010101u * (i + 1) | 0x20);
  struct Case {
    const char* text;
    uint32_t word0;  // bools 0-31
  } cases[] = {
      {"300:1", 0x01010121u},  // ignored
      {"5:0", 0x01010101u},    // bool 5 cleared
      {"1:1", 0x01010123u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Allocate();
    FillBoolAndLoopConstants(file(), ParseForcedBool(c.text), VertexBlock(setup),
                             PixelBlock(setup));
    const VSConstants& vs = VertexBlock(setup);
    const PSConstants& ps = PixelBlock(setup);
    // Bools 0-31 come from one register word that both stages share, so the forced bit must show
    // up in both blocks.
    EXPECT_EQ(vs.vb[0][0], c.word0);
    EXPECT_EQ(ps.pb[0][0], c.word0);
    // Word 7 is the last bool word: 0x08080808 | 0x20. The loop words begin at word 8, which goes
    // to vl[0][0].
    EXPECT_EQ(vs.vb[1][3], 0x08080828u);
    EXPECT_EQ(ps.pb[1][3], 0x08080828u);
    EXPECT_EQ(vs.vl[0][0], 0x09090929u);
    EXPECT_EQ(ps.pl[7][3], 0x28282828u);
    EXPECT_EQ(vs.vl[7][3], 0x28282828u);
  }
}

TEST_F(DrawConstantsTest, VertexInfoTakesTheRegistersPassAndPrimitive) {
  Set(0x2280, (24u << 16) | 16u);  // point width 3, height 2
  Set(0x2281, (80u << 16) | 8u);   // minimum 1, maximum 10
  // Scale and offset alternate in the registers, x, y, then z, and FillVertexInfo has to separate
  // them into vscale and voffset.
  SetFloat(0x210F, 640.0f);
  SetFloat(0x2110, 641.0f);
  SetFloat(0x2111, -360.0f);
  SetFloat(0x2112, 361.0f);
  SetFloat(0x2113, 0.5f);
  SetFloat(0x2114, 0.25f);
  // Bit 18 makes the second byte of register 0x2181 count, so 0xA700 gives 0xA7 in pinfo[1]. With
  // the bit clear, further down, the field reads 0xFF.
  Set(0x2180, 1u << 18);
  Set(0x2181, 0x0000A700u);
  VertexFetchRecord record;
  record.dwords[1] = 4;
  // Two equal records, so that vfl[1][1] proves the second one was written as well as the first.
  vertex.translated.vertexFetchRecords = {record, record};
  IndexListEntry converted;
  converted.ringOffset = 0x1230;

  Allocate();
  // These come after Allocate, which would reset them.
  setup.primitive = kPrimPointList;
  setup.converted = &converted;
  FillVertexInfo(context, setup);
  const VSConstants& vs = VertexBlock(setup);
  EXPECT_EQ(vs.vinfo[0], 0x1230u);
  EXPECT_EQ(vs.vinfo[1], 2u);
  EXPECT_EQ(vs.vinfo[2], 1280u);  // no big pass
  EXPECT_EQ(vs.vinfo[3], PassHeight(context));
  const float point[4] = {3.0f, 2.0f, 1.0f, 10.0f};
  const float scale[4] = {640.0f, -360.0f, 0.5f, 0.0f};
  const float offset[4] = {641.0f, 361.0f, 0.25f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vs.vpoint[i], point[i]) << i;
    EXPECT_EQ(vs.vscale[i], scale[i]) << i;
    EXPECT_EQ(vs.voffset[i], offset[i]) << i;
  }
  EXPECT_EQ(vs.vfl[1][1], 4u);
  EXPECT_EQ(PixelBlock(setup).pinfo[1], 0xA7u);

  Set(0x2180, 0);
  // The new record has no converted index list, so vinfo[0] must fall back to 0 instead of keeping
  // 0x1230 from the staging block.
  Allocate();
  setup.primitive = kPrimTriangleList;
  FillVertexInfo(context, setup);
  EXPECT_EQ(VertexBlock(setup).vinfo[0], 0u);
  EXPECT_EQ(VertexBlock(setup).vinfo[1], 0u);
  EXPECT_EQ(PixelBlock(setup).pinfo[1], 0xFFu);
}

TEST_F(DrawConstantsTest, WideFactorsOnlyForFullWidthSurfacesAndNoneAfterAResolvedScene) {
  // 2560/1080 divided by 16/9 is 4/3, so a squeezed factor is its inverse, 0.75.
  StoreOutputSize(2560, 1080);  // 64:27, both factors 4/3
  struct Case {
    const char* what;
    uint32_t pitch;
    bool noSqueeze;
    bool sampledScene;
    float wide[4];
  } cases[] = {
      {"full width", 1280, false, false, {0.75f, 1.0f, 0.75f, 1.0f}},
      {"no HUD squeeze", 1280, true, false, {0.75f, 1.0f, 1.0f, 1.0f}},
      {"resolved scene sampled", 1280, false, true, {0.75f, 1.0f, 0.75f, 0.0f}},
      {"smaller surface", 640, false, false, {1.0f, 1.0f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by pointer so that only the case that asks for it turns the switch on, and it goes off
    // again at the end of the iteration.
    std::unique_ptr<LiveSwitchOn> squeeze;
    if (c.noSqueeze) squeeze = std::make_unique<LiveSwitchOn>("MOVRA_NO_HUD_SQUEEZE");
    Allocate();
    setup.surfaceInfo = c.pitch;
    context.sampledResolvedScene = c.sampledScene;
    FillVertexInfo(context, setup);
    FinishConstantFill(context, setup);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(VertexBlock(setup).vwide[i], c.wide[i], 1e-5f) << i;
  }
  context.sampledResolvedScene = false;
}

// ---- the copy-out ----

TEST_F(DrawConstantsTest, CopyOutWritesOnlyTheUsedRanges) {
  // The slots are unsorted with gaps: the highest, 4, sets the end of the copy, so slots 0 to 4 go
  // out as 5 * 16 bytes.
  vertex.translated.vertexFetchConstants = {4, 1};
  vertex.translated.vertexFetchRecords.resize(3);
  // A single high bit: the copy must run from slot 0 through slot 3, which is 64 bytes in each of
  // the two texture arrays.
  pixel.translated.textureSlotMask = 1u << 3;
  Allocate();
  // No fill function runs in this test. The patterns remain in staging over the later Allocate
  // calls, so one fill serves every case.
  std::memset(context.vsStaging, 0x11, sizeof context.vsStaging);
  std::memset(context.psStaging, 0x22, sizeof context.psStaging);
  CopyOutConstants(context, setup);

  struct Range {
    size_t start;
    size_t end;
  };
  // Checks every byte of the block, so a range that is too long fails just as one that is too
  // short. The first 4096 bytes, the float constants, are expected only for a hooked draw, since
  // otherwise they go to the ring directly.
  auto expectVertex = [&](std::vector<Range> copied) {
    const uint8_t* ring = setup.vsRing;
    for (size_t at = 0; at < sizeof(VSConstants); ++at) {
      bool in = false;
      for (const Range& r : copied) in = in || (at >= r.start && at < r.end);
      ASSERT_EQ(ring[at], in ? 0x11 : kUntouched) << "vertex byte " << at;
    }
  };
  auto expectPixel = [&](std::vector<Range> copied) {
    const uint8_t* ring = setup.psRing;
    for (size_t at = 0; at < sizeof(PSConstants); ++at) {
      bool in = false;
      for (const Range& r : copied) in = in || (at >= r.start && at < r.end);
      ASSERT_EQ(ring[at], in ? 0x22 : kUntouched) << "pixel byte " << at;
    }
  };
  // Bools and loops, vf 0-4, vinfo to vte, three vfl records, vuser to vjitter.
  expectVertex({{4096, 4256 + 5 * 16}, {5792, 5872}, {5872, 5872 + 3 * 16}, {6384, 6496}});
  // pb to pinfo2, tinfo and tbias of slots 0-3.
  expectPixel({{4096, 4288}, {4288, 4288 + 64}, {4800, 4800 + 64}});

  // No fetch slots, no records, no textures.
  vertex.translated.vertexFetchConstants.clear();
  vertex.translated.vertexFetchRecords.clear();
  pixel.translated.textureSlotMask = 0;
  Allocate();
  CopyOutConstants(context, setup);
  expectVertex({{4096, 4256}, {5792, 5872}, {6384, 6496}});
  expectPixel({{4096, 4288}});

  {
    LiveSwitchOn full("MOVRA_FULL_CONSTANT_BLOCKS");
    Allocate();
    CopyOutConstants(context, setup);
    expectVertex({{4096, 6496}});
    expectPixel({{4096, 5312}});
    // Repeats the copy into the same block: being hooked moves its start from 4096 down to 0, as
    // the float constants are now staged too.
    setup.hooked = true;
    CopyOutConstants(context, setup);
    expectVertex({{0, 6496}});
  }

  // Fields written straight into the ring: nothing to copy.
  {
    LiveSwitchOn inRing("MOVRA_CONSTANTS_IN_RING");
    Allocate();
    CopyOutConstants(context, setup);
    expectVertex({});
    expectPixel({});
  }
}

// ---- previous-frame constants of motion draws ----

TEST_F(DrawConstantsTest, IdenticalDrawsKeepTheirOwnBlocksFromFrameToFrame) {
  setup.motion = true;
  setup.initiator = 0x00030004;
  setup.indexBase = 0x1000;
  context.vertexHash = 0x1111;
  context.pixelHash = 0x2222;
  // Only consecutive numbers count as neighbouring frames, so the tests step this by hand.
  TemporalFrame().constantFrame = 5;
  uint64_t first[2];
  for (uint64_t& address : first) {
    Allocate();
    FillPreviousFrameConstants(context, setup);
    address = setup.vsAddress;
    EXPECT_EQ(setup.previousVsAddress, setup.vsAddress);  // nothing known yet
  }
  // The two draws share one key. If their addresses were equal, the loop below could not show that
  // they are matched in drawing order.
  ASSERT_NE(first[0], first[1]);

  TemporalFrame().constantFrame = 6;
  for (uint64_t address : first) {
    Allocate();
    FillPreviousFrameConstants(context, setup);
    EXPECT_EQ(setup.previousVsAddress, address);
  }
  // A third identical draw in frame 6 had no twin in frame 5.
  Allocate();
  FillPreviousFrameConstants(context, setup);
  EXPECT_EQ(setup.previousVsAddress, setup.vsAddress);

  // A skipped frame loses the history, and so does a history reset.
  TemporalFrame().constantFrame = 8;
  Allocate();
  FillPreviousFrameConstants(context, setup);
  EXPECT_EQ(setup.previousVsAddress, setup.vsAddress);
  TemporalFrame().constantFrame = 9;
  // Frame 8 did record this draw, so only the reset can explain why frame 9 finds no previous
  // block.
  TemporalFrame().historyReset = 1;
  Allocate();
  FillPreviousFrameConstants(context, setup);
  EXPECT_EQ(setup.previousVsAddress, setup.vsAddress);
  EXPECT_EQ(VertexBlock(setup).vjitter[3], 0.0f);  // no reactive value across a reset
}

TEST_F(DrawConstantsTest, AFirstSeenMotionDrawBindsItsOwnBlockWithAReactiveValue) {
  setup.motion = true;
  context.vertexHash = 0xABCDEF;
  TemporalFrame().jitterPair[0] = 0.001f;
  TemporalFrame().jitterPair[1] = -0.002f;
  struct Case {
    const char* what;
    uint32_t frame;  // 1: a new entry's zeros would pass the frame test
    uint32_t blendControl;
    float z, w;
  } cases[] = {
      {"first temporal frame, opaque", 1, 0x00000001, 0.0f, 0.9f},
      {"later frame, source alpha", 40, 0x00000006, 0.9f, 0.0f},
      {"later frame, inverse source alpha", 41, 0x00010007, 0.9f, 0.0f},
  };
  uint64_t base = 0x100;
  for (const Case& c : cases) {
    // A draw without history gets 0.9 in one of two components: w when opaque, z when the source
    // blend factor in the low bits is source alpha or its inverse.
    SCOPED_TRACE(c.what);
    TemporalFrame().constantFrame = c.frame;
    Set(0x2201, c.blendControl);
    setup.indexBase = static_cast<uint32_t>(++base);  // a key never seen before
    Allocate();
    FillPreviousFrameConstants(context, setup);
    EXPECT_EQ(setup.previousVsAddress, setup.vsAddress);
    const VSConstants& vs = VertexBlock(setup);
    EXPECT_EQ(vs.vjitter[0], 0.001f);
    EXPECT_EQ(vs.vjitter[1], -0.002f);
    EXPECT_FLOAT_EQ(vs.vjitter[2], c.z);
    EXPECT_FLOAT_EQ(vs.vjitter[3], c.w);
  }

  // Seen last frame: no reactive value.
  TemporalFrame().constantFrame = 42;
  Set(0x2201, 0);
  // The index base is still that of the last case, so this draw has the same key and finds its
  // block from frame 41.
  Allocate();
  FillPreviousFrameConstants(context, setup);
  EXPECT_NE(setup.previousVsAddress, setup.vsAddress);
  EXPECT_EQ(VertexBlock(setup).vjitter[3], 0.0f);
}

// The first four vertex constants are treated as a 4x4 matrix, of which each draw sets two
// diagonal entries. Both counters add up over the frames here, so the expected values are running
// totals.
TEST_F(DrawConstantsTest, CameraCutsCountTurnsOfTheFirstFourConstants) {
  setup.motion = true;
  setup.indexBase = 0x7777;
  vertex.translated.constantCount = 4;
  auto draw = [&](uint32_t frame, float m0, float m5) {
    for (uint32_t i = 0; i < 16; ++i) SetFloat(0x4000 + i, 0.0f);
    SetFloat(0x4000, m0);
    SetFloat(0x4005, m5);
    TemporalFrame().constantFrame = frame;
    Allocate();
    FillPreviousFrameConstants(context, setup);
  };
  draw(10, 1.0f, 1.0f);
  EXPECT_EQ(TemporalFrame().cameraCutComparisons, 0u);  // nothing to compare with
  // Seen as vectors, (1, 1.1) and (1, 1) have a cosine of about 0.999, while the next draw's (-1,
  // 1) against (1, 1.1) gives about 0.05 and counts as a change.
  draw(11, 1.0f, 1.1f);  // nearly the same direction
  EXPECT_EQ(TemporalFrame().cameraCutComparisons, 1u);
  EXPECT_EQ(TemporalFrame().cameraCutChanges, 0u);
  draw(12, -1.0f, 1.0f);  // turned away
  EXPECT_EQ(TemporalFrame().cameraCutComparisons, 2u);
  EXPECT_EQ(TemporalFrame().cameraCutChanges, 1u);
  draw(13, 0.0f, 0.0f);  // a zero matrix compares with nothing
  EXPECT_EQ(TemporalFrame().cameraCutComparisons, 2u);

  // The 48 comparisons of a frame are all it samples.
  TemporalFrame().cameraCutComparisons = 48;
  draw(14, 1.0f, 1.0f);
  // This turn is at right angles to frame 14 and would count as a change if the limit had not been
  // reached.
  draw(15, -1.0f, 1.0f);
  EXPECT_EQ(TemporalFrame().cameraCutChanges, 1u);
}

// ---- the root views ----

TEST_F(DrawConstantsTest, RootViewsNameBothBlocksAndThePreviousOneOfAMotionDraw) {
  CallLog log;
  MockCommandList list(log, "L");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  RecordingState state;
  state.recorder = &recorder;
  context.recordingState = &state;

  setup.vsAddress = 0x10000;
  setup.psAddress = 0x20000;
  RecordConstantViews(context, setup);
  setup.motion = true;
  setup.previousVsAddress = 0x30000;
  RecordConstantViews(context, setup);
  // The slot of the previous-frame view depends on whether lean fetch is enabled in this run, so
  // the expected text is built from it.
  const unsigned previousIndex = LeanFetchEnabled() ? 5 : 4;
  const std::vector<std::string> expected = {
      "L SetGraphicsRootConstantBufferView 0 10000",
      "L SetGraphicsRootConstantBufferView 1 20000",
      "L SetGraphicsRootConstantBufferView 0 10000",
      "L SetGraphicsRootConstantBufferView 1 20000",
      "L SetGraphicsRootConstantBufferView " + std::to_string(previousIndex) + " 30000",
  };
  EXPECT_EQ(log.Lines(), expected);
  // state is a local of this test, so the context must not keep pointing at it.
  context.recordingState = nullptr;
}

}  // namespace
}  // namespace quab2gpu

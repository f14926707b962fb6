// The draw and frame-end fronts: draws and frame ends reach the renderer unchanged, and in
// texture-view mode (MOVRA_TEXVIEW, read at load, so those cases run in child processes) the
// census of bound textures and its hand-over at every frame end. Also the register side of the
// texture fetch constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/draw_front.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "common/switches.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"
#include "command_processor/texture_census.h"
#include "command_processor/texture_fetch_registers.h"

namespace quab2gpu {
namespace {

using movratest::Text;
using movratest::Message;
using movratest::MessagesWithPrefix;

using movratest::Lines;
using movratest::RunChild;
using Texts = std::vector<std::string>;

// Lines of a child's standard output that start with `prefix`, without it.
Texts Tagged(const std::string& out, const std::string& prefix) {
  // A line equal to the prefix yields an empty string, so a result of one empty string means the
  // line was printed with nothing after it, and an empty result means it was not printed.
  Texts found;
  for (const std::string& line : Lines(out))
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// Children that start threads end without running exit handlers.
int EndChild(int code = 0) {
  // _Exit does not flush stdio buffers, so without this flush the lines the parent test looks for
  // could be lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

// The six dwords of one fetch constant in host order. Code that fills a register view directly has
// to swap them to guest order itself.
struct Words {
  uint32_t w[6];
};

// A texture fetch constant: type 2, base and format, 2D size fields, sampling word 3, dimension.
Words Texture(uint32_t base, uint32_t format, uint32_t width, uint32_t height,
              uint32_t dimension = kTexture2D, uint32_t word3 = 0) {
  // Sizes are stored minus one, the height from bit 13 up: 256 × 256 gives 255 | 255 << 13 =
  // 0x1FE0FF. The base shares its word with the format, so its low bits must be zero.
  return Words{{kFetchConstantTexture, base | format, (width - 1) | ((height - 1) << 13), word3, 0,
                dimension << 9}};
}

Words OneDimensional(uint32_t base, uint32_t format, uint32_t width) {
  // The width minus one stands alone in the size word, with no height at bit 13: 300 gives 299.
  return Words{{kFetchConstantTexture, base | format, width - 1, 0, 0, kTexture1D << 9}};
}

Words WithType(Words words, uint32_t type) {
  // The type is the low two bits of word 0. They are cleared first, since OR alone could not turn
  // the texture type into type 0.
  words.w[0] = (words.w[0] & ~0x3u) | type;
  return words;
}

Words WithLowAddressBits(Words words, uint32_t bits) {
  words.w[1] |= bits & 0xFC0;  // bits 6 to 11: beside the format, below the base
  return words;
}

// Slots lie six registers apart, so slot 5 covers registers 30 to 35 from the base.
void Bind(uint32_t slot, const Words& words) {
  for (uint32_t i = 0; i < 6; ++i)
    StoreRegister(reg::kTextureFetchBase + 6 * slot + i, words.w[i]);
}

// An all-zero constant has type 0, which the census does not take for a texture, so a cleared slot
// adds nothing to a frame's list.
void ClearSlots() {
  for (uint32_t i = 0; i < 6 * kTextureFetchSlots; ++i)
    StoreRegister(reg::kTextureFetchBase + i, 0);
}

// The test thread's context: it draws from the live file.
DrawContext& Cp() {
  // One context serves every call in the process, so whatever a case changes in it carries over to
  // the next.
  static DrawContext context;
  return context;
}

// A register view of the slot bindings only, for a thread of its own.
std::vector<uint32_t> ViewWith(std::initializer_list<std::pair<uint32_t, Words>> bindings) {
  // The view is in guest byte order, hence the swap of each word. A context given this view holds
  // just a pointer to its data, so the vector must outlive the context's use of it.
  std::vector<uint32_t> view(kRegisterCount, 0);
  for (const auto& [slot, words] : bindings)
    for (uint32_t i = 0; i < 6; ++i)
      view[reg::kTextureFetchBase + 6 * slot + i] = __builtin_bswap32(words.w[i]);
  return view;
}

// Gives the folded format first and the raw one in brackets: format 53 shows as f20(53). Sizes are
// turned back from their minus-one form.
std::string Describe(const BoundTexture& t) {
  return Text("%08X f%u(%u) %ux%u w3=%X", t.baseAddress(), FoldTextureFormat(t.format()),
              t.format(), t.widthMinusOne() + 1, t.heightMinusOne() + 1, t.words[3]);
}

// Elements are joined with "; " and an empty list gives an empty string. The census test joins its
// expected texts the same way, so the two must change together.
std::string Describe(const std::vector<BoundTexture>& list) {
  std::string text;
  for (const BoundTexture& t : list) text += (text.empty() ? "" : "; ") + Describe(t);
  return text;
}

// What the renderer received.
struct RendererRecord {
  std::atomic<uint32_t> draws{0};
  std::atomic<uint32_t> swaps{0};
  Texts calls;  // single-threaded cases only
};

// The record lives as long as the process. SetUp clears the calls but not the two counters, which
// are read in child processes, where they start at zero.
RendererRecord& Received() {
  static RendererRecord record;
  return record;
}

void RecordRenderer() {
  InstallRenderer(RendererEntries{
      .draw =
          [](DrawContext&, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
            Received().draws += 1;
            Received().calls.push_back(Text("draw %X %X %X", initiator, indexBase, indexSize));
          },
      .swapFrame =
          [](DrawContext&, uint64_t frame, uint32_t frontBuffer) {
            Received().swaps += 1;
            Received().calls.push_back(
                Text("swap %llu %X", static_cast<unsigned long long>(frame), frontBuffer));
          },
  });
}

// ---- without texture-view mode ----

class Fronts : public testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the recorder is installed. GoogleTest still runs TearDown after
    // it, so the default renderer is installed in either case.
    if (TextureViewMode()) GTEST_SKIP() << "run without MOVRA_TEXVIEW";
    Received().calls.clear();
    RecordRenderer();
    ClearSlots();
  }
  void TearDown() override {
    InstallRenderer(DefaultRenderer());
    ClearSlots();
  }
};

TEST_F(Fronts, WithoutTextureViewEveryDrawAndFrameEndReachesTheRendererUnchanged) {
  // A texture the census would record: without the mode it changes nothing.
  Bind(0, Texture(0x00100000, 18, 256, 256));
  struct Draw {
    uint32_t initiator, indexBase, indexSize;
  };
  // All zeros and all ones are the extremes of each argument, so a front that masked or altered
  // bits would show in the recorded text.
  const Draw draws[] = {
      {0, 0, 0}, {0x0003C008, 0x1A000000, 0x600}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
  for (const Draw& d : draws) DrawFront(Cp(), d.initiator, d.indexBase, d.indexSize);
  // Frame 600 is one at which texture-view mode logs its frame line, which gives the check for no
  // such line below its meaning.
  FrameEndFront(Cp(), 600, 0x1FFFF000);
  DrawFront(Cp(), 7, 8, 9);
  // This frame number needs more than 32 bits: cut to 32 it would be recorded as 1 instead of
  // 4294967297.
  FrameEndFront(Cp(), 0x100000001ull, 0);

  EXPECT_EQ(Received().calls,
            (Texts{"draw 0 0 0", "draw 3C008 1A000000 600", "draw FFFFFFFF FFFFFFFF FFFFFFFF",
                   "swap 600 1FFFF000", "draw 7 8 9", "swap 4294967297 0"}));
  EXPECT_TRUE(MessagesWithPrefix(RecentLogLines(2000), "gpu: frame ").empty())
      << "the frame line is the mode's";
}

// ---- the register side of texture fetch constants ----

TEST_F(Fronts, TextureFetchReadsItsSlotFromTheRegisterFileOfItsContext) {
  Bind(5, Texture(0x00500000, 6, 64, 32));
  Bind(31, Texture(0x01F00000, 18, 128, 16));
  // Slot 0 gets a texture unlike the others, so the read of slot 32 below can match it by wrapping
  // and not by chance.
  Bind(0, Texture(0x00000000, 7, 16, 16));
  const std::vector<uint32_t> view = ViewWith({{5, Texture(0x05500000, 20, 512, 256)}});

  TextureFetch fetch;
  ReadTextureFetch(Cp(), fetch, 5);
  EXPECT_EQ(Describe(fetch), "00500000 f6(6) 64x32 w3=0") << "the live file";
  ReadTextureFetch(Cp(), fetch, 31);
  EXPECT_EQ(Describe(fetch), "01F00000 f18(18) 128x16 w3=0") << "the last slot";
  ReadTextureFetch(Cp(), fetch, 32);
  EXPECT_EQ(Describe(fetch), "00000000 f7(7) 16x16 w3=0") << "slots wrap at 32";

  DrawContext own;
  // Slot 5 now has one texture in the live file and another in this copy, so the result tells
  // which of them was read.
  own.registerFile = view.data();
  ReadTextureFetch(own, fetch, 5);
  std::string other;
  // A fresh context on another thread still reads the live file, which shows that the choice of
  // register file belongs to the context and not to the process. The join also makes it valid to
  // read the string the thread wrote.
  std::thread([&] {
    DrawContext theirs;
    TextureFetch live;
    ReadTextureFetch(theirs, live, 5);
    other = Describe(live);
  }).join();
  EXPECT_EQ(Describe(fetch), "05500000 f20(20) 512x256 w3=0") << "the context's own copy";
  EXPECT_EQ(other, "00500000 f6(6) 64x32 w3=0") << "another thread's context keeps the live file";
}

TEST_F(Fronts, OneDimensionalTexturesFollowTheLiveSwitch) {
  Bind(2, OneDimensional(0x00200000, 6, 300));
  TextureFetch fetch;
  // The switch is looked at on each read, so flipping it between two reads of the same registers
  // changes the second result. Off, the texture is presented as two-dimensional with height 1.
  SetSwitch("MOVRA_NO_1D_TEXTURES", false);
  ReadTextureFetch(Cp(), fetch, 2);
  EXPECT_EQ(fetch.dimension(), kTexture2D);
  EXPECT_EQ(Describe(fetch), "00200000 f6(6) 300x1 w3=0");

  SetSwitch("MOVRA_NO_1D_TEXTURES", true);
  ReadTextureFetch(Cp(), fetch, 2);
  // The switch is process-wide, so it goes back off before the checks and later cases see the
  // usual setting.
  SetSwitch("MOVRA_NO_1D_TEXTURES", false);
  EXPECT_EQ(fetch.dimension(), kTexture1D);
  // With the switch on the size word comes through untouched: 300 − 1 = 299.
  EXPECT_EQ(fetch.words[2], 299u);
}

// A 256 × 256 DXT1 mip chain (tiled, levels from 0x00200000) sampled from level `minLevel` on.
Words Dxt1Chain(uint32_t minLevel, bool tiled = true) {
  // Word 4 holds the first sampled level from bit 2 and the last from bit 6, so level 2 of 8 is
  // 0x208. A 256 × 256 chain down to 1 × 1 has levels 0 to 8. The mip address shares word 5 with
  // the dimension.
  Words words = Texture(0x00100000, 18, 256, 256);
  words.w[0] |= tiled ? 1u << 31 : 0;
  words.w[4] = (minLevel << 2) | (8u << 6);
  words.w[5] |= 0x00200000;
  return words;
}

TEST_F(Fronts, AFirstSampledLevelOtherThanZeroIsBoundAsTheOnlyLevel) {
  SetSwitch("MOVRA_NO_MIP_MIN", false);
  // The log belongs to the whole process, so the lines already there are counted and skipped in
  // the comparison at the end.
  const size_t before = MessagesWithPrefix(RecentLogLines(2000), "mipmin: ").size();
  Bind(3, Dxt1Chain(2));
  Bind(4, Dxt1Chain(2, false));
  TextureFetch bound, linear;
  ReadTextureFetch(Cp(), bound, 3);
  ReadTextureFetch(Cp(), linear, 4);
  // The mip address is where level 1 starts. At 128 × 128 and half a byte a texel, level 1 takes
  // 0x2000 bytes, so level 2 starts at 0x00202000 and measures 256 >> 2 = 64 each way.
  EXPECT_EQ(Describe(bound), "00202000 f18(18) 64x64 w3=0");
  // The bound level stands alone: the level range and the mip address are all cleared, so nothing
  // later applies the first level a second time.
  EXPECT_EQ(bound.minLevel() + bound.maxLevel() + bound.mipAddress(), 0u);
  EXPECT_EQ(Describe(linear), "00100000 f18(18) 256x256 w3=0");
  EXPECT_EQ(linear.minLevel(), 2u) << "a linear chain is left as it is";

  SetSwitch("MOVRA_NO_MIP_MIN", true);
  TextureFetch kept;
  ReadTextureFetch(Cp(), kept, 3);
  SetSwitch("MOVRA_NO_MIP_MIN", false);
  EXPECT_EQ(Describe(kept), "00100000 f18(18) 256x256 w3=0");
  EXPECT_EQ(kept.minLevel(), 2u);

  // Three reads give two lines: the linear chain is logged as unchanged, while the read with the
  // switch on adds none.
  const Texts lines = MessagesWithPrefix(RecentLogLines(2000), "mipmin: ");
  EXPECT_EQ(Texts(lines.begin() + before, lines.end()),
            (Texts{"mipmin: slot 3 00100000 DXT1 256x256 min 2 max 8 mips 00200000 -> level bound",
                   "mipmin: slot 4 00100000 DXT1 256x256 min 2 max 8 mips 00200000 -> unchanged"}));
}

TEST_F(Fronts, DepthOnlyDrawsKeepTheFetchSlotsThatHoldTextures) {
  Bind(0, Texture(0x00100000, 6, 64, 64));
  Bind(2, WithType(Texture(0x00200000, 6, 64, 64), 3));
  EXPECT_EQ(TextureFetchMask(Cp(), 4, 0b101), 0b101u) << "colour passes keep the mask";
  // Bit n of the mask stands for slot n. With mode 5, slot 2 is dropped because its constant has
  // type 3, so 0b101 becomes 0b001.
  EXPECT_EQ(TextureFetchMask(Cp(), 5, 0b101), 0b001u);
  EXPECT_EQ(TextureFetchMask(Cp(), 5, 0b100), 0u);
  // Every bit is asked for, yet slot 0 alone remains: SetUp cleared the other slots to type 0, and
  // slot 2 has type 3.
  EXPECT_EQ(TextureFetchMask(Cp(), 5, 0xFFFFFFFF), 0b001u);
  SetSwitch("MOVRA_DEPTH_ALPHATEST_EMPTY", true);
  // With this switch on, mode 5 returns the mask as given, including the slot that holds no
  // texture.
  EXPECT_EQ(TextureFetchMask(Cp(), 5, 0b101), 0b101u);
  SetSwitch("MOVRA_DEPTH_ALPHATEST_EMPTY", false);
}

// A 64 × 64 linear 8888 texture at guest physical `base` whose texel (x, y) is (x, y, 7, 255).
void StoreTexture(uint32_t base) {
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // Rows are packed without padding: 64 texels of 4 bytes make 256 bytes a row.
      const uint32_t at = base + (y * 64 + x) * 4;
      if (at >= 0x20000000) return;  // the texture runs past the top of physical memory
      // The big-endian store puts the top byte first in memory, so x comes at the lowest address
      // and the decoded bytes read x, y, 7, 255.
      StoreGuestBig(PhysicalOffset(at), (x << 24) | (y << 16) | (7u << 8) | 255);
    }
}

TEST_F(Fronts, TexturesDecodeFromGuestPhysicalMemoryUpToItsTop) {
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  for (const uint32_t base : {0x00300000u, 0x1FFFF000u}) {
    SCOPED_TRACE(Text("%08X", base));
    StoreTexture(base);
    // The texels were stored at the plain physical address, while the constant names it with the
    // top bit set. The decode finds them only if it drops that bit.
    Bind(6, Texture(base | 0x80000000u, 6, 64, 64, kTexture2D, 0xD10));
    TextureFetch fetch;
    ReadTextureFetch(Cp(), fetch, 6);
    std::vector<uint8_t> texels;
    ASSERT_TRUE(DecodeTexture(fetch, texels)) << "the guest address's top bits are not physical";
    ASSERT_EQ(texels.size(), 64u * 64 * 4);
    // Only the first 16 rows of the texture at the last page lie below the top.
    const uint32_t rows = base == 0x1FFFF000u ? 16 : 64;
    // From 0x1FFFF000 to the top at 0x20000000 there are 4096 bytes, or 16 rows of 256. Texels
    // past the top must come out as zeros, with the decode still succeeding at full size.
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) {
        const uint8_t* t = &texels[(y * 64 + x) * 4];
        const std::string expected = y < rows ? Text("%u %u 7 255", x, y) : "0 0 0 0";
        ASSERT_EQ(Text("%u %u %u %u", t[0], t[1], t[2], t[3]), expected) << x << ", " << y;
      }
  }
  Bind(7, Texture(0x00300000, 6, 16, 16, kTexture3D, 0xD10));
  TextureFetch volume;
  ReadTextureFetch(Cp(), volume, 7);
  std::vector<uint8_t> slices;
  // For a volume just the success of the decode is checked, not the texels.
  EXPECT_TRUE(DecodeVolumeTexture(volume, slices));
}

// ---- texture-view mode: the census ----

struct Binding {
  uint32_t slot;
  Words words;
};

struct CensusCase {
  const char* what;
  std::vector<std::vector<Binding>> draws;  // the slots each draw binds
  Texts expected;                           // the frame's list, in census order
};

// The child and the parent test each build this table. The child prints a case's index with its
// list and the parent looks up the expected texts by that index, so the table must be the same in
// both processes.
const std::vector<CensusCase>& CensusCases() {
  static const std::vector<CensusCase> cases = {
      {"nothing bound", {{}}, {}},
      {"a 16 × 16 texture", {{{0, Texture(0x00100000, 18, 16, 16)}}},
       {"00100000 f18(18) 16x16 w3=0"}},
      {"15 × 512 and 512 × 15 are too small",
       {{{0, Texture(0x00100000, 6, 15, 512)}, {1, Texture(0x00200000, 6, 512, 15)}}},
       {}},
      {"cube and three-dimensional textures",
       {{{0, Texture(0x00100000, 6, 64, 64, kTextureCube)},
         {1, Texture(0x00200000, 6, 64, 64, kTexture3D)}}},
       {}},
      {"a one-dimensional texture is a single row", {{{0, OneDimensional(0x00100000, 6, 512)}}},
       {}},
      {"formats the decoder refuses (24_8, 2_10_10_10, and 54, read as 2_10_10_10)",
       {{{0, Texture(0x00100000, 22, 64, 64)},
         {1, Texture(0x00200000, 7, 64, 64)},
         {2, Texture(0x00300000, 54, 64, 64)}}},
       {}},
      {"constants that are not textures",
       {{{0, WithType(Texture(0x00100000, 6, 64, 64), 3)},
         {1, WithType(Texture(0x00200000, 6, 64, 64), 0)}}},
       {}},
      {"format 53 is recorded as format 20", {{{4, Texture(0x00400000, 53, 32, 32)}}},
       {"00400000 f20(53) 32x32 w3=0"}},
      {"the same texture in two slots is one element, the first slot's",
       {{{7, Texture(0x00700000, 6, 64, 64, kTexture2D, 0x77)},
         {3, Texture(0x00700000, 6, 64, 64, kTexture2D, 0x33)}}},
       {"00700000 f6(6) 64x64 w3=33"}},
      {"the same texture in two draws is one element, the first draw's",
       {{{0, Texture(0x00800000, 18, 64, 64, kTexture2D, 1)}},
        {{5, Texture(0x00800000, 18, 64, 64, kTexture2D, 2)}}},
       {"00800000 f18(18) 64x64 w3=1"}},
      {"the same base with another size is another element",
       {{{0, Texture(0x00900000, 6, 256, 256)}, {1, Texture(0x00900000, 6, 128, 128)}}},
       {"00900000 f6(6) 128x128 w3=0", "00900000 f6(6) 256x256 w3=0"}},
      {"ordered by base, format, width, then height",
       {{{0, Texture(0x00003000, 6, 64, 64)},
         {1, Texture(0x00001000, 18, 64, 64)},
         {2, Texture(0x00001000, 6, 64, 128)},
         {3, Texture(0x00001000, 6, 64, 64)},
         {4, Texture(0x00001000, 6, 32, 256)}}},
       {"00001000 f6(6) 32x256 w3=0", "00001000 f6(6) 64x64 w3=0", "00001000 f6(6) 64x128 w3=0",
        "00001000 f18(18) 64x64 w3=0", "00003000 f6(6) 64x64 w3=0"}},
      {"a format and its \"as 16_16_16_16\" form are one texture",
       {{{0, Texture(0x00A00000, 50, 64, 64)}, {1, Texture(0x00A00000, 6, 64, 64)}}},
       {"00A00000 f6(50) 64x64 w3=0"}},
      {"the address word's low bits are not part of the base",
       {{{0, WithLowAddressBits(Texture(0x00B00000, 6, 64, 64, kTexture2D, 1), 0xFC0)},
         {1, Texture(0x00B00000, 6, 64, 64, kTexture2D, 2)}}},
       {"00B00000 f6(6) 64x64 w3=1"}},
      {"the last slot is read too", {{{31, Texture(0x00C00000, 19, 16, 16)}}},
       {"00C00000 f19(19) 16x16 w3=0"}},
      {"the census starts empty at every frame", {{}}, {}},
  };
  return cases;
}

MOVRA_CHILD(census_cases) {
  if (!TextureViewMode()) return 3;
  SuppressTextureViewer();  // the child takes the lists itself
  RecordRenderer();
  uint64_t frame = 1;
  for (size_t i = 0; i < CensusCases().size(); ++i) {
    for (const std::vector<Binding>& draw : CensusCases()[i].draws) {
      // Slots keep their contents between draws, so without this a texture from an earlier draw or
      // case would be recorded again.
      ClearSlots();
      for (const Binding& b : draw) Bind(b.slot, b.words);
      DrawFront(Cp(), 0x0003C008, 0x1A000000, 0x600);
    }
    // The frame end hands the list over and starts the next census empty. It has to come before
    // TakeFrameTextures, which otherwise waits for a hand-over.
    FrameEndFront(Cp(), frame++, 0x1FFFF000);
    std::printf("case %zu:%s\n", i, Describe(TakeFrameTextures()).c_str());
  }
  std::printf("renderer %u draws %u swaps\n", Received().draws.load(), Received().swaps.load());
  return EndChild();
}

MOVRA_CHILD(view_mode) {
  std::printf("mode %d\n", TextureViewMode() ? 1 : 0);
  return 0;
}

TEST(TextureView, AnyValueButTheEmptyOneTurnsTheModeOn) {
  struct Case {
    std::optional<std::string> value;
    const char* mode;
  };
  // "0" and "off" are the telling cases: the mode goes by whether the value has any text, not by
  // what the text says. An empty value acts like an unset one.
  const Case cases[] = {{std::nullopt, "0"}, {"", "0"}, {"0", "1"}, {"1", "1"}, {"off", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    movratest::ChildResult child = RunChild("view_mode", {}, {{"MOVRA_TEXVIEW", c.value}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Tagged(child.out, "mode "), (Texts{c.mode}));
  }
}

TEST(TextureView, CensusRecordsEachFramesDistinctTwoDimensionalTextures) {
  movratest::ChildResult child = RunChild("census_cases", {}, {{"MOVRA_TEXVIEW", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::map<size_t, std::string> lists;
  for (const std::string& line : Tagged(child.out, "case ")) {
    // The first colon ends the index: "0:" gives case 0 with an empty list, which is what a case
    // without recorded textures expects.
    size_t colon = line.find(':');
    lists[std::stoul(line.substr(0, colon))] = line.substr(colon + 1);
  }
  for (size_t i = 0; i < CensusCases().size(); ++i) {
    const CensusCase& c = CensusCases()[i];
    std::string expected;
    for (const std::string& e : c.expected) expected += (expected.empty() ? "" : "; ") + e;
    // Checked before the lookup, because operator[] would insert an empty string and a case the
    // child did not print would pass as an empty list.
    ASSERT_TRUE(lists.count(i)) << c.what;
    EXPECT_EQ(lists[i], expected) << c.what;
  }
  EXPECT_EQ(Tagged(child.out, "renderer "), (Texts{"0 draws 0 swaps"}))
      << "in texture-view mode nothing is drawn or presented";
}

// ---- texture-view mode: the hand-over and the frame line ----

MOVRA_CHILD(hand_over) {
  if (!TextureViewMode()) return 3;
  SuppressTextureViewer();  // the child takes the lists itself
  RecordRenderer();
  ClearSlots();
  Bind(0, Texture(0x00100000, 18, 64, 64));
  DrawFront(Cp(), 1, 2, 3);
  FrameEndFront(Cp(), 1, 0);
  ClearSlots();
  Bind(0, Texture(0x00200000, 18, 64, 64));
  DrawFront(Cp(), 1, 2, 3);
  // The list of frame 1 has not been taken when frame 2 ends. The expected output names the second
  // texture alone, so a hand-over replaces the waiting list and does not add to it.
  FrameEndFront(Cp(), 2, 0);
  std::printf("untaken list replaced:%s\n", Describe(TakeFrameTextures()).c_str());

  // A frame without draws hands over an empty list too, so the take below returns at once and does
  // not repeat frame 2's texture.
  FrameEndFront(Cp(), 3, 0);
  std::printf("a frame without textures:%s\n", Describe(TakeFrameTextures()).c_str());

  std::string waited = "(none)";
  std::atomic<bool> taken{false};
  std::thread viewer([&] {
    waited = Describe(TakeFrameTextures());
    taken = true;
  });
  // The next frame end comes once the taker waits, so a hand-over flag left set would show as
  // an early return.
  while (TextureTakersWaiting() == 0 && !taken) std::this_thread::yield();
  ClearSlots();
  Bind(3, Texture(0x00300000, 6, 32, 32));
  DrawFront(Cp(), 1, 2, 3);
  FrameEndFront(Cp(), 4, 0);
  // The join comes before the string is printed, since the viewer thread writes it without a lock.
  viewer.join();
  std::printf("the taker waits for the next frame end:%s\n", waited.c_str());

  // No list is taken in this loop, so frame ends must not wait for a taker. It runs past frames
  // 600 and 1200, the two that log a line.
  for (uint64_t frame = 5; frame <= 1201; ++frame) {
    ClearSlots();
    if (frame == 600) {
      Bind(0, Texture(0x00400000, 6, 32, 32));
      Bind(1, Texture(0x00500000, 6, 32, 32));
      // Three draws with the same two bindings tell the two counts apart: the line must say 3
      // draws but 2 textures.
      for (int i = 0; i < 3; ++i) DrawFront(Cp(), 1, 2, 3);
    }
    // This draw falls just after the logged frame. The line for frame 1200 still says 0 draws,
    // which shows that the count covers a single frame and not the 600 since the last line.
    if (frame == 601) DrawFront(Cp(), 1, 2, 3);
    FrameEndFront(Cp(), frame, 0);
  }
  std::printf("renderer %u draws %u swaps\n", Received().draws.load(), Received().swaps.load());
  return EndChild();
}

TEST(TextureView, FrameEndsHandTheListOverAndLogEvery600Frames) {
  movratest::ChildResult child = RunChild("hand_over", {}, {{"MOVRA_TEXVIEW", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Tagged(child.out, "untaken list replaced:"), (Texts{"00200000 f18(18) 64x64 w3=0"}));
  EXPECT_EQ(Tagged(child.out, "a frame without textures:"), (Texts{""}));
  EXPECT_EQ(Tagged(child.out, "the taker waits for the next frame end:"),
            (Texts{"00300000 f6(6) 32x32 w3=0"}));
  EXPECT_EQ(MessagesWithPrefix(Lines(child.err), "gpu: frame "),
            (Texts{"gpu: frame 600: 3 draws, 2 textures bound",
                   "gpu: frame 1200: 0 draws, 0 textures bound"}));
  EXPECT_EQ(Tagged(child.out, "renderer "), (Texts{"0 draws 0 swaps"}));
}

constexpr int kDrawingThreads = 8;
constexpr int kDrawsPerThread = 4000;

// The texture that drawing thread `thread` binds at its draw `n`: a new census element each time.
uint32_t OwnBase(int thread, int n) {
  // The thread sits in the top four bits and the draw from bit 12: thread 2, draw 5 gives
  // 0x30005000. The largest draw, 3999, gives 0xF9F000, well short of bit 28, so no two pairs
  // collide. Threads count from 1 here, which keeps the shared texture at 0x0F000000 apart as
  // well.
  return (static_cast<uint32_t>(thread + 1) << 28) | (static_cast<uint32_t>(n) << 12);
}

MOVRA_CHILD(concurrent_draws) {
  if (!TextureViewMode()) return 3;
  SuppressTextureViewer();  // the child takes the lists itself
  // The threads spin on this flag until all have been created, so that their draws overlap instead
  // of running one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDrawingThreads; ++i) {
    threads.emplace_back([i, &go] {
      // Each piece worker draws from its own register copy: a texture of its own that changes
      // with every draw, and one that all threads share.
      const uint32_t slot = static_cast<uint32_t>(i);
      std::vector<uint32_t> view =
          ViewWith({{slot, Texture(OwnBase(i, 0), 18, 64, 64)},
                    {31, Texture(0x0F000000, 6, 256, 256)}});
      DrawContext context;
      context.registerFile = view.data();
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kDrawsPerThread; ++n) {
        // Just the address word of the thread's own slot changes: the new base with format 18,
        // swapped to guest order as the view requires.
        view[reg::kTextureFetchBase + 6 * slot + 1] = __builtin_bswap32(OwnBase(i, n) | 18);
        DrawFront(context, 0, 0, 0);
      }
    });
  }
  go = true;
  // All draws must be over before the frame ends, or some would count towards a later frame. The
  // frame is numbered 600 so that its line with the counts is logged.
  for (std::thread& t : threads) t.join();
  FrameEndFront(Cp(), 600, 0);

  std::vector<uint32_t> expected;
  for (int i = 0; i < kDrawingThreads; ++i)
    for (int n = 0; n < kDrawsPerThread; ++n) expected.push_back(OwnBase(i, n));
  expected.push_back(0x0F000000);
  // The census lists textures by base first, and all bases here differ, so sorting the bases gives
  // its order. The shared texture, added last, moves to the front. The taken list is compared
  // unsorted, which checks its order too.
  std::sort(expected.begin(), expected.end());
  std::vector<uint32_t> taken;
  for (const BoundTexture& t : TakeFrameTextures()) taken.push_back(t.baseAddress());
  std::printf("textures %zu, as expected: %s\n", taken.size(), taken == expected ? "yes" : "no");
  return EndChild();
}

TEST(TextureView, ConcurrentDrawsAreAllCountedAndRecorded) {
  movratest::ChildResult child = RunChild("concurrent_draws", {}, {{"MOVRA_TEXVIEW", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // 8 × 4000 = 32000 draws, each with a texture of its own, plus the shared one recorded once:
  // 32001 textures. A lost update between threads would lower one of the counts.
  const int draws = kDrawingThreads * kDrawsPerThread;
  EXPECT_EQ(Tagged(child.out, "textures "), (Texts{Text("%d, as expected: yes", draws + 1)}));
  EXPECT_EQ(MessagesWithPrefix(Lines(child.err), "gpu: frame "),
            (Texts{Text("gpu: frame 600: %d draws, %d textures bound", draws, draws + 1)}));
}

}  // namespace
}  // namespace quab2gpu

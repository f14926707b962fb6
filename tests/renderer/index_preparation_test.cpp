// Index preparation over a physical view of the real size whose pages each case commits: the
// primitive conversions, endian modes and restart runs as a table; the list cache and its
// switches; guest reads at the view's end and over unreadable pages; the host index buffer's
// blocks, its reset when full, its view caches, its ring uploads and the frame end's block
// copies on Wine's device; and the draw records of EmitDraw against a logging command list.
#include "renderer/index_preparation.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "common/log.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/draw_vertex_data.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"
#include "support/child_process.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "uploads/guest_heap.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;
using movratest::CallLog;
using movratest::LinesSince;
using movratest::LiveSwitchOn;
using movratest::LogMark;
using movratest::Message;
using movratest::MockCommandList;
using movratest::P;

constexpr uint32_t kHostPage = 0x10000;
constexpr uint32_t kDataOffset = 0x100000;  // view offset of a case's index data

// Reserves the whole view's address range once per process without backing it with memory. Pages
// that no case has committed stay unreadable, which the tests of unreadable pages depend on.
uint8_t* View() {
  static uint8_t* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

// Rounds the range out to whole 64 KiB pages: offset 0x10FFFC with 12 bytes commits 0x100000 up to
// 0x120000. The end is worked out in 64 bits so that the sum cannot wrap. Committing a page again
// keeps its contents, so cases may overlap in a page. A failed assertion here leaves only this
// helper, not the test that called it.
void Commit(uint32_t offset, uint32_t bytes) {
  const uint32_t begin = offset & ~(kHostPage - 1);
  const uint64_t end = (uint64_t{offset} + bytes + kHostPage - 1) & ~uint64_t{kHostPage - 1};
  ASSERT_NE(VirtualAlloc(View() + begin, end - begin, MEM_COMMIT, PAGE_READWRITE), nullptr);
}

// Stores index values as the endian mode expects them: modes 1 and 2 byte-swapped (16-bit),
// halves swapped within (32-bit mode 1) or reversed (32-bit mode 2); modes 0 and 3 as they are.
void StoreIndices(uint32_t offset, const std::vector<uint32_t>& values, bool indices32,
                  uint32_t endian) {
  // Four bytes per index cover both widths, and the extra four make an empty list still commit its
  // page, since VirtualAlloc refuses a size of zero.
  Commit(offset, static_cast<uint32_t>(values.size() * 4 + 4));
  for (size_t i = 0; i < values.size(); ++i) {
    if (indices32) {
      uint32_t v = values[i];
      // Swaps the bytes inside each half: 0x01020304 is stored as 0x02010403.
      if (endian == 1) v = ((v >> 8) & 0x00FF00FFu) | ((v << 8) & 0xFF00FF00u);
      if (endian == 2) v = __builtin_bswap32(v);
      std::memcpy(View() + offset + 4 * i, &v, 4);
    } else {
      uint16_t v = static_cast<uint16_t>(values[i]);
      if (endian == 1 || endian == 2) v = __builtin_bswap16(v);
      std::memcpy(View() + offset + 2 * i, &v, 2);
    }
  }
}

// Packs the draw initiator: primitive in the low bits, index source from bit 6, the 32-bit index
// flag in bit 11 and the count in the top 16 bits. A count above 65535 would lose its high bits,
// so callers stay below that.
uint32_t Initiator(uint32_t primitive, uint32_t source, bool indices32, uint32_t n) {
  return primitive | source << 6 | (indices32 ? 1u << 11 : 0u) | n << 16;
}


// A drawing thread's context over a register file of its own, and a guest view.
class IndexThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base is moved back by kGuestPhysicalBase so that guest address kGuestPhysicalBase +
    // offset lands on View() + offset.
    InstallHost(Host{.guestBase = View() - kGuestPhysicalBase});
    context.registerFile = file_.data();
    // A new frame for each test keeps views cached during an earlier test from answering in this
    // one.
    AdvanceFrameCounter();
  }
  // Decommits without releasing: the next test finds no readable page left over, while the address
  // that View() keeps in its static stays reserved.
  void TearDown() override { VirtualFree(View(), kGuestPhysicalSize, MEM_DECOMMIT); }

  // Registers are kept byte-swapped in the file, so tests pass plain host values here. The index
  // counts 32-bit words and is not checked against the file's 0x8000 words.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }
  void Restart(bool on, uint32_t index) {
    // Bit 21 of register 0x2205 turns restarts on; register 0x2103 holds the index to compare
    // with. Both are written each time, so one case's restart cannot leak into the next.
    Set(0x2205, on ? 1u << 21 : 0u);
    Set(0x2103, index);
  }

  DrawContext context;

 private:
  // The context holds a raw pointer to these words, so the vector must not be resized during a
  // test. Each test has its own fixture object and so starts with all registers at zero.
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

// ---- Conversions ----------------------------------------------------------------------------

constexpr uint32_t R(uint32_t role, uint32_t position) {
  // Bit 31 marks a rectangle corner entry, bits 29 and 30 hold the role, and the rest is the
  // position of the rectangle's first index in the list. R(1, 6) is 0xA0000006.
  return 0x80000000u | role << 29 | position;
}
// The corner number takes the top three bits, which leaves 29 for the index: C(3, 5) is
// 0x60000005. An index wider than that would run into the corner, so cases pass it already masked.
constexpr uint32_t C(uint32_t corner, uint32_t index) { return corner << 29 | index; }

// One draw and the list it must produce. The count and the DMA size are separate because a draw
// may ask for more indices than its DMA size covers.
struct ConversionCase {
  const char* what;
  uint32_t primitive;
  uint32_t source;
  bool indices32;
  uint32_t endian;
  std::vector<uint32_t> indices;  // index values in guest memory
  uint32_t n;                     // the initiator's count
  uint32_t dmaWords;
  bool restart;
  uint32_t restartIndex;
  uint32_t offset;                // register 0x2102
  std::vector<uint32_t> expected;
};

// Each case writes its indices and registers, builds the list and compares every entry. Strips
// swap the first two vertices of every odd triangle, so 0 1 2 3 gives 0 1 2 and 2 1 3, and the
// parity starts afresh after a restart. Fans repeat their first vertex and take a new one after a
// restart. Too few vertices must give an empty list, not a null entry.
TEST_F(IndexThread, PrimitiveConversionsEndianModesAndRestartRuns) {
  const ConversionCase cases[] = {
      {"triangle list, 16-bit, mode 2, a partial triangle dropped", kPrimTriangleList, 0, false,
       2, {1, 2, 3, 4, 5, 6, 7}, 7, 7, false, 0, 0, {1, 2, 3, 4, 5, 6}},
      {"triangle list, 16-bit, mode 1", kPrimTriangleList, 0, false, 1, {0x1234, 2, 3}, 3, 3,
       false, 0, 0, {0x1234, 2, 3}},
      {"16-bit indices with mode 3 are taken as stored", kPrimTriangleList, 0, false, 3,
       {0x0102, 0x0304, 0x0506}, 3, 3, false, 0, 0, {0x0102, 0x0304, 0x0506}},
      {"32-bit, mode 1 swaps within halves", kPrimTriangleList, 0, true, 1,
       {0x01020304, 0x00100020, 7}, 3, 3, false, 0, 0, {0x01020304, 0x00100020, 7}},
      {"32-bit, mode 2 reverses", kPrimTriangleList, 0, true, 2, {0x01020304, 0x10000, 5}, 3, 3,
       false, 0, 0, {0x01020304, 0x10000, 5}},
      {"32-bit, mode 0 as stored, plus the index offset", kPrimTriangleList, 0, true, 0,
       {1, 2, 3}, 3, 3, false, 0, 100, {101, 102, 103}},
      {"fan of 5", kPrimTriangleFan, 0, false, 2, {10, 11, 12, 13, 14}, 5, 5, false, 0, 0,
       {10, 11, 12, 10, 12, 13, 10, 13, 14}},
      {"fan cut by a restart", kPrimTriangleFan, 0, false, 2, {1, 2, 3, 0xFFFF, 4, 5, 6, 7}, 8,
       8, true, 0xFFFF, 0, {1, 2, 3, 4, 5, 6, 4, 6, 7}},
      {"strip of 6 without restart", kPrimTriangleStrip, 0, false, 2, {0, 1, 2, 3, 4, 5}, 6, 6,
       false, 3, 0, {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}},
      {"strip of 6 with a restart at 3", kPrimTriangleStrip, 0, false, 2, {0, 1, 2, 3, 4, 5}, 6,
       6, true, 3, 0, {0, 1, 2}},
      {"strip runs restart their parity", kPrimTriangleStrip, 0, false, 2,
       {0, 1, 2, 3, 9, 4, 5, 6, 7}, 9, 9, true, 9, 0, {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7}},
      {"32-bit restarts compare the low 24 bits", kPrimTriangleStrip, 0, true, 2,
       {0, 1, 2, 0xFFFFFFFF, 3, 4, 5}, 7, 7, true, 0x00FFFFFF, 0, {0, 1, 2, 3, 4, 5}},
      {"restart is compared before the offset", kPrimTriangleStrip, 0, false, 2,
       {0, 1, 2, 3, 4, 5}, 6, 6, true, 3, 10, {10, 11, 12}},
      {"restart off keeps the restart index as a vertex", kPrimTriangleStrip, 0, false, 2,
       {0, 1, 0xFFFF}, 3, 3, false, 0xFFFF, 0, {0, 1, 0xFFFF}},
      {"rectangle list of 6", kPrimRectangleList, 0, false, 2, {1, 2, 3, 4, 5, 6}, 6, 6, false,
       0, 0, {1, 2, 3, R(1, 0), R(0, 0), R(2, 0), 4, 5, 6, R(1, 6), R(0, 6), R(2, 6)}},
      {"quad list of 10 makes two quads", kPrimQuadList, 0, false, 2,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 10, false, 0, 0,
       {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {"points, six corners each, the index in 29 bits", kPrimPointList, 0, true, 0,
       {5, 0xFFFFFFFF}, 2, 2, false, 0, 0,
       {C(0, 5), C(1, 5), C(2, 5), C(2, 5), C(1, 5), C(3, 5), C(0, 0x1FFFFFFF),
        C(1, 0x1FFFFFFF), C(2, 0x1FFFFFFF), C(2, 0x1FFFFFFF), C(1, 0x1FFFFFFF),
        C(3, 0x1FFFFFFF)}},
      {"positions past the DMA size take the index offset", kPrimTriangleList, 0, false, 2,
       {1, 2, 3, 4, 5, 6}, 9, 6, false, 0, 7, {8, 9, 10, 11, 12, 13, 7, 7, 7}},
      {"auto-generated indices count from the offset", kPrimQuadList, 2, false, 0, {}, 4, 0,
       false, 0, 20, {20, 21, 22, 20, 22, 23}},
      {"fan of 2", kPrimTriangleFan, 0, false, 2, {1, 2}, 2, 2, false, 0, 0, {}},
      {"strip of 1", kPrimTriangleStrip, 0, false, 2, {1}, 1, 1, false, 0, 0, {}},
      {"strip of 0", kPrimTriangleStrip, 2, false, 0, {}, 0, 0, false, 0, 0, {}},
      {"fan of 0 with restart on", kPrimTriangleFan, 0, false, 2, {}, 0, 0, true, 0, 0, {}},
      {"quad list of 3", kPrimQuadList, 0, false, 2, {1, 2, 3}, 3, 3, false, 0, 0, {}},
      {"rectangle list of 2", kPrimRectangleList, 2, false, 0, {}, 2, 0, false, 0, 0, {}},
      {"point list of 0", kPrimPointList, 2, false, 0, {}, 0, 0, false, 0, 0, {}},
  };
  // Every case gets an address of its own, so a list cached for one case is not what the next one
  // is compared with.
  uint32_t offset = kDataOffset;
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    StoreIndices(offset, c.indices, c.indices32, c.endian);
    Restart(c.restart, c.restartIndex);
    Set(0x2102, c.offset);
    const uint32_t initiator = Initiator(c.primitive, c.source, c.indices32, c.n);
    // The size word carries the DMA size in its low bits and the endian mode in its top two: 7
    // indices in mode 2 give 0x80000007.
    const uint32_t dmaSize = c.dmaWords | c.endian << 30;
    const IndexListEntry* entry = PrepareIndices(context, initiator, kGuestPhysicalBase + offset,
                                                 dmaSize);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->entries, c.expected);
    // A list just built has no copy in the upload ring yet, which -1 records.
    EXPECT_EQ(entry->ringFrame, -1);
    offset += 0x1000;
  }
}

// Lists long enough for the wide loops, with a tail after them, in every width and mode.
TEST_F(IndexThread, LongListsConvertAlikeInEveryWidthAndMode) {
  // Shared by both loops so that each of the eight combinations of width and mode reads its own
  // 0x1000 bytes.
  uint32_t offset = kDataOffset;
  for (bool indices32 : {false, true}) {
    for (uint32_t endian = 0; endian < 4; ++endian) {
      SCOPED_TRACE(testing::Message() << (indices32 ? "32-bit" : "16-bit") << ", mode " << endian);
      const uint32_t restart = indices32 ? 0x00ABCDEFu : 0xBEEFu;
      // 45 is a multiple of three, so the triangle list drops nothing, and it is odd, so a loop
      // over even-sized groups always leaves a tail.
      std::vector<uint32_t> values(45);
      for (uint32_t i = 0; i < values.size(); ++i)
        values[i] = indices32 ? 0x01020304u * (i + 1) : (0x0102u * (i + 1)) & 0xFFFF;
      // The restarts at 20 and 40 split the strip into runs of 20, 19 and 4 vertices. No other
      // value equals the restart index, so the runs are exactly these.
      values[20] = restart;
      // In 32-bit lists the second restart has its top byte set, and it must still cut because
      // only the low 24 bits are compared.
      values[40] = indices32 ? (restart | 0xFF000000u) : restart;
      StoreIndices(offset, values, indices32, endian);
      // A nonzero offset shows that the restart test looks at the stored value: if it were
      // compared after adding 3, neither restart would match.
      Set(0x2102, 3);
      Restart(true, restart);
      const uint32_t dmaSize = 45 | endian << 30;
      const uint32_t address = kGuestPhysicalBase + offset;
      const IndexListEntry* list =
          PrepareIndices(context, Initiator(kPrimTriangleList, 0, indices32, 45), address, dmaSize);
      ASSERT_NE(list, nullptr);
      std::vector<uint32_t> expected;
      // Triangle lists ignore restarts even when they are on, so the two restart values stay in as
      // ordinary vertices with the offset added.
      for (uint32_t v : values) expected.push_back(v + 3);
      EXPECT_EQ(list->entries, expected);
      const IndexListEntry* strip = PrepareIndices(
          context, Initiator(kPrimTriangleStrip, 0, indices32, 45), address, dmaSize);
      ASSERT_NE(strip, nullptr);
      std::vector<uint32_t> triangles;
      // The half-open runs between the restarts, which leave out positions 20 and 40. They give
      // 18, 17 and 2 triangles.
      for (auto [a, b] : {std::pair{0u, 20u}, {21u, 40u}, {41u, 45u}})
        for (uint32_t k = a; k + 2 < b; ++k) {
          // Parity is counted from the start of the run, not of the list: the run at 21 begins
          // with an even triangle although 21 is odd.
          const bool odd = (k - a) % 2 == 1;
          triangles.insert(triangles.end(), {expected[odd ? k + 1 : k], expected[odd ? k : k + 1],
                                             expected[k + 2]});
        }
      EXPECT_EQ(strip->entries, triangles);
      const IndexListEntry* points = PrepareIndices(
          context, Initiator(kPrimPointList, 0, indices32, 45), address, dmaSize);
      ASSERT_NE(points, nullptr);
      ASSERT_EQ(points->entries.size(), 45u * 6);
      // The sixth entry of a point is corner 3. Larger 32-bit values need the mask: 45 *
      // 0x01020304 is 0x2D5A87B4, which reaches past bit 28. Points ignore restarts too, hence 45
      // full groups.
      for (uint32_t i = 0; i < 45; ++i)
        EXPECT_EQ(points->entries[6 * i + 5], (expected[i] & 0x1FFFFFFFu) | 3u << 29) << i;
      offset += 0x1000;
    }
  }
}

// Index sources 1 and 3 and primitive type 2 have no conversion and give a null entry.
TEST_F(IndexThread, UnsupportedSourcesAndTypesFailAndTheFailureIsCached) {
  StoreIndices(kDataOffset, {1, 2, 3}, false, 2);
  const uint32_t address = kGuestPhysicalBase + kDataOffset;
  const uint32_t dmaSize = 3 | 2u << 30;
  EXPECT_EQ(PrepareIndices(context, Initiator(kPrimTriangleList, 1, false, 3), address, dmaSize),
            nullptr);
  EXPECT_EQ(PrepareIndices(context, Initiator(kPrimTriangleList, 3, false, 3), address, dmaSize),
            nullptr);
  EXPECT_EQ(PrepareIndices(context, Initiator(2, 0, false, 3), address, dmaSize), nullptr);
  // The same draw again must still give null, not an entry left behind by the first failure.
  EXPECT_EQ(PrepareIndices(context, Initiator(2, 0, false, 3), address, dmaSize), nullptr);
}

TEST_F(IndexThread, AListIsRebuiltOnlyWhenItsDataChanges) {
  StoreIndices(kDataOffset, {1, 2, 3, 4, 5, 6}, false, 2);
  const uint32_t address = kGuestPhysicalBase + kDataOffset;
  const uint32_t initiator = Initiator(kPrimTriangleList, 0, false, 6);
  IndexListEntry* first = PrepareIndices(context, initiator, address, 6 | 2u << 30);
  ASSERT_NE(first, nullptr);
  // Writing a mark into the cached entry shows below whether the entry was kept or built again,
  // since a build resets it to -1.
  first->ringFrame = 5;  // the draw path's copy of this frame
  IndexListEntry* again = PrepareIndices(context, initiator, address, 6 | 2u << 30);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->ringFrame, 5);

  StoreIndices(kDataOffset, {1, 2, 3, 4, 5, 9}, false, 2);
  IndexListEntry* rebuilt = PrepareIndices(context, initiator, address, 6 | 2u << 30);
  // The rebuild reuses the entry, so a pointer held from before now shows the new indices. Its
  // ring frame goes back to -1, because a ring copy made earlier holds the old ones.
  ASSERT_EQ(rebuilt, first);
  EXPECT_EQ(rebuilt->ringFrame, -1);
  EXPECT_EQ(rebuilt->entries, (std::vector<uint32_t>{1, 2, 3, 4, 5, 9}));

  // The index offset is part of the key: another list.
  Set(0x2102, 1);
  IndexListEntry* offsetList = PrepareIndices(context, initiator, address, 6 | 2u << 30);
  ASSERT_NE(offsetList, nullptr);
  EXPECT_EQ(offsetList->entries, (std::vector<uint32_t>{2, 3, 4, 5, 6, 10}));
}

TEST_F(IndexThread, SampledHashMissesAChangeBetweenSamples) {
  // 3000 16-bit indices are 6000 bytes, long enough for the sampled hash to leave gaps between the
  // words it reads.
  std::vector<uint32_t> indices(3000);
  for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
  StoreIndices(kDataOffset, indices, false, 2);
  const uint32_t address = kGuestPhysicalBase + kDataOffset;
  const uint32_t initiator = Initiator(kPrimTriangleList, 0, false, 3000);
  LiveSwitchOn sampled("MOVRA_INDEX_SAMPLED_HASH");
  const IndexListEntry* entry = PrepareIndices(context, initiator, address, 3000 | 2u << 30);
  ASSERT_NE(entry, nullptr);
  indices[1] = 77;  // byte 2: inside the first sampled word
  indices[3] = 77;  // byte 6: no sample reads it
  StoreIndices(kDataOffset, indices, false, 2);
  // Index 1 shares the first word with index 0, so this change is seen...
  EXPECT_EQ(PrepareIndices(context, initiator, address, 3000 | 2u << 30)->entries[1], 77u);
  indices[5] = 99;  // byte 10: between samples, so this one is not
  StoreIndices(kDataOffset, indices, false, 2);
  // The cached list still holds 5 at this position while guest memory says 99. That is what the
  // sampled hash gives up for reading less.
  EXPECT_EQ(PrepareIndices(context, initiator, address, 3000 | 2u << 30)->entries[5], 5u);
}

// With the switch on, positions past the DMA size keep what the previous build left in the scratch
// indices. Here the second draw reads 1 2 3 and finds 4 5 6 still there; with it off they would
// read as zero plus the offset.
TEST_F(IndexThread, StaleIndicesKeepTheScratchValuesPastTheDmaSize) {
  StoreIndices(kDataOffset, {1, 2, 3, 4, 5, 6}, false, 2);
  const uint32_t address = kGuestPhysicalBase + kDataOffset;
  // A build through the scratch indices (a triangle list read whole skips them).
  ASSERT_NE(PrepareIndices(context, Initiator(kPrimQuadList, 0, false, 6), address,
                           6 | 2u << 30),
            nullptr);
  LiveSwitchOn stale("MOVRA_STALE_INDICES");
  const IndexListEntry* entry =
      PrepareIndices(context, Initiator(kPrimTriangleList, 0, false, 6), address, 3 | 2u << 30);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entries, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

// Each patch becomes an 8 by 8 grid of cells with two triangles each, so two patches give 2 * 64 *
// 6 = 768 entries.
TEST_F(IndexThread, QuadPatchesTessellateAtTheDefaultFactorAndLogOnce) {
  // Only the first and last of the five logged registers are set, which shows that the line prints
  // the whole span in order.
  Set(0x2284, 0xAB);
  Set(0x2288, 0xCD);
  const size_t mark = LogMark();
  StoreIndices(kDataOffset, {0x1234, 1}, false, 2);
  const uint32_t address = kGuestPhysicalBase + kDataOffset;
  const IndexListEntry* entry =
      PrepareIndices(context, Initiator(kPrimQuadPatch, 0, false, 2), address, 2 | 2u << 30);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->entries.size(), 768u);
  // An entry carries bit 30 as its mark, the factor from bit 24, the patch index from bit 12 and
  // two 6-bit grid coordinates below. Only 12 bits of the index fit, so 0x1234 becomes 0x234.
  const uint32_t first = 0x40000000u | 8u << 24 | 0x234u << 12;
  // The first cell's corners in order: (0,0), (1,0), (1,1), then (0,0), (1,1), (0,1), with the
  // first coordinate in bits 6 to 11.
  EXPECT_EQ(std::vector<uint32_t>(entry->entries.begin(), entry->entries.begin() + 6),
            (std::vector<uint32_t>{first, first | 1u << 6, first | 1u << 6 | 1, first,
                                   first | 1u << 6 | 1, first | 1}));
  // The last entry belongs to the second patch, index 1, and is the corner (7,8) of its last cell
  // (7,7).
  EXPECT_EQ(entry->entries.back(), (0x40000000u | 8u << 24 | 1u << 12 | 7u << 6 | 8u));
  // Different data and another count force a second build, which must not log the line again.
  StoreIndices(kDataOffset, {5, 6, 7}, false, 2);
  ASSERT_NE(PrepareIndices(context, Initiator(kPrimQuadPatch, 0, false, 3), address,
                           3 | 2u << 30),
            nullptr);
  EXPECT_EQ(LinesSince(mark, "tess:"),
            std::vector<std::string>{"tess: quad patches, factor 8 (registers 2284-2288: "
                                     "000000AB 00000000 00000000 00000000 000000CD)"});
  LiveSwitchOn noTess("MOVRA_NO_TESS");
  // New data again, so the list built for 5 6 7 cannot answer this draw.
  StoreIndices(kDataOffset, {5, 6, 8}, false, 2);
  EXPECT_EQ(PrepareIndices(context, Initiator(kPrimQuadPatch, 0, false, 3), address,
                           3 | 2u << 30),
            nullptr);
}

// With MOVRA_TESS_FACTOR 62 (read once) and MOVRA_OLD_RECT_WINDING set: patches take factor 62,
// a list larger than any ring holds is not made (one line, and the failure is kept), and
// rectangles take the old roles.
MOVRA_CHILD(IndexChildSettings) {
  // The child runs without the fixture and installs no guest memory. Its draws all use index
  // source 2, whose indices are generated and read nothing.
  static std::vector<uint32_t> file(0x8000, 0);
  DrawContext context;
  context.registerFile = file.data();
  // One patch takes 4 bytes * 6 entries * 62 * 62 cells = 92256 bytes, and 2^31 divided by that is
  // 23277 rounded down.
  const uint32_t largest = (1u << 31) / (4 * 6 * 62 * 62);  // 23277 patches fit a 2 GiB ring
  // A single patch makes 6 * 62 * 62 = 23064 entries, the number the parent expects on the first
  // line.
  const IndexListEntry* made = PrepareIndices(context, Initiator(kPrimQuadPatch, 2, false, 1), 0, 0);
  std::printf("made %llu\n", made != nullptr ? static_cast<unsigned long long>(
                                                   made->entries.size())
                                             : 0ull);
  // One patch more than fits must be refused; 23278 still fits the initiator's 16-bit count.
  const IndexListEntry* refused =
      PrepareIndices(context, Initiator(kPrimQuadPatch, 2, false, largest + 1), 0, 0);
  std::printf("refused %d\n", refused == nullptr ? 1 : 0);
  // The same draw once more: the result stays null, and the parent checks that the refusal was
  // logged only once.
  const IndexListEntry* again =
      PrepareIndices(context, Initiator(kPrimQuadPatch, 2, false, largest + 1), 0, 0);
  std::printf("again %d\n", again == nullptr ? 1 : 0);
  const IndexListEntry* rect =
      PrepareIndices(context, Initiator(kPrimRectangleList, 2, false, 3), 0, 0);
  for (uint32_t v : rect->entries) std::printf("%08X\n", v);
  return 0;
}

TEST(IndexSettings, FactorSixtyTwoRefusesListsNoRingHoldsAndOldWindingSwapsRoles) {
  // A process of its own is needed because the factor is read once, so setting it in the test
  // process could come too late.
  const movratest::ChildResult child = movratest::RunChild(
      "IndexChildSettings", {},
      {{"MOVRA_TESS_FACTOR", "62"}, {"MOVRA_OLD_RECT_WINDING", ""}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // After the corners 0 1 2 come the roles 1, 2, 0 in bits 29 and 30, where the default winding
  // gives 1, 0, 2.
  EXPECT_EQ(movratest::Lines(child.out),
            (std::vector<std::string>{"made 23064", "refused 1", "again 1", "00000000",
                                      "00000001", "00000002", "A0000000", "C0000000",
                                      "80000000"}));
  const std::vector<std::string> tess =
      movratest::MessagesWithPrefix(movratest::Lines(child.err), "tess:");
  // 23278 patches * 23064 entries is 536883792, and at 4 bytes each that is 2147535168 bytes, just
  // over 2^31.
  EXPECT_EQ(tess, (std::vector<std::string>{
                      "tess: quad patches, factor 62 (registers 2284-2288: 00000000 00000000 "
                      "00000000 00000000 00000000)",
                      "tess: 23278 quad patches at factor 62 make 536883792 entries, more than "
                      "an upload ring holds; draw skipped"}));
}

TEST_F(IndexThread, GuestReadsStopAtTheViewEndAndAtUnreadablePages) {
  // Two of four indices lie before the end of the physical view.
  const uint32_t nearEnd = static_cast<uint32_t>(kGuestPhysicalSize) - 4;
  // Only the last four bytes of the view are needed; the draw below asks for eight, so half of it
  // lies past the end.
  Commit(nearEnd, 4);
  const uint16_t tail[2] = {__builtin_bswap16(5), __builtin_bswap16(6)};
  std::memcpy(View() + nearEnd, tail, 4);
  Set(0x2102, 1);
  const IndexListEntry* clamped = PrepareIndices(
      context, Initiator(kPrimQuadList, 0, false, 4), kGuestPhysicalBase + nearEnd, 4 | 2u << 30);
  ASSERT_NE(clamped, nullptr);
  // The two readable indices 5 and 6 become 6 and 7 with the offset 1. The two that were not read
  // count as 0 and become 1, and the quad 0 1 2 0 2 3 picks 6 7 1 6 1 1.
  EXPECT_EQ(clamped->entries, (std::vector<uint32_t>{6, 7, 1, 6, 1, 1}));

  // A page that cannot be read: what comes before it is read, a list wholly in it is not.
  const uint32_t edge = kDataOffset + kHostPage - 4;
  // Stores no index; the call is there to commit the page that ends at the edge.
  StoreIndices(edge - 0x100, {}, false, 2);
  const uint16_t before[2] = {__builtin_bswap16(8), __builtin_bswap16(9)};
  std::memcpy(View() + edge, before, 4);
  // Makes sure that the page after the edge cannot be read, whatever was committed before.
  VirtualFree(View() + kDataOffset + kHostPage, kHostPage, MEM_DECOMMIT);
  const IndexListEntry* prefix = PrepareIndices(
      context, Initiator(kPrimQuadList, 0, false, 4), kGuestPhysicalBase + edge, 4 | 2u << 30);
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(prefix->entries, (std::vector<uint32_t>{9, 10, 1, 9, 1, 1}));
  // With its first byte on the unreadable page there is no prefix to use, so the draw gets no list
  // instead of one made of zeros.
  EXPECT_EQ(PrepareIndices(context, Initiator(kPrimQuadList, 0, false, 4),
                           kGuestPhysicalBase + kDataOffset + kHostPage, 4 | 2u << 30),
            nullptr);

  // No guest memory at all.
  InstallHost(Host{});
  // The empty host stays installed at the end of the test; the next fixture's SetUp puts the view
  // back.
  EXPECT_EQ(PrepareIndices(context, Initiator(kPrimQuadList, 0, false, 4),
                           kGuestPhysicalBase + kDataOffset, 4 | 2u << 30),
            nullptr);
  // Auto-generated indices read nothing.
  EXPECT_NE(PrepareIndices(context, Initiator(kPrimQuadList, 2, false, 4), 0, 0), nullptr);
}

// ---- EmitDraw -------------------------------------------------------------------------------

int gHookCalls = 0;
ID3D12PipelineState* gHookPipeline = nullptr;
// Counts the calls and keeps the last pipeline, so the test can tell that each draw reached the
// hook with the recorder's current pipeline.
void CountingHook(ID3D12RootSignature*, ID3D12PipelineState* pipeline, const void*) {
  ++gHookCalls;
  gHookPipeline = pipeline;
}

// An immediate recorder over a logging list, as the thread's recording target.
struct LoggedTarget {
  // The context keeps a pointer to this object's state, so the target must outlive every draw
  // recorded through that context.
  explicit LoggedTarget(DrawContext& context) : list(log, "list") {
    CommandRecorder::Init(&recorder, &list, true);
    state.recorder = &recorder;
    context.recordingState = &state;
  }
  // Declared before the list because the list is constructed with it, and members are constructed
  // in the order of declaration.
  CallLog log;
  MockCommandList list;
  CommandRecorder recorder;
  RecordingState state;
};

TEST_F(IndexThread, EmitDrawRecordsIndexedInPlaceOrConvertedDrawsAfterTheHook) {
  LoggedTarget target(context);
  // A made-up address that is only stored and compared, never dereferenced.
  auto* pipeline = reinterpret_cast<ID3D12PipelineState*>(uintptr_t{0x1230});
  target.recorder.lastPipeline = pipeline;
  InstallDrawHook(CountingHook);
  IndexListEntry converted;
  // Only the number of entries reaches the draw call, so their values do not matter.
  converted.entries.assign(12, 0);
  // The three argument forms choose the call: a plain index count draws indexed, while in-place
  // and converted indices draw unindexed with their own counts of 99 and 12.
  EmitDraw(context, EmitDrawArgs{.indexCount = 36});
  EmitDraw(context, EmitDrawArgs{.indicesInPlace = true, .inPlaceCount = 99});
  EmitDraw(context, EmitDrawArgs{.converted = &converted});
  // The hook is global, so it is taken out before a later test can draw through it.
  InstallDrawHook(nullptr);
  EXPECT_EQ(gHookCalls, 3);
  EXPECT_EQ(gHookPipeline, pipeline);
  EXPECT_EQ(target.log.Lines(),
            (std::vector<std::string>{"list DrawIndexedInstanced 36 1 0 0 0",
                                      "list DrawInstanced 99 1 0 0",
                                      "list DrawInstanced 12 1 0 0"}));
}

// ---- The host index buffer ------------------------------------------------------------------

constexpr uint64_t kRingBytes = 1 << 20;

// Wine's device, a real upload ring in the current slot, and an empty index buffer.
class IndexBuffer : public IndexThread {
 protected:
  // The base fixture goes first, since it installs the guest view and starts a new frame. The ring
  // stays mapped for the whole test, so the tests can compare its bytes directly. The index buffer
  // is reset last, so that ranges and bump offset start at zero.
  void SetUp() override {
    IndexThread::SetUp();
    RendererState().device = GetDevice();
    FrameSlot& slot = CurrentFrameSlot();
    CreateBufferResource(slot.uploadRing, kRingBytes, D3D12_HEAP_TYPE_UPLOAD,
                         D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapped = nullptr;
    ASSERT_EQ(slot.uploadRing->Map(0, nullptr, &mapped), S_OK);
    slot.ringBase = static_cast<uint8_t*>(mapped);
    slot.ringSize = kRingBytes;
    slot.ringUsed.store(0);
    ResetIndexBufferForTest();
  }
  // The frame slot outlives the fixture, so its ring pointer and size are cleared along with the
  // resource; otherwise they would describe memory that has been released.
  void TearDown() override {
    ResetIndexBufferForTest();
    FrameSlot& slot = CurrentFrameSlot();
    slot.uploadRing.Reset();
    slot.ringBase = nullptr;
    slot.ringSize = 0;
    IndexThread::TearDown();
  }
  static uint64_t RingAddress(uint64_t offset) {
    return CurrentFrameSlot().uploadRing->GetGPUVirtualAddress() + offset;
  }
  // Valid only once a call has created the index buffer, as it reads the buffer's address from the
  // current stats.
  static uint64_t BlockAddress(uint64_t offset) {
    return IndexBufferStatsNow().buffer->GetGPUVirtualAddress() + offset;
  }
  static uint64_t RingUsed() { return CurrentFrameSlot().ringUsed.load(); }
  // Marks the ring as full without writing to it, which makes the next upload fail for want of
  // room.
  static void FillRing() { CurrentFrameSlot().ringUsed.store(kRingBytes); }
};

// The vertex-data step over a real index buffer: indices read in place that a host index
// buffer can serve are drawn indexed (vte y 9 and the index offset); a cut strip whose buffer
// cannot be made is skipped.
TEST_F(IndexBuffer, InPlaceListsAndCutStripsDrawFromAHostIndexBuffer) {
  StoreIndices(kDataOffset, {0, 1, 2, 3, 4, 5, 6}, false, 2);
  Set(0x2102, 40);  // index offset
  // The setup only points to this block, so it has to live at least as long as the setups in the
  // loop.
  alignas(16) static uint8_t vertexBlock[kVsConstantBytes];
  struct Case {
    const char* what;
    uint32_t primitive;
    bool stripCut;
    bool ringFull;
    bool drawn;
    uint32_t count;  // indices drawn from the host buffer
  } cases[] = {
      {"a list of 7 draws 6 indexed", kPrimTriangleList, false, false, true, 6},
      {"a cut strip of 7 draws all 7 indexed", kPrimTriangleStrip, true, false, true, 7},
      {"a cut strip without a buffer is skipped", kPrimTriangleStrip, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetIndexBufferForTest();
    AdvanceFrameCounter();  // no view cached from the case before
    // A full ring is how a case makes the index buffer unavailable: the data cannot be uploaded,
    // so no view is returned.
    CurrentFrameSlot().ringUsed.store(c.ringFull ? kRingBytes : 0);
    DrawSetup setup;
    setup.vs = vertexBlock;
    setup.primitive = c.primitive;
    setup.sourceSelect = kIndexSourceGuest;
    // An offset into the physical view, as GetIndexBuffer takes it, while PrepareIndices takes a
    // guest address with the physical base added.
    setup.indexBase = kDataOffset;
    setup.indexCount = 7;
    setup.bufferCount = 7;
    setup.endian = 2;
    setup.indicesInPlace = true;
    setup.stripCut = c.stripCut;
    // Seven indices of a triangle list hold two whole triangles, so 6 are drawn. The strip keeps
    // all 7, since restarts may cut it anywhere.
    EXPECT_EQ(SetUpIndexBuffer(context, setup), c.drawn);
    EXPECT_EQ(setup.indexBufferCount, c.count);
    const VSConstants& block = VertexBlock(setup);
    if (c.count != 0) {
      EXPECT_EQ(block.vte[1], 9u);
      EXPECT_EQ(block.vte[3], 40u);
      EXPECT_EQ(setup.indexView.SizeInBytes, 2 * c.count);
      EXPECT_EQ(setup.indexView.Format, DXGI_FORMAT_R16_UINT);
    } else {
      // Only the case with the full ring comes here, and the reason for the skip must be noted in
      // the setup.
      EXPECT_STREQ(setup.dataSkip, "strip cut");
    }
  }
}

TEST_F(IndexBuffer, EmptyAndOversizedRangesGetNoView) {
  D3D12_INDEX_BUFFER_VIEW view{};
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset, 0, false, 2, view));
  // 0x400001 32-bit indices are 16 MiB and 4 bytes, one index above the largest range that gets a
  // block.
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset, 0x400001, true, 2, view));
  EXPECT_EQ(IndexBufferStatsNow().ranges, 0u);
}

TEST_F(IndexBuffer, NewDataIsDrawnFromTheRingThenFromItsBlock) {
  StoreIndices(kDataOffset, {0x0102, 3, 4, 5}, false, 2);
  StoreIndices(kDataOffset + 0x1000, {0x01020304, 7, 8}, true, 1);
  D3D12_INDEX_BUFFER_VIEW first{};
  // The first view points into the upload ring, because the copy into the range's own block is
  // only recorded at the frame end.
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 4, false, 2, first));
  EXPECT_EQ(first.BufferLocation, RingAddress(0));
  EXPECT_EQ(first.SizeInBytes, 8u);
  EXPECT_EQ(first.Format, DXGI_FORMAT_R16_UINT);
  // The ring holds host-order values although guest memory has them swapped by mode 2.
  const uint16_t host16[4] = {0x0102, 3, 4, 5};
  EXPECT_EQ(std::memcmp(CurrentFrameSlot().ringBase, host16, 8), 0);
  D3D12_INDEX_BUFFER_VIEW wide{};
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset + 0x1000, 3, true, 1, wide));
  // The first upload used 8 bytes, yet the next starts at 16: ring space is handed out in aligned
  // steps.
  EXPECT_EQ(wide.BufferLocation, RingAddress(16));
  EXPECT_EQ(wide.Format, DXGI_FORMAT_R32_UINT);
  const uint32_t host32[3] = {0x01020304, 7, 8};
  EXPECT_EQ(std::memcmp(CurrentFrameSlot().ringBase + 16, host32, 12), 0);
  // Both ranges are far smaller than 256 bytes, and each takes a block of that size.
  EXPECT_EQ(IndexBufferStatsNow().bumpOffset, 512u);
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 2u);

  // The same range again this frame: the thread's cache answers without looking at the data.
  StoreIndices(kDataOffset, {9, 9, 9, 9}, false, 2);
  D3D12_INDEX_BUFFER_VIEW cached{};
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 4, false, 2, cached));
  EXPECT_EQ(cached.BufferLocation, first.BufferLocation);
  // No third copy is queued, so the changed bytes were not noticed within this frame.
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 2u);

  // The frame end copies both ranges into their blocks between two barriers.
  LoggedTarget target(context);
  RecordPendingIndexCopies(context);
  ID3D12Resource* buffer = IndexBufferStatsNow().buffer;
  ID3D12Resource* ring = CurrentFrameSlot().uploadRing.Get();
  const std::vector<std::string> lines = target.log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // State 2 is index buffer and 400 is copy destination. The buffer has to leave its read state
  // for the copies and be back in it before the next indexed draw.
  EXPECT_EQ(lines[0], movratest::Text("list ResourceBarrier 1 [T %llx ffffffff 2->400]", P(buffer)));
  // Block 0 is filled from ring offset 0 with 8 bytes, and the line after it fills block 256 from
  // offset 16 with 12. The sizes are those of the data, not of the blocks.
  EXPECT_EQ(lines[1], movratest::Text("list CopyBufferRegion %llx 0 %llx 0 8", P(buffer), P(ring)));
  EXPECT_EQ(lines[2],
            movratest::Text("list CopyBufferRegion %llx 256 %llx 16 12", P(buffer), P(ring)));
  EXPECT_EQ(lines[3], movratest::Text("list ResourceBarrier 1 [T %llx ffffffff 400->2]", P(buffer)));
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 0u);
  target.log.Clear();
  // With nothing queued, not even the barriers may be recorded.
  RecordPendingIndexCopies(context);
  EXPECT_TRUE(target.log.Lines().empty());

  // Next frame: unchanged data comes from the block, with no new upload.
  AdvanceFrameCounter();
  StoreIndices(kDataOffset + 0x2000, {1, 2, 3}, false, 0);  // leaves the ranges as they were
  D3D12_INDEX_BUFFER_VIEW later{};
  // Asks for the second range, because the first one's guest data was overwritten with nines above
  // and would be uploaded again.
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset + 0x1000, 3, true, 1, later));
  EXPECT_EQ(later.BufferLocation, BlockAddress(256));
  EXPECT_EQ(later.SizeInBytes, 12u);
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 0u);
}

TEST_F(IndexBuffer, ChangingDataIsUploadedAtEachFramesFirstDrawAndCheckedAtEveryDraw) {
  D3D12_INDEX_BUFFER_VIEW view{};
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    AdvanceFrameCounter();
    StoreIndices(kDataOffset, {frame, 1, 2}, false, 2);
    // Taken before the call, this is the offset that the new upload must start at.
    const uint64_t used = RingUsed();
    ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
    EXPECT_EQ(view.BufferLocation, RingAddress(used));
    // The frame-end copies are not recorded in this test, so the queue grows by one for each
    // upload.
    EXPECT_EQ(IndexBufferStatsNow().pendingCopies, frame + 1);
  }
  // The range has changed before: each draw hashes it, so a change within the frame is seen.
  StoreIndices(kDataOffset, {7, 1, 2}, false, 2);
  const uint64_t used = RingUsed();
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  EXPECT_EQ(view.BufferLocation, RingAddress(used));
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 4u);

  // Checked once a frame: the same frame's next change is not seen, the next frame's is.
  LiveSwitchOn once("MOVRA_INDEX_CHECK_ONCE");
  StoreIndices(kDataOffset, {8, 1, 2}, false, 2);
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  // The view still points at the upload of 7 1 2, although guest memory now starts with 8.
  EXPECT_EQ(view.BufferLocation, RingAddress(used));
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 4u);
  AdvanceFrameCounter();
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  // The new frame hashes the data again, finds the 8 and queues the fifth copy.
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 5u);
}

TEST_F(IndexBuffer, AFailedRingUploadIsTriedAgainInTheSameFrame) {
  StoreIndices(kDataOffset, {1, 2, 3}, false, 2);
  D3D12_INDEX_BUFFER_VIEW view{};
  // The range still gets its block while the ring is full; only the upload fails.
  FillRing();
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  // The second failure shows that the first left no view in the cache that would be returned
  // without its data.
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 0u);
  EXPECT_EQ(IndexBufferStatsNow().ranges, 1u);  // the block is kept for the range
  // Gives the ring room again from offset 64, which is then where the upload must land.
  CurrentFrameSlot().ringUsed.store(64);
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 3, false, 2, view));
  EXPECT_EQ(view.BufferLocation, RingAddress(64));
  EXPECT_EQ(IndexBufferStatsNow().pendingCopies, 1u);
  // The three attempts shared one block of 256 bytes; taking a new one on each try would have used
  // 768.
  EXPECT_EQ(IndexBufferStatsNow().bumpOffset, 256u);
}

TEST_F(IndexBuffer, BlocksArePowersOfTwoAndAFullBufferStartsAgainAtZero) {
  constexpr uint32_t kMaxCount = 0x800000;  // 16 MiB of 16-bit indices
  // The 64 extra bytes cover the ranges below that start a few indices later and still run for 16
  // MiB.
  Commit(kDataOffset, 2 * kMaxCount + 64);
  D3D12_INDEX_BUFFER_VIEW view{};
  struct Step {
    uint32_t count;
    // The bump offset after the step. 129 indices are 258 bytes, which round up to a 512-byte
    // block and take it from 512 to 1024; 1000 indices need 2048 more.
    uint64_t bump;
  } steps[] = {{1, 256}, {128, 512}, {129, 1024}, {1000, 3072}};
  uint32_t address = kDataOffset;
  for (const Step& s : steps) {
    ASSERT_TRUE(GetIndexBuffer(context, address, s.count, false, 2, view));
    EXPECT_EQ(IndexBufferStatsNow().bumpOffset, s.bump) << s.count;
    // Moving the start by one index makes a different range, which needs a block of its own
    // although the bytes overlap.
    address += 2;
  }
  // Eight more 16 MiB blocks do not fit after them: the ring is full, so only blocks move.
  ResetIndexBufferForTest();
  FillRing();
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_FALSE(GetIndexBuffer(context, kDataOffset + 2 * i, kMaxCount, false, 2, view));
  // Eight blocks of 16 MiB fill the buffer exactly: 8 * 0x1000000 = 0x8000000. Being full is not
  // yet a reason to reset.
  EXPECT_EQ(IndexBufferStatsNow().bumpOffset, 0x8000000u);
  EXPECT_FALSE(IndexBufferStatsNow().resetPending);
  // The ninth range finds no room. It only asks for a reset and leaves the eight ranges as they
  // are until the next call.
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset + 16, kMaxCount, false, 2, view));
  EXPECT_TRUE(IndexBufferStatsNow().resetPending);
  EXPECT_EQ(IndexBufferStatsNow().ranges, 8u);

  // The next call empties the range map and takes the first block again.
  CurrentFrameSlot().ringUsed.store(0);
  ASSERT_TRUE(GetIndexBuffer(context, kDataOffset, 4, false, 2, view));
  const IndexBufferStats stats = IndexBufferStatsNow();
  EXPECT_FALSE(stats.resetPending);
  EXPECT_EQ(stats.ranges, 1u);
  EXPECT_EQ(stats.bumpOffset, 256u);
  LoggedTarget target(context);
  RecordPendingIndexCopies(context);
  // Two barriers and a single copy: the eight large ranges never reached the ring, so they queued
  // none.
  ASSERT_EQ(target.log.Lines().size(), 3u);
  EXPECT_EQ(target.log.Lines()[1],
            movratest::Text("list CopyBufferRegion %llx 0 %llx 0 8", P(stats.buffer),
                            P(CurrentFrameSlot().uploadRing.Get())));
}

TEST_F(IndexBuffer, RangesWithUnreadablePagesGetNoViewAndOnesPastTheViewEndAreCut) {
  D3D12_INDEX_BUFFER_VIEW view{};
  // Storing at the last four bytes of a page also commits the page after it, so the next line has
  // to take that page away again.
  StoreIndices(kDataOffset + kHostPage - 4, {1, 2}, false, 2);
  VirtualFree(View() + kDataOffset + kHostPage, kHostPage, MEM_DECOMMIT);
  // Half of the range is readable, but it is refused whole, unlike PrepareIndices, which uses the
  // part before the bad page.
  EXPECT_FALSE(GetIndexBuffer(context, kDataOffset + kHostPage - 4, 4, false, 2, view));
  EXPECT_EQ(IndexBufferStatsNow().ranges, 0u);

  const uint32_t nearEnd = static_cast<uint32_t>(kGuestPhysicalSize) - 4;
  Commit(nearEnd, 4);
  ASSERT_TRUE(GetIndexBuffer(context, nearEnd, 6, false, 2, view));
  // Six indices were asked for, but only 4 bytes are left before the end, so the view covers two.
  EXPECT_EQ(view.SizeInBytes, 4u);
}

// Drawing threads that share ranges get views whose ring copies hold the ranges' indices, while
// the frame moves on under them.
TEST_F(IndexBuffer, ThreadsSharingRangesGetViewsOfTheirData) {
  constexpr uint32_t kRanges = 16;
  constexpr uint32_t kThreads = 4;
  for (uint32_t r = 0; r < kRanges; ++r)
    StoreIndices(kDataOffset + 0x100 * r, {r, r + 1, r + 2, r + 3}, false, 2);
  std::atomic<uint32_t> wrong{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread draws through its own context, so the threads meet only in the shared index
      // buffer and the ring.
      DrawContext own;
      for (uint32_t i = 0; i < 400; ++i) {
        // 7 has no common factor with 16, so every thread goes through all the ranges, each
        // starting at a different one.
        const uint32_t r = (i * 7 + t) % kRanges;
        D3D12_INDEX_BUFFER_VIEW view{};
        if (!GetIndexBuffer(own, kDataOffset + 0x100 * r, 4, false, 2, view)) {
          failed.fetch_add(1);
          continue;
        }
        const uint64_t ring = RingAddress(0);
        // Views into the index buffer's blocks are passed over: no copies are recorded here, so
        // the blocks hold no data to compare.
        if (view.BufferLocation < ring || view.BufferLocation >= ring + kRingBytes) continue;
        uint16_t got[4];
        std::memcpy(got, CurrentFrameSlot().ringBase + (view.BufferLocation - ring), 8);
        const uint16_t want[4] = {static_cast<uint16_t>(r), static_cast<uint16_t>(r + 1),
                                  static_cast<uint16_t>(r + 2), static_cast<uint16_t>(r + 3)};
        if (std::memcmp(got, want, 8) != 0) wrong.fetch_add(1);
      }
    });
  }
  // Moves the frame on up to 20 times while the workers draw, so that views go out of date between
  // and during their calls.
  std::thread frames([&] {
    for (int i = 0; i < 20 && !done.load(); ++i) {
      AdvanceFrameCounter();
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set after the workers have joined, so the frame thread need not finish its 20 steps once
  // nobody draws.
  done.store(true);
  frames.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(failed.load(), 0u);
  // Threads racing for a new range must agree on one entry and one block: 16 ranges of 256 bytes
  // end at 4096.
  EXPECT_EQ(IndexBufferStatsNow().ranges, kRanges);
  EXPECT_EQ(IndexBufferStatsNow().bumpOffset, kRanges * 256u);
}

// With MOVRA_DRAW_WORKERS set, a view made on one thread is found by a piece thread in the
// shared cache (without reading the data), while a thread outside a piece reads it itself.
MOVRA_CHILD(IndexSharedViews) {
  // The child has no fixture, so it reserves a view, installs the host and sets up the ring by
  // itself.
  static uint8_t* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(view + kDataOffset, kHostPage, MEM_COMMIT, PAGE_READWRITE);
  InstallHost(Host{.guestBase = view - kGuestPhysicalBase});
  RendererState().device = GetDevice();
  FrameSlot& slot = CurrentFrameSlot();
  CreateBufferResource(slot.uploadRing, kRingBytes, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ);
  void* mapped = nullptr;
  slot.uploadRing->Map(0, nullptr, &mapped);
  slot.ringBase = static_cast<uint8_t*>(mapped);
  slot.ringSize = kRingBytes;
  const uint16_t data[3] = {0x100, 0x200, 0x300};
  std::memcpy(view + kDataOffset, data, sizeof data);
  DrawContext main;
  D3D12_INDEX_BUFFER_VIEW first{};
  // Fills the shared cache on the main thread; the separate exit code tells a failure here from a
  // wrong result later.
  if (!GetIndexBuffer(main, kDataOffset, 3, false, 2, first)) return 2;
  // Gone from guest memory: only a thread that reads the data finds out.
  VirtualFree(view + kDataOffset, kHostPage, MEM_DECOMMIT);
  // Each thread is joined before the next starts, so the two printed lines have a fixed order.
  std::thread([&] {
    DrawContext piece;
    RecordingState state;
    // This flag is what lets the thread use a view another thread made; the other thread below has
    // no recording state at all.
    state.inPiece = true;
    piece.recordingState = &state;
    D3D12_INDEX_BUFFER_VIEW shared{};
    const bool got = GetIndexBuffer(piece, kDataOffset, 3, false, 2, shared);
    // The pending count stays at the main thread's one copy, which shows that the view was shared
    // and nothing was uploaded again.
    std::printf("piece %d same %d pending %llu\n", got, shared.BufferLocation == first.BufferLocation,
                static_cast<unsigned long long>(IndexBufferStatsNow().pendingCopies));
  }).join();
  std::thread([&] {
    DrawContext other;
    D3D12_INDEX_BUFFER_VIEW own{};
    // Outside a piece the data is read, and its page is gone, so the call fails and the view keeps
    // its zero address.
    const bool got = GetIndexBuffer(other, kDataOffset, 3, false, 2, own);
    std::printf("other %d same %d pending %llu\n", got, own.BufferLocation == first.BufferLocation,
                static_cast<unsigned long long>(IndexBufferStatsNow().pendingCopies));
  }).join();
  return 0;
}

TEST(IndexSharedViews, APieceThreadFindsAViewMadeOnAnotherThread) {
  const movratest::ChildResult child =
      movratest::RunChild("IndexSharedViews", {}, {{"MOVRA_DRAW_WORKERS", "2"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out),
            (std::vector<std::string>{"piece 1 same 1 pending 1", "other 0 same 0 pending 1"}));
}

}  // namespace

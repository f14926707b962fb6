/*
 * Checks the two column traces: one counts draws by shape and turns a finished frame into summary
 * lines, the other writes one line for a texture fetch that reads a resolved image or lands inside
 * one. The tests first fix the plain functions (summary text, address range, line limit), then
 * drive the trace objects frame by frame with a gate, a budget and an output string, and last go
 * through the logging entry points and read the result back from the log. The gate and search
 * counters are globals, so a test that relies on them sets them first.
 */
#include "edram/column_traces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

// The number after b is a sum of these bits: b5 is 1 + 4, and b11 is 1 + 2 + 8.
const char kLegend[] =
    "draws (b: 1 vertex window offset, 2 scissor offset disable, 4 full scissor, 8 moved in x, "
    "16 moved in y):";

// Guest and host rectangles are equal here, which gives the short text form with one rectangle and
// no arrow.
ColumnDrawShape FullScreen() {
  ColumnDrawShape shape;
  shape.depthControl = 0x0000000E;
  shape.host = {0, 0, 1280, 720};
  shape.guest = {0, 0, 1280, 720};
  shape.surfaceInfo = 0x00000500;
  return shape;
}

// The opposite of FullScreen: the host rectangle is twice the guest's, so both are written with an
// arrow between them. The window offset 0x7D80 is -640 as a 15-bit two's complement number (0x8000
// - 0x7D80 = 0x280 = 640), in step with offsetX.
ColumnDrawShape MovedColumn() {
  ColumnDrawShape shape;
  shape.depthControl = 0x0000000E;
  shape.host = {0, 0, 2560, 1440};
  shape.guest = {0, 0, 1280, 720};
  shape.offsetX = -640;
  shape.colourBase = 0x0A0;
  shape.flags = kColumnDrawVertexWindowOffset | kColumnDrawFullScissor;
  shape.windowOffset = 0x00007D80;
  shape.surfaceInfo = 0x00002500;
  return shape;
}

// The expected tail for three FullScreen draws and one MovedColumn draw. Two tests share it, so
// the shapes, their counts and this text have to change together.
const char kTwoShapes[] =
    " [surf 00000500 col 000 wo 00000000 b0 ox 0 dc 0000000E 0,0-1280,720]=3"
    " [surf 00002500 col 0A0 wo 00007D80 b5 ox -640 dc 0000000E 0,0-1280,720 -> 0,0-2560,1440]=1";

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(FormatColumnDrawSummary, WritesTheShapesInMapOrderWithTheLegend) {
  // The moved shape is inserted first but expected last, so the order of the text comes from the
  // map's key comparison and not from insertion.
  ColumnDrawCounts draws;
  draws[MovedColumn()] = 1;
  draws[FullScreen()] = 3;
  const std::vector<std::string> lines = FormatColumnDrawSummary(240, draws);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("column: frame 240 ") + kLegend + kTwoShapes);
}

TEST(FormatColumnDrawSummary, OrdersByDepthControlFirst) {
  ColumnDrawCounts draws;
  // Apart from depth control, this shape's surface, colour base and window offset are larger than
  // FullScreen's. It can come first only if depth control is compared before them.
  ColumnDrawShape low = MovedColumn();
  low.depthControl = 0;
  draws[FullScreen()] = 1;
  draws[low] = 1;
  const std::string line = FormatColumnDrawSummary(120, draws).at(0);
  EXPECT_LT(line.find("dc 00000000"), line.find("dc 0000000E"));
}

// With the widths used here a line closes after 24 shapes: shapes 0 to 23 take 10 x 71 + 14 x 72 =
// 1718 characters, and 24 to 47 take 24 x 72 = 1728. So 40 shapes need two lines, and 64 need
// three, with 16 on the last. The 65th shape is not written and only adds the ellipsis.
TEST(FormatColumnDrawSummary, CutsLongTextsAndStopsAfterSixtyFourShapes) {
  struct Case {
    uint32_t shapes;
    size_t lines;
    bool ellipsis;
  };
  // Each shape takes 71 to 74 characters: 24 of them pass 1700.
  for (const Case c : {Case{10, 1, false}, Case{40, 2, false}, Case{64, 3, false},
                       Case{65, 3, true}, Case{200, 3, true}}) {
    ColumnDrawCounts draws;
    for (uint32_t i = 0; i < c.shapes; ++i) {
      ColumnDrawShape shape = FullScreen();
      // Both left edges move together: each value of i makes a separate map key, while the equal
      // rectangles keep the short text form that the length figures depend on.
      shape.guest.left = static_cast<int32_t>(i);
      shape.host.left = static_cast<int32_t>(i);
      draws[shape] = 1;
    }
    const std::vector<std::string> lines = FormatColumnDrawSummary(120, draws);
    ASSERT_EQ(lines.size(), c.lines) << c.shapes << " shapes";
    size_t written = 0;
    // Lines before the last carry this short heading; the full legend stands only on the last
    // line, which is why that one is checked apart from the loop.
    const std::string cutPrefix = "column: frame 120 draws:";
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i].rfind(cutPrefix, 0), 0u) << lines[i];
      const std::string text = lines[i].substr(cutPrefix.size());
      EXPECT_GT(text.size(), 1700u);  // cut just after the shape that passed 1700
      // The last shape starts no later than 1700, so the line was not already over the limit when
      // that shape was added.
      EXPECT_LE(text.rfind(" ["), 1700u);
      written += Count(text, "]=");
    }
    const std::string last = lines.back();
    ASSERT_EQ(last.rfind(std::string("column: frame 120 ") + kLegend, 0), 0u) << last;
    written += Count(last, "]=");
    EXPECT_EQ(written, c.shapes < 64 ? c.shapes : 64u) << c.shapes << " shapes";
    // The size is tested first because size() - 4 would wrap on a shorter string and compare would
    // throw.
    EXPECT_EQ(last.size() >= 4 && last.compare(last.size() - 4, 4, " ...") == 0, c.ellipsis);
    // The first shape of the map leads the first line.
    EXPECT_NE(
        lines[0].find(" [surf 00000500 col 000 wo 00000000 b0 ox 0 dc 0000000E 0,0-1280,720]=1"),
        std::string::npos);
  }
}

// State of the gate below: how often a trace has asked it, and the answer it gives. Tests that
// pass CountedActive set both before they start.
int activeCalls = 0;
bool activeResult = true;
bool CountedActive() {
  ++activeCalls;
  return activeResult;
}

// A summary is produced by the first draw of a later frame, not by the last draw of the frame
// itself. The draws at 120 are three FullScreen, counting the one that ended frame 119, and one
// MovedColumn, which gives the =3 and =1 of kTwoShapes. The draw at 121 triggers the text but is
// not part of it.
TEST(ColumnDrawTrace, SummarisesEveryHundredTwentiethFrameWhenTheNextBegins) {
  activeCalls = 0;
  activeResult = true;
  ColumnDrawTrace trace;
  std::vector<std::string> lines;
  trace.Record(FullScreen(), 0, CountedActive, 600, lines);
  trace.Record(FullScreen(), 119, CountedActive, 600, lines);  // frame 0 is never summarised
  trace.Record(FullScreen(), 120, CountedActive, 600, lines);  // nor is 119
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(activeCalls, 0);  // the gate is asked only for a summary that is due
  trace.Record(FullScreen(), 120, CountedActive, 600, lines);
  trace.Record(MovedColumn(), 120, CountedActive, 600, lines);
  trace.Record(FullScreen(), 120, CountedActive, 600, lines);
  EXPECT_TRUE(lines.empty());
  trace.Record(FullScreen(), 121, CountedActive, 600, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("column: frame 120 ") + kLegend + kTwoShapes);
  EXPECT_EQ(activeCalls, 1);
  // Frame 121's draws are dropped at 240, not added to its summary.
  lines.clear();
  trace.Record(MovedColumn(), 240, CountedActive, 600, lines);
  trace.Record(MovedColumn(), 241, CountedActive, 600, lines);
  ASSERT_EQ(lines.size(), 1u);
  // A FullScreen shape left over from frame 121 would show up here as a second entry.
  EXPECT_EQ(Count(lines[0], "]="), 1u);
  EXPECT_NE(lines[0].find("]=1"), std::string::npos);
}

// With a budget of two lines, frame 120 is due but the gate is closed, so it costs nothing. Frames
// 240 and 360 then use up the two lines, and frame 480 is due but gets none.
TEST(ColumnDrawTrace, WaitsForTheGateAndKeepsToTheBudget) {
  activeCalls = 0;
  activeResult = false;
  ColumnDrawTrace trace;
  std::vector<std::string> lines;
  trace.Record(FullScreen(), 120, CountedActive, 2, lines);
  trace.Record(FullScreen(), 121, CountedActive, 2, lines);
  EXPECT_TRUE(lines.empty());  // not active yet: nothing, nothing of the budget spent
  activeResult = true;
  for (uint64_t frame : {240, 241, 360, 361, 480, 481}) {
    trace.Record(FullScreen(), frame, CountedActive, 2, lines);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("column: frame 240 ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("column: frame 360 ", 0), 0u);
  // Without a gate the trace is active.
  ColumnDrawTrace ungated;
  lines.clear();
  ungated.Record(FullScreen(), 600, nullptr, 1, lines);
  ungated.Record(FullScreen(), 601, nullptr, 1, lines);
  EXPECT_EQ(lines.size(), 1u);
}

// The range runs from the byte after the address to the last byte of width x rows x bytes a pixel.
// For the first image that is 1280 x 720 x 4 = 0x384000 bytes, so 0x1A384000 is the first address
// outside.
TEST(ColumnImageHolds, TakesAddressesStrictlyInsideImagesWithATexture) {
  ColumnImage image;
  image.address = 0x1A000000;
  image.width = 1280;
  image.rows = 720;
  image.bytesPerPixel = 4;
  image.hasResource = true;
  ColumnImage noTexture = image;
  noTexture.hasResource = false;
  ColumnImage noSize = image;
  noSize.bytesPerPixel = 0;  // counts one byte a pixel
  // 8192 x 8192 x 16 is 0x40000000 bytes, so the range ends at 0x5FFFF000, well beyond 0x1FFFFFFF.
  // The end must not be cut down to a 29-bit physical address.
  ColumnImage huge = image;
  huge.address = 0x1FFFF000;
  huge.width = 8192;
  huge.rows = 8192;
  huge.bytesPerPixel = 16;  // 1 GiB
  struct Case {
    const ColumnImage* image;
    uint32_t base;
    bool holds;
  };
  const std::vector<Case> cases = {
      {&image, 0x1A000000, false},  // at the base the fetch reads the image itself
      {&image, 0x1A000001, true},
      {&image, 0x1A000000 + 1280 * 720 * 4 - 1, true},
      {&image, 0x1A000000 + 1280 * 720 * 4, false},
      {&image, 0x19FFF000, false},
      {&noTexture, 0x1A001000, false},
      {&noSize, 0x1A000000 + 1280 * 720 - 1, true},
      {&noSize, 0x1A000000 + 1280 * 720, false},
      {&huge, 0x5FFFEFFF, true},
      {&huge, 0x5FFFF000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColumnImageHolds(*c.image, c.base), c.holds) << std::hex << c.base;
  }
}

// Builds the fetch constant words the trace decodes. The base shares word 1 with the format, so
// its low bits must be clear; the callers pass multiples of 4096. Sizes are stored less one:
// 640x360 gives 359 << 13 | 639.
TextureFetch Fetch(uint32_t base, uint32_t format, uint32_t width, uint32_t height,
                   bool volume = false) {
  TextureFetch fetch = {};
  fetch.words[0] = kFetchConstantTexture;
  fetch.words[1] = base | format;
  // A volume packs its width into 11 bits instead of 13. Its 64x32 is 31 << 11 | 63 = 0xF83F,
  // which would come out as 6208x8 if the 2D fields were used.
  fetch.words[2] = volume ? (height - 1) << 11 | (width - 1) : (height - 1) << 13 | (width - 1);
  fetch.words[5] = (volume ? kTexture3D : kTexture2D) << 9;
  fetch.packedX = -1;
  return fetch;
}

// The image most fetch tests refer to, covering 0x1A000000 up to but not including 0x1A384000.
ColumnImage Scene() {
  ColumnImage image;
  image.address = 0x1A000000;
  image.width = 1280;
  image.rows = 720;
  image.hostWidth = 2560;
  image.hostHeight = 1440;
  image.bytesPerPixel = 4;
  image.lastResolvedFrame = 41;
  image.hasResource = true;
  return image;
}

int searches = 0;
// Stands in for a search through the resolved images. It counts the call even when nothing is
// found, and writes to found only on a hit.
bool FindScene(uint32_t base, ColumnImage* found) {
  ++searches;
  const ColumnImage scene = Scene();
  if (!ColumnImageHolds(scene, base)) return false;
  *found = scene;
  return true;
}

TEST(ColumnFetchTrace, WritesEachFetchOnce) {
  struct Case {
    TextureFetch fetch;
    bool withImage;
    const char* line;  // null: no line
  };
  const ColumnImage scene = Scene();
  // The cases run in order against one trace, so each result depends on those before it.
  // 0xBA000000 is a repeat because its low 29 bits are 0x1A000000. A changed size makes a new
  // fetch even at the same address.
  const std::vector<Case> cases = {
      {Fetch(0x1A000000, 6, 1280, 720), true,
       "column: fetch 1A000000 1280x720 (format 6) reads the resolved image 1280x720 (host "
       "2560x1440, last resolved frame 41, now 42)"},
      {Fetch(0x1A000000, 6, 1280, 720), true, nullptr},  // the same fetch again
      {Fetch(0xBA000000, 6, 1280, 720), true, nullptr},  // the same physical address
      {Fetch(0x1A000000, 50, 640, 720), true,            // another size; 50 reads as 6
       "column: fetch 1A000000 640x720 (format 6) reads the resolved image 1280x720 (host "
       "2560x1440, last resolved frame 41, now 42)"},
      {Fetch(0x1A0A0000, 54, 640, 360), false,  // 54 reads as 7
       "column: fetch 1A0A0000 640x360 (format 7) is inside the resolved image 1A000000 1280x720 "
       "(+A0000) and reads memory, not the image"},
      {Fetch(0x1A0A0000, 54, 64, 32, true), false,  // a volume's 11-bit size fields
       "column: fetch 1A0A0000 64x32 (format 7) is inside the resolved image 1A000000 1280x720 "
       "(+A0000) and reads memory, not the image"},
      {Fetch(0x10000000, 6, 256, 256), false, nullptr},  // inside no image
  };
  ColumnFetchTrace trace;
  for (const Case& c : cases) {
    std::string line;
    // An image passed in means the fetch reads that image directly; with null, the trace has to
    // ask FindScene whether the address falls inside one.
    const bool logged =
        trace.Trace(c.fetch, c.withImage ? &scene : nullptr, FindScene, 42, nullptr, 600, line);
    EXPECT_EQ(logged, c.line != nullptr) << (c.line ? c.line : line);
    if (c.line && logged) {
      EXPECT_EQ(line, c.line);
    }
  }
}

TEST(ColumnFetchTrace, SearchesTheImagesOnlyForANewFetch) {
  searches = 0;
  ColumnFetchTrace trace;
  std::string line;
  EXPECT_FALSE(
      trace.Trace(Fetch(0x10000000, 6, 256, 256), nullptr, FindScene, 1, nullptr, 600, line));
  EXPECT_FALSE(
      trace.Trace(Fetch(0x10000000, 6, 256, 256), nullptr, FindScene, 1, nullptr, 600, line));
  EXPECT_TRUE(
      trace.Trace(Fetch(0x1A001000, 6, 256, 256), nullptr, FindScene, 1, nullptr, 600, line));
  EXPECT_FALSE(
      trace.Trace(Fetch(0x1A001000, 6, 256, 256), nullptr, FindScene, 1, nullptr, 600, line));
  // Four calls but two different fetches. The one that found no image is remembered too, otherwise
  // its repeat would search again.
  EXPECT_EQ(searches, 2);
  // No search at all: a fetch outside the images.
  EXPECT_FALSE(
      trace.Trace(Fetch(0x1A002000, 6, 256, 256), nullptr, nullptr, 1, nullptr, 600, line));
}

TEST(ColumnFetchTrace, WaitsForTheGateAndKeepsToTheBudget) {
  activeCalls = 0;
  activeResult = false;
  const ColumnImage scene = Scene();
  ColumnFetchTrace trace;
  std::string line;
  EXPECT_FALSE(
      trace.Trace(Fetch(0x1A000000, 6, 1280, 720), &scene, nullptr, 1, CountedActive, 2, line));
  activeResult = true;
  // Not taken while inactive: the same fetch is written once the gate opens.
  EXPECT_TRUE(
      trace.Trace(Fetch(0x1A000000, 6, 1280, 720), &scene, nullptr, 1, CountedActive, 2, line));
  EXPECT_TRUE(
      trace.Trace(Fetch(0x1A000000, 6, 640, 720), &scene, nullptr, 1, CountedActive, 2, line));
  // This size is new, so it is the spent budget of two that refuses it, not the memory of earlier
  // fetches.
  EXPECT_FALSE(
      trace.Trace(Fetch(0x1A000000, 6, 320, 720), &scene, nullptr, 1, CountedActive, 2, line));
}

// The budget of 1 << 20 is far from used up, so the refusal of fetch 4098 comes from the limit on
// remembered fetches. The bases are one page apart and stay below 0x1FFFFFFF, so no two of them
// become the same physical address.
TEST(ColumnFetchTrace, RemembersAtMost4097Fetches) {
  const ColumnImage scene = Scene();
  ColumnFetchTrace trace;
  std::string line;
  for (uint32_t i = 0; i < 4097; ++i) {
    ASSERT_TRUE(trace.Trace(Fetch(i << 12, 6, 64, 64), &scene, nullptr, 1, nullptr, 1u << 20, line))
        << i;
  }
  EXPECT_FALSE(
      trace.Trace(Fetch(4097u << 12, 6, 64, 64), &scene, nullptr, 1, nullptr, 1u << 20, line));
}

// Drawing threads share both traces: every draw is counted once and every fetch written once.
TEST(ColumnTraces, DrawingThreadsShareTheTraces) {
  ColumnDrawTrace draws;
  ColumnFetchTrace fetches;
  const ColumnImage scene = Scene();
  std::atomic<uint32_t> fetchLines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The output strings belong to each thread; only the two trace objects are shared.
      std::vector<std::string> lines;
      std::string line;
      for (uint32_t i = 0; i < 500; ++i) {
        // Each thread records 250 draws of either shape, 1000 over the four threads. They all stay
        // in frame 120, so no thread triggers the summary.
        draws.Record(i % 2 ? FullScreen() : MovedColumn(), 120, nullptr, 600, lines);
        // Odd and even threads differ by one row in height, so 2000 calls hold 100 x 2 different
        // fetches, well under the budget of 600.
        if (fetches.Trace(Fetch((i % 100) << 12, 6, 64, 64 + t % 2), &scene, nullptr, 1, nullptr,
                          600, line)) {
          fetchLines.fetch_add(1);
        }
      }
    });
  }
  // All threads must be joined before frame 121 begins, as that draw closes the counts of frame
  // 120.
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines;
  draws.Record(FullScreen(), 121, nullptr, 600, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("0,0-1280,720]=1000 [surf"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("0,0-2560,1440]=1000"), std::string::npos) << lines[0];
  EXPECT_EQ(fetchLines.load(), 200u);  // 100 bases, two heights
}

// The number is read as far as its digits go. Text without a leading number gives 0, not the
// default, and a negative count becomes 0 instead of wrapping to a huge limit.
TEST(ColumnTraceLineLimit, ReadsADecimalCountOf600ByDefault) {
  struct Case {
    const char* text;
    uint64_t limit;
  };
  const std::vector<Case> cases = {
      {nullptr, 600}, {"", 600}, {"25", 25}, {"0", 0}, {"-3", 0}, {"12abc", 12}, {"abc", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColumnTraceLineLimitFrom(c.text), c.limit) << (c.text ? c.text : "(unset)");
  }
}

bool OnlySurface500(uint32_t surfaceInfo) { return surfaceInfo == 0x500; }

TEST(TraceColumnDraws, CountsTheDrawsRegistersAndLogsTheSummary) {
  std::vector<uint32_t> registers(kRegisterCount, 0);
  // Registers are held in the guest's big-endian order, so values are swapped on the way in.
  auto set = [&](uint32_t index, uint32_t value) { registers[index] = __builtin_bswap32(value); };
  set(reg::kSurfaceInfo, 0x500);
  set(0x2001, 0x000600A0);                    // RB_COLOR_INFO: base 0A0
  set(0x2200, 0x0000000E);                    // RB_DEPTHCONTROL
  set(0x2205, 1u << 16);                      // vertex window offset
  set(reg::kWindowScissorTopLeft, 1u << 31);  // window-offset disable
  DrawContext context;
  context.registerFile = registers.data();
  const ColumnTraceGates gates{OnlySurface500, nullptr};
  const ColumnRect guest{0, 0, 640, 720};
  const ColumnRect host{0, 0, 1280, 1440};
  // The caller passes only the moved-in-x bit (8); the other two of b11 are read from the
  // registers set above: vertex window offset (1) and the scissor's offset disable (2). The window
  // offset in the text comes from the argument, as no register is set for it.
  TraceColumnDraws(context, 0x7D80, guest, host, kColumnDrawMovedX, -640, 360, gates);
  TraceColumnDraws(context, 0x7D80, guest, host, kColumnDrawMovedX, -640, 360, gates);
  set(reg::kSurfaceInfo, 0x600);  // another surface: filtered out
  TraceColumnDraws(context, 0x7D80, guest, host, kColumnDrawMovedX, -640, 360, gates);
  set(reg::kSurfaceInfo, 0x500);
  // The first draw of frame 361 brings out the summary of 360. It uses surface 0x500 again so that
  // it passes the gate.
  TraceColumnDraws(context, 0, guest, guest, 0, 0, 361, gates);
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(2000), "column: frame 360 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("column: frame 360 ") + kLegend +
                          " [surf 00000500 col 0A0 wo 00007D80 b11 ox -640 dc 0000000E "
                          "0,0-640,720 -> 0,0-1280,1440]=2");
}

TEST(TraceColumnFetch, LogsTheLine) {
  const ColumnTraceGates gates;
  const ColumnImage scene = Scene();
  TraceColumnFetch(Fetch(0x1B000000, 6, 1280, 720), &scene, nullptr, 77, gates);
  // The later frame number does not make this a new fetch, so the line keeps "now 77".
  TraceColumnFetch(Fetch(0x1B000000, 6, 1280, 720), &scene, nullptr, 78, gates);
  TraceColumnFetch(Fetch(0x1A0B0000, 6, 32, 32), nullptr, FindScene, 78, gates);
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(2000), "column: fetch ");
  const std::vector<std::string> expected = {
      "column: fetch 1B000000 1280x720 (format 6) reads the resolved image 1280x720 (host "
      "2560x1440, last resolved frame 41, now 77)",
      "column: fetch 1A0B0000 32x32 (format 6) is inside the resolved image 1A000000 1280x720 "
      "(+B0000) and reads memory, not the image",
  };
  // The whole list is compared, so another test that logs a fetch line in the same process can
  // break this one.
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quab2gpu

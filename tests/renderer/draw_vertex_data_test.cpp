// The vertex and index data of a draw: the index route as a table of decisions, the in-place
// counts and the host index count, the `vte` y flags, the direct-fetch thresholds, the reach
// expressions and the bounds of auto-indexed copies; over a register file, a physical view and
// a ring of the test's own: the vertex fetch records, ranges clamped to the physical view and
// data outside it, converted lists copied once a frame, the index fields of the vertex block,
// and topology and index buffer recorded only when they differ from the cache.
#include "renderer/draw_vertex_data.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "pipelines/compiled_shader.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/index_preparation.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "uploads/guest_heap.h"
#include "uploads/guest_upload.h"
#include "uploads/upload_ring.h"

namespace {

using namespace quab2gpu;
using movratest::CallLog;
using movratest::LiveSwitchOn;
using movratest::MockCommandList;

// ---- the index route ----

struct RouteCase {
  // Printed when an expectation fails, so each row can be told apart although all of them run in
  // one loop.
  const char* what;
  IndexRouteFacts facts;
  bool stripCut;
  bool inPlace;
  // Number of vertices drawn when the indices are read in place, after quads and strips are
  // expanded to triangles. It is 0 in every row that converts its indices.
  uint32_t inPlaceCount;
};

// Builds a record that describes a mapped heap and leaves the switches, the restart fields and the
// dynamic flag at their defaults. A case then changes one fact, so a different answer can be put
// down to that fact.
IndexRouteFacts Facts(uint32_t primitive, uint32_t sourceSelect, uint32_t n, uint32_t c) {
  IndexRouteFacts f;
  f.primitive = primitive;
  f.sourceSelect = sourceSelect;
  f.indexCount = n;
  f.bufferCount = c;
  f.heapMapped = true;
  return f;
}
// Takes the record by value and returns the changed copy, so it can wrap Facts() inside a table
// row. The default reset index is the 16-bit strip cut value.
IndexRouteFacts Restart(IndexRouteFacts f, uint32_t resetIndex = 0xFFFF) {
  f.resetEnabled = true;
  f.resetIndex = resetIndex;
  return f;
}

// Checks DecideIndexRoute one fact at a time. The in-place count follows the primitive: a list of
// 100 gives 33 whole triangles, so 99; a quad list of 10 gives two quads of six vertices, so 12; a
// strip of 10 gives 8 triangles, so 24. A strip with restart stays in place only with 16-bit
// indices from guest memory and a reset index whose low half is 0xFFFF, as 0x1FFFF has.
TEST(IndexRoute, DecisionsByPrimitiveSourceRestartAndSwitches) {
  IndexRouteFacts unmapped = Facts(kPrimTriangleList, 0, 30, 30);
  unmapped.heapMapped = false;
  IndexRouteFacts dynamic = Facts(kPrimTriangleList, 0, 30, 30);
  dynamic.dynamic = true;
  IndexRouteFacts noDirect = Facts(kPrimTriangleList, 0, 30, 30);
  noDirect.noDirectIndex = true;
  IndexRouteFacts strip32 = Restart(Facts(kPrimTriangleStrip, 0, 10, 10));
  strip32.indices32 = true;
  IndexRouteFacts noStripCut = Restart(Facts(kPrimTriangleStrip, 0, 10, 10));
  noStripCut.noStripCut = true;
  IndexRouteFacts noIndexed = Restart(Facts(kPrimTriangleStrip, 0, 10, 10));
  noIndexed.noIndexed = true;
  // Source select 2 means auto-indexed, which is why the buffer count may be 0 here. With restart
  // enabled even such a strip has to be converted.
  IndexRouteFacts autoRestart = Restart(Facts(kPrimTriangleStrip, 2, 10, 0));

  const RouteCase cases[] = {
      {"list of 100 in place draws 99", Facts(kPrimTriangleList, 0, 100, 100), false, true, 99},
      {"quad list of 10 draws two quads", Facts(kPrimQuadList, 0, 10, 10), false, true, 12},
      {"strip without restart", Facts(kPrimTriangleStrip, 0, 10, 10), false, true, 24},
      {"16-bit strip with restart 0xFFFF cuts", Restart(Facts(kPrimTriangleStrip, 0, 10, 10)),
       true, true, 24},
      {"restart index's low 16 bits decide", Restart(Facts(kPrimTriangleStrip, 0, 10, 10), 0x1FFFF),
       true, true, 24},
      {"another restart index is converted",
       Restart(Facts(kPrimTriangleStrip, 0, 10, 10), 0xFFFE), false, false, 0},
      {"32-bit strip with restart is converted", strip32, false, false, 0},
      {"MOVRA_NO_STRIP_CUT converts", noStripCut, false, false, 0},
      {"MOVRA_NO_INDEXED converts the cut strip", noIndexed, false, false, 0},
      {"auto-indexed strip with restart enabled is converted", autoRestart, false, false, 0},
      {"more indices than the buffer holds", Facts(kPrimTriangleList, 0, 31, 30), false, false, 0},
      {"auto-indexed ignores the buffer count", Facts(kPrimTriangleList, 2, 31, 0), false, true, 30},
      {"immediate indices are converted", Facts(kPrimTriangleList, 1, 30, 30), false, false, 0},
      {"source select 3 is converted", Facts(kPrimTriangleList, 3, 30, 30), false, false, 0},
      {"heap not mapped", unmapped, false, false, 0},
      {"dynamic index data", dynamic, false, false, 0},
      {"MOVRA_NO_DIRECT_INDEX", noDirect, false, false, 0},
      {"rectangle list", Facts(kPrimRectangleList, 0, 30, 30), false, false, 0},
      {"point list", Facts(kPrimPointList, 2, 30, 0), false, false, 0},
      {"fan", Facts(kPrimTriangleFan, 0, 30, 30), false, false, 0},
      {"list of 2 in place has nothing to draw", Facts(kPrimTriangleList, 0, 2, 2), false, true, 0},
      {"strip of 2 in place has nothing to draw", Facts(kPrimTriangleStrip, 2, 2, 0), false, true,
       0},
  };
  for (const RouteCase& c : cases) {
    // The three answers are compared separately, because stripCut and inPlace can differ: a plain
    // strip is read in place without cutting.
    const IndexRoute route = DecideIndexRoute(c.facts);
    EXPECT_EQ(route.stripCut, c.stripCut) << c.what;
    EXPECT_EQ(route.inPlace, c.inPlace) << c.what;
    EXPECT_EQ(route.inPlaceCount, c.inPlaceCount) << c.what;
  }
}

// Covers the rounding and the short strips. Lists drop an incomplete triangle (5 gives 3) and quad
// lists an incomplete quad (3 gives 0). A strip gives (n - 2) * 3, which would wrap around for n
// below 2 in unsigned arithmetic, so 0 and 1 must be caught first. The longest row gives 65533 * 3
// = 196599.
TEST(IndexRoute, InPlaceCountsAndStripsOfFewerThanThree) {
  struct Case {
    uint32_t primitive, n, count;
  } cases[] = {
      {kPrimTriangleList, 0, 0},  {kPrimTriangleList, 5, 3},   {kPrimQuadList, 3, 0},
      {kPrimQuadList, 8, 12},     {kPrimTriangleStrip, 0, 0},  {kPrimTriangleStrip, 1, 0},
      {kPrimTriangleStrip, 2, 0}, {kPrimTriangleStrip, 3, 3},  {kPrimTriangleStrip, 65535, 196599},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InPlaceIndexCount(c.primitive, c.n), c.count) << c.primitive << " n " << c.n;
}

// The rule has three answers, and kAsk leaves the decision open instead of settling it by size and
// primitive. The two list rows at 16382 and 16384 bytes pin the size limit: 16384 already counts
// as large. With directDynamic set, small lists change from kYes to kNo, while quads depend on
// whether early fences are on.
TEST(IndexRoute, DynamicIndexRule) {
  struct Case {
    const char* what;
    uint32_t primitive;
    uint64_t bytes;
    bool directDynamic, earlyFences;
    DynamicIndices answer;
  } cases[] = {
      {"small list", kPrimTriangleList, 16382, false, true, DynamicIndices::kYes},
      {"large list", kPrimTriangleList, 16384, false, false, DynamicIndices::kAsk},
      {"small strip", kPrimTriangleStrip, 100, false, false, DynamicIndices::kYes},
      {"small quads", kPrimQuadList, 100, false, false, DynamicIndices::kYes},
      {"large quads without early fences", kPrimQuadList, 20000, false, false, DynamicIndices::kNo},
      {"large quads with early fences", kPrimQuadList, 20000, false, true, DynamicIndices::kAsk},
      {"rectangles", kPrimRectangleList, 100, false, true, DynamicIndices::kNo},
      {"direct: small list", kPrimTriangleList, 100, true, true, DynamicIndices::kNo},
      {"direct: quads, early fences", kPrimQuadList, 100, true, true, DynamicIndices::kAsk},
      {"direct: quads, no early fences", kPrimQuadList, 100, true, false, DynamicIndices::kNo},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DynamicIndexRule(c.primitive, c.bytes, c.directDynamic, c.earlyFences), c.answer)
        << c.what;
}

// Unlike InPlaceIndexCount, this counts indices bound in a host index buffer and not expanded
// vertices, so a strip of 10 stays 10 here and is 24 there. The shorter of draw and buffer wins
// before rounding: min(100, 50) = 50, which leaves 48. A result of 0 means that no host index
// buffer is used; quads end there because D3D12 has no quad list topology.
TEST(IndexRoute, HostIndexCount) {
  struct Case {
    const char* what;
    bool inPlace;
    uint32_t sourceSelect;
    bool noIndexed;
    uint32_t primitive, n, c, m;
  } cases[] = {
      {"list: min of n and c, whole triangles", true, 0, false, kPrimTriangleList, 100, 100, 99},
      {"buffer shorter than the draw", true, 0, false, kPrimTriangleList, 100, 50, 48},
      {"strip keeps every index", true, 0, false, kPrimTriangleStrip, 10, 10, 10},
      {"fewer than 3", true, 0, false, kPrimTriangleStrip, 2, 2, 0},
      {"quad list has no host buffer", true, 0, false, kPrimQuadList, 12, 12, 0},
      {"auto-indexed", true, 2, false, kPrimTriangleList, 12, 0, 0},
      {"MOVRA_NO_INDEXED", true, 0, true, kPrimTriangleList, 12, 12, 0},
      {"converted", false, 0, false, kPrimTriangleList, 12, 12, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostIndexCount(c.inPlace, c.sourceSelect, c.noIndexed, c.primitive, c.n, c.c), c.m)
        << c.what;
}

// The rows together fix the bit layout: 0x01 in place, 0x02 strip, 0x04 32-bit indices, 0x08
// auto-indexed, the endian mode from bit 4 up and 0x40 quad list. Quads with 32-bit indices and
// endian 3 thus give 0x01 + 0x04 + 0x30 + 0x40 = 0x75. The shader reads the same bits, so a change
// here needs one there.
TEST(IndexRoute, InPlaceFlagsOfTheVertexBlock) {
  struct Case {
    uint32_t primitive, sourceSelect;
    bool indices32;
    uint32_t endian, flags;
  } cases[] = {
      {kPrimTriangleList, 0, false, 0, 0x01},  {kPrimTriangleStrip, 0, false, 0, 0x03},
      {kPrimTriangleList, 0, true, 0, 0x05},   {kPrimTriangleList, 2, false, 0, 0x09},
      {kPrimTriangleList, 0, false, 1, 0x11},  {kPrimTriangleList, 0, false, 2, 0x21},
      {kPrimQuadList, 0, true, 3, 0x75},       {kPrimTriangleStrip, 2, true, 2, 0x2F},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InPlaceIndexFlags(c.primitive, c.sourceSelect, c.indices32, c.endian), c.flags)
        << c.primitive << " " << c.sourceSelect << " " << c.indices32 << " " << c.endian;
}

// The text is a size in KiB, so "8" becomes 8192, and "0" is a valid threshold of 0 bytes. Text
// that is not a plain non-negative number, such as "12kb" or "-1", falls back to the default
// chosen by the second argument.
TEST(VertexFetch, DirectReadThresholds) {
  EXPECT_EQ(DirectFetchThreshold(nullptr, true), 16384u);
  EXPECT_EQ(DirectFetchThreshold(nullptr, false), 4096u);
  EXPECT_EQ(DirectFetchThreshold("8", true), 8192u);
  EXPECT_EQ(DirectFetchThreshold("0", true), 0u);
  EXPECT_EQ(DirectFetchThreshold("", true), 16384u);
  EXPECT_EQ(DirectFetchThreshold("12kb", false), 4096u);
  EXPECT_EQ(DirectFetchThreshold("-1", true), 16384u);

  // The limit is inclusive: exactly 16384 bytes are read in place and 16380, one dword less, are
  // not. A dynamic buffer, an unmapped heap or the switch rules out the direct read at whatever
  // size the row has.
  struct Case {
    const char* what;
    bool heapMapped, noDirectFetch;
    uint64_t size;
    bool dynamic, inPlace;
  } cases[] = {
      {"16384 bytes of a stable buffer", true, false, 16384, false, true},
      {"16380 bytes", true, false, 16380, false, false},
      {"MOVRA_NO_DIRECT_FETCH, 16384", true, true, 16384, false, false},
      {"MOVRA_NO_DIRECT_FETCH, 16380", true, true, 16380, false, false},
      {"dynamic", true, false, 65536, true, false},
      {"heap not mapped", false, false, 65536, false, false},
  };
  const uint64_t threshold = DirectFetchThreshold(nullptr, true);
  for (const Case& c : cases)
    EXPECT_EQ(ReadFetchInPlace(c.heapMapped, c.noDirectFetch, c.size, threshold, c.dynamic),
              c.inPlace)
        << c.what;
}

// ---- a drawing thread over a register file of its own ----

ReachNode Node(uint32_t kind, uint32_t a = 0, uint32_t b = 0, uint32_t constant = 0,
               uint32_t component = 0) {
  // Packs one expression node into 64 bits: kind in bits 0-7, component from bit 8, operand a from
  // bit 16, operand b from bit 32 and the constant register from bit 48. Each part is widened
  // before its shift, since shifting a 32-bit value by 32 or more is undefined. Operands are
  // positions in the node list.
  return ReachNode{kind} | ReachNode{component} << 8 | ReachNode{a} << 16 | ReachNode{b} << 32 |
         ReachNode{constant} << 48;
}

// Owns a register file and a context that points into it. The pointer is taken in the constructor
// body, when both members exist, although file_ is declared after context. A copied object would
// still point at the registers of its source, so tests build one and keep it in place.
class DrawThread {
 public:
  DrawThread() { context.registerFile = file_.data(); }
  // Registers are held in big-endian order, as the guest writes them, so the value is swapped on
  // its way in. Writing file_ directly would give the code under test reversed bytes.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }
  // Four registers per constant from 0x4000 on, so component 3 of constant 255 lands at 0x43FF.
  // The bits are copied with memcpy because the register holds the float's pattern, not its
  // converted value.
  void SetFloat(uint32_t constant, uint32_t component, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    Set(0x4000 + 4 * constant + component, bits);
  }
  // A fetch constant takes two registers, so slot 5 uses 0x480A and 0x480B. Both addresses and
  // sizes are multiples of four, which frees their low two bits for the type and the endian mode.
  void SetFetch(uint32_t slot, uint32_t address, uint32_t bytes, uint32_t endian) {
    Set(0x4800 + 2 * slot, address | 3);  // fetch type 3 in bits 0-1
    Set(0x4801 + 2 * slot, (bytes & 0x03FFFFFC) | endian);
  }

  DrawContext context;

 private:
  // Zero-filled, so a constant that a test does not set reads as 0.0 and an unset fetch has size
  // 0.
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

// Checks the evaluator on single nodes first, then on lists whose operands point the wrong way.
// Whatever cannot be evaluated gives 0 and not an error, and 0 times infinity is 0 as well, where
// IEEE arithmetic would give NaN.
TEST(FetchExpressions, EachKindAndWhatCannotBeEvaluated) {
  DrawThread thread;
  thread.SetFloat(2, 1, 3.0f);
  thread.SetFloat(255, 3, -7.5f);
  const float inf = std::numeric_limits<float>::infinity();
  thread.SetFloat(4, 0, inf);
  // 0 x, 1 c2.y, 2 c255.w, 3 c4.x (inf), 4 the constant 0 of an unknown kind.
  std::vector<ReachNode> nodes = {Node(kReachVertexIndex), Node(kReachConstant, 0, 0, 2, 1),
                                  Node(kReachConstant, 0, 0, 255, 3),
                                  Node(kReachConstant, 0, 0, 4, 0), Node(99)};
  // Appends a node and returns its position for use in the table. The initializers run in order,
  // so the list is complete before the loop below evaluates anything.
  auto add = [&](ReachNode n) {
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  };
  // The rounding rows share -7.5 because it separates the modes: floor gives -8, truncation -7,
  // and rounding half up gives floor(-7.5 + 0.5) = -7.
  struct Case {
    const char* what;
    uint32_t node;
    float x, value;
  } cases[] = {
      {"x itself", 0, 41.0f, 41.0f},
      {"a float constant", 1, 0.0f, 3.0f},
      {"the last float constant", 2, 0.0f, -7.5f},
      {"sum", add(Node(kReachAdd, 0, 1)), 4.0f, 7.0f},
      {"product", add(Node(kReachMul, 0, 1)), 4.0f, 12.0f},
      {"0 x inf", add(Node(kReachMul, 4, 3)), 1.0f, 0.0f},
      {"inf x 0", add(Node(kReachMul, 3, 0)), 0.0f, 0.0f},
      {"larger", add(Node(kReachMax, 0, 1)), 2.0f, 3.0f},
      {"smaller", add(Node(kReachMin, 0, 1)), 2.0f, 2.0f},
      {"floor", add(Node(kReachFloor, 2)), 0.0f, -8.0f},
      {"truncate", add(Node(kReachTrunc, 2)), 0.0f, -7.0f},
      {"negate", add(Node(kReachNegate, 0)), 5.0f, -5.0f},
      {"absolute", add(Node(kReachAbs, 2)), 0.0f, 7.5f},
      {"round half up", add(Node(kReachRound, 2)), 0.0f, -7.0f},
      {"unknown kind", 4, 5.0f, 0.0f},
      {"node past the list", 1000, 5.0f, 0.0f},
      {"operand past the list", add(Node(kReachAdd, 0, 500)), 5.0f, 0.0f},
      {"constant register 256", add(Node(kReachConstant, 0, 0, 256, 0)), 5.0f, 0.0f},
      {"constant component 4", add(Node(kReachConstant, 0, 0, 1, 4)), 5.0f, 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvalFetchExpr(thread.context, nodes, c.node, c.x), c.value) << c.what;

  // Operands must be earlier nodes: a cycle, and what depends on it, give 0 rather than running
  // forever; a deep chain of shared operands is evaluated once a node.
  std::vector<ReachNode> cycle = {Node(kReachAdd, 1, 1), Node(kReachNegate, 0),
                                  Node(kReachAbs, 0, 0), Node(kReachVertexIndex)};
  // Node 0 refers to node 1, which comes later, so it gives 0. Node 2 takes the absolute value of
  // that 0, and node 3 still returns x: a broken node spoils only what depends on it.
  EXPECT_EQ(EvalFetchExpr(thread.context, cycle, 0, 1.0f), 0.0f);
  EXPECT_EQ(EvalFetchExpr(thread.context, cycle, 2, 1.0f), 0.0f);
  EXPECT_EQ(EvalFetchExpr(thread.context, cycle, 3, 4.0f), 4.0f);
  std::vector<ReachNode> chain = {Node(kReachVertexIndex)};
  // Every node uses its predecessor twice. Plain recursion would double the work at each level and
  // not finish in reasonable time, so this would hang if results were not reused.
  for (uint32_t i = 1; i < kMaxReachNodes; ++i) chain.push_back(Node(kReachMax, i - 1, i - 1));
  EXPECT_EQ(EvalFetchExpr(thread.context, chain, kMaxReachNodes - 1, 6.0f), 6.0f);
}

// The expected size follows from the last vertex: evaluate the expression at first + count - 1,
// add one, multiply by the stride, add the offset, turn dwords into bytes and add 16. Ten vertices
// with stride 4 and offset 3 give (10 * 4 + 3) * 4 + 16 = 188. A result of 0 means no bound is
// known and the whole fetch has to be copied.
TEST(FetchBounds, AutoIndexedReachPerSlot) {
  DrawThread thread;
  thread.SetFloat(0, 0, 2.0f);
  thread.SetFloat(1, 0, std::nanf(""));
  // At 2^24 a float stops telling neighbouring integers apart, so an index this large can no
  // longer be relied on as a bound.
  thread.SetFloat(2, 0, 16777216.0f);
  TranslatedShader shader;
  // 0 x, 1 c0.x, 2 x * c0.x, 3 c1.x (NaN), 4 x + NaN, 5 c2.x (2^24).
  shader.reachNodes = {Node(kReachVertexIndex), Node(kReachConstant, 0, 0, 0),
                       Node(kReachMul, 0, 1),   Node(kReachConstant, 0, 0, 1),
                       Node(kReachAdd, 0, 3),   Node(kReachConstant, 0, 0, 2)};
  // A reach entry lists slot, stride in dwords, offset in dwords and expression node. In the row
  // with three entries, 2 * 9 = 18 with stride 3 needs 244 bytes and beats the plain index with
  // stride 4, which needs 176; the entry for slot 1 is ignored despite its stride of 100.
  struct Case {
    const char* what;
    std::vector<FetchReach> reaches;
    uint32_t first, count;
    uint64_t bytes;
  } cases[] = {
      {"the index, stride 8, 600 vertices", {{0, 8, 0, 0}}, 0, 600, (599 + 1) * 8 * 4 + 16},
      {"from the index offset", {{0, 8, 0, 0}}, 100, 600, (699 + 1) * 8 * 4 + 16},
      {"no indices count as one", {{0, 8, 0, 0}}, 0, 0, 1 * 8 * 4 + 16},
      {"offset in dwords", {{0, 4, 3, 0}}, 0, 10, (10 * 4 + 3) * 4 + 16},
      {"largest need of the slot's entries", {{0, 4, 0, 0}, {0, 3, 0, 2}, {1, 100, 0, 0}}, 0, 10,
       (18 + 1) * 3 * 4 + 16},
      {"an entry without expression cancels", {{0, 4, 0, 0}, {0, 4, 0, kNoReachNode}}, 0, 10, 0},
      {"a result that is no number copies the whole fetch", {{0, 4, 0, 4}}, 0, 10, 0},
      {"2^24 cancels", {{0, 4, 0, 5}}, 0, 10, 0},
      {"a node past the list cancels", {{0, 4, 0, 77}}, 0, 10, 0},
      {"no entry of the slot", {{1, 4, 0, 0}}, 0, 10, 0},
  };
  for (const Case& c : cases) {
    shader.fetchReaches = c.reaches;
    EXPECT_EQ(FetchBoundBytes(thread.context, shader, 0, c.first, c.count), c.bytes) << c.what;
  }
}

// ---- steps over guest memory and a ring ----

constexpr uint64_t kRingBytes = 1 << 20;
// Fills the ring before each test, so that stretches nothing was copied to show a known pattern
// instead of old data.
constexpr uint8_t kUntouched = 0xEE;

// Reserves the address range once per process and keeps it, so its address stays the same for all
// tests. Nothing is committed here: an access outside the pages a test commits faults, which
// exposes reads beyond the intended range.
uint8_t* View() {
  static uint8_t* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

// Fixture for the steps that read guest memory and write the ring. It points the process-wide host
// table and frame slot at its own storage and has the draw setup write its vertex constants into
// block_, where the tests read them back.
class VertexData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GuestBuffer(), nullptr);  // copy mode: no heap over guest memory here
    // The base is shifted back by the guest's physical base, so that adding that base and a
    // physical address lands at the same offset in View().
    InstallHost(Host{.guestBase = View() - kGuestPhysicalBase});
    ring_.assign(kRingBytes, kUntouched);
    FrameSlot& slot = CurrentFrameSlot();
    slot.ringBase = ring_.data();
    slot.ringSize = ring_.size();
    slot.ringUsed.store(0);
    // The frame counter outlives a single test. Moving far ahead keeps uploads remembered from
    // earlier tests from being taken for uploads of the current frame.
    for (int i = 0; i < 400; ++i) AdvanceFrameCounter();
    setup_.vs = reinterpret_cast<uint8_t*>(&block_);
    // A recognizable fill, so a test can tell a field that was written as 0 from one that was left
    // alone.
    std::memset(&block_, 0xCD, sizeof(block_));
    setup_.vertex = &shader_;
  }
  // Decommitting the whole view also works where pages were never committed, and it keeps the
  // reservation. The slot has to let go of the ring here, because ring_ is destroyed with the
  // fixture right after.
  void TearDown() override {
    VirtualFree(View(), kGuestPhysicalSize, MEM_DECOMMIT);
    FrameSlot& slot = CurrentFrameSlot();
    slot.ringBase = nullptr;
    slot.ringSize = 0;
  }
  // Commits the 64 KiB pages of guest bytes [offset, offset + bytes) and fills them.
  static void CommitGuest(uint32_t offset, uint32_t bytes) {
    // Rounds outward to whole 64 KiB blocks: offset 0x2000 with 64 bytes commits 0 to 0x10000.
    // Only the requested bytes get the pattern, the rest of the block reads as zero when newly
    // committed.
    const uint32_t begin = offset & ~0xFFFFu;
    const uint64_t end = (uint64_t{offset} + bytes + 0xFFFF) & ~uint64_t{0xFFFF};
    ASSERT_NE(VirtualAlloc(View() + begin, end - begin, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // Since 13 is odd, the pattern runs through all 256 byte values before it repeats, so a copy
    // shifted by a few bytes does not compare equal.
    for (uint32_t i = 0; i < bytes; ++i) View()[offset + i] = static_cast<uint8_t>(i * 13 + 5);
  }
  // Compares raw bytes: vertex data is copied without swapping, and the endian mode travels to the
  // shader in the fetch record.
  bool RingHolds(uint64_t offset, uint32_t guestOffset, uint32_t bytes) const {
    return std::memcmp(ring_.data() + offset, View() + guestOffset, bytes) == 0;
  }
  uint64_t RingUsed() const { return CurrentFrameSlot().ringUsed.load(); }
  // Sets the separate fields and the packed initiator together so they agree: primitive in the low
  // bits, source select from bit 6, count from bit 16. The count must therefore fit in 16 bits.
  // Index address and buffer count are left to the test.
  void Draw(uint32_t primitive, uint32_t sourceSelect, uint32_t n) {
    setup_.primitive = primitive;
    setup_.sourceSelect = sourceSelect;
    setup_.indexCount = n;
    setup_.initiator = primitive | sourceSelect << 6 | n << 16;
  }
  // Copies the four dwords of a slot's record: ring offset in bytes, endian mode, a word that is 0
  // for copied data, and size in dwords.
  std::vector<uint32_t> Vf(uint32_t slot) const {
    return std::vector<uint32_t>(block_.vf[slot], block_.vf[slot] + 4);
  }

  DrawThread thread_;
  CompiledShader shader_;
  VSConstants block_;
  DrawSetup setup_;
  std::vector<uint8_t> ring_;
};

// Checks when a copy may be cut to what the shader's expressions reach. That takes an auto-indexed
// draw of at most 4096 vertices and a fetch above 16384 bytes; the other rows copy the fetch
// whole.
TEST_F(VertexData, AutoIndexedDrawCopiesWhatItsFetchesReach) {
  CommitGuest(0x100000, 0x10000);
  shader_.translated.vertexFetchConstants = {5};
  shader_.translated.reachNodes = {Node(kReachVertexIndex)};
  shader_.translated.fetchReaches = {{5, 8, 0, 0}};
  thread_.SetFetch(5, 0x100000, 0x10000, 2);
  // 600 * 32 + 16 = 19216 bytes. The second row's fetch of 0x4A00 = 18944 bytes is smaller than
  // that, so there the fetch size is the limit.
  const uint32_t bound = (599 + 1) * 8 * 4 + 16;

  struct Case {
    const char* what;
    uint32_t sourceSelect, n, fetchBytes;
    uint32_t copied;
  } cases[] = {
      {"600 auto-indexed vertices", 2, 600, 0x10000, bound},
      {"a bound above the fetch's size copies the fetch", 2, 600, 0x4A00, 0x4A00},
      {"fetches of 16384 bytes or less are not bounded", 2, 100, 0x4000, 0x4000},
      {"more than 4096 vertices", 2, 4097, 0x10000, 0x10000},
      {"indices from guest memory", 0, 600, 0x10000, 0x10000},
  };
  for (const Case& c : cases) {
    thread_.SetFetch(5, 0x100000, c.fetchBytes, 2);
    Draw(kPrimTriangleList, c.sourceSelect, c.n);
    // The ring position before the call is also the expected offset in the record. This holds
    // because each upload advances the ring by its full footprint, which leaves it aligned for the
    // next one.
    const uint64_t before = RingUsed();
    ASSERT_TRUE(FillVertexFetches(thread_.context, setup_)) << c.what;
    EXPECT_EQ(RingUsed() - before, UploadFootprint(c.copied)) << c.what;
    const std::vector<uint32_t> vf = Vf(5);
    EXPECT_EQ(vf[0], before) << c.what;
    EXPECT_EQ(vf[1], 2u) << c.what;
    EXPECT_EQ(vf[2], 0u) << c.what;
    EXPECT_EQ(vf[3], c.fetchBytes / 4) << c.what << ": w keeps the whole size";
    EXPECT_TRUE(RingHolds(vf[0], 0x100000, c.copied)) << c.what;
    AdvanceFrameCounter();  // no sharing of uploads between the cases
  }

  // Switched on after the table, which needs the default behaviour. The record's size then reads
  // as all ones and no longer as 0x4000 dwords.
  LiveSwitchOn noBounds("MOVRA_NO_FETCH_BOUNDS");
  thread_.SetFetch(5, 0x100000, 0x10000, 1);
  Draw(kPrimTriangleList, 2, 600);
  ASSERT_TRUE(FillVertexFetches(thread_.context, setup_));
  EXPECT_EQ(Vf(5)[3], 0xFFFFFFFFu);
}

// Clamping differs from the bounds above: here the size in the record shrinks with the copy, to
// 256 / 4 = 64 dwords, because there is no guest memory behind the rest.
TEST_F(VertexData, FetchRangesAreClampedToThePhysicalViewAndOutsideSkips) {
  shader_.translated.vertexFetchConstants = {0, 1};
  CommitGuest(0x1FFF0000, 0x10000);
  CommitGuest(0x2000, 64);
  Draw(kPrimTriangleList, 0, 3);

  // Slot 0 runs 0x1000 bytes from 256 bytes before the view's end: 256 are copied.
  thread_.SetFetch(0, 0x1FFFFF00, 0x1000, 0);
  thread_.SetFetch(1, 0x2000, 64, 0);
  const uint64_t before = RingUsed();
  ASSERT_TRUE(FillVertexFetches(thread_.context, setup_));
  EXPECT_EQ(Vf(0), (std::vector<uint32_t>{static_cast<uint32_t>(before), 0, 0, 64}));
  EXPECT_TRUE(RingHolds(before, 0x1FFFFF00, 256));
  EXPECT_EQ(RingUsed() - before, UploadFootprint(256) + UploadFootprint(64));
  EXPECT_EQ(setup_.dataSkip, nullptr);

  // A fetch at or past the view's end skips the draw; an empty one reads nothing and does not.
  for (uint32_t address : {0x20000000u, 0xA0002000u, 0xFFFFFF00u}) {
    // 0xA0002000 would reach the committed page at 0x2000 if its upper bits were masked off.
    // Expecting a skip makes sure the address is taken as it stands.
    thread_.SetFetch(1, address, 64, 0);
    EXPECT_FALSE(FillVertexFetches(thread_.context, setup_)) << std::hex << address;
    EXPECT_STREQ(setup_.dataSkip, "vertex fetch outside guest memory");
    EXPECT_STREQ(setup_.dataSkip, kSkipVertexOutside);
  }
  // The address is again past the end, so only the size of 0 keeps the draw from being skipped.
  thread_.SetFetch(1, 0x20000000, 0, 0);
  EXPECT_TRUE(FillVertexFetches(thread_.context, setup_));
  EXPECT_EQ(Vf(1)[3], 0u);
}

TEST_F(VertexData, BigCopiesAreTracedUnderTheirSwitch) {
  shader_.translated.vertexFetchConstants = {3};
  CommitGuest(0x200000, 0x40000);
  Draw(kPrimTriangleList, 0, 30);
  setup_.indexBase = 0x1234;
  setup_.indexSize = 0x4000001E;
  thread_.context.vertexHash = 0x0123456789ABCDEFull;
  // Returns just the lines its own fill added, by counting the matching messages before the call
  // and dropping that many afterwards. The log is shared, so older messages may already be in it.
  auto traced = [&](uint32_t bytes) {
    thread_.SetFetch(3, 0x200000, bytes, 0);
    const size_t before = movratest::MessagesWithPrefix(RecentLogLines(4000), "bigcopy:").size();
    EXPECT_TRUE(FillVertexFetches(thread_.context, setup_));
    std::vector<std::string> lines = movratest::MessagesWithPrefix(RecentLogLines(4000), "bigcopy:");
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
    return lines;
  };
  EXPECT_TRUE(traced(0x40000).empty()) << "off";
  LiveSwitchOn on("MOVRA_TRACE_BIGCOPY");
  // 0x3FFFC is 262140, the largest dword-sized fetch below the limit. The next call repeats the
  // range filled while the switch was off, in the same frame, and still expects its line.
  EXPECT_TRUE(traced(0x3FFFC).empty()) << "below 262144 bytes";
  EXPECT_EQ(traced(0x40000),
            std::vector<std::string>{"bigcopy: vf3 00200000 262144 bytes vs 0123456789abcdef "
                                     "prim 4 count 30 src 0 dma 00001234 size 1073741854"});
}

TEST_F(VertexData, FullRingSkipsRingFull) {
  shader_.translated.vertexFetchConstants = {0};
  CommitGuest(0x4000, 0x1000);
  thread_.SetFetch(0, 0x4000, 0x1000, 0);
  Draw(kPrimTriangleList, 0, 3);
  // Leaves 0x800 bytes free for a copy of 0x1000, so the upload has to fail on space alone; the
  // guest range itself is valid and committed.
  CurrentFrameSlot().ringUsed.store(kRingBytes - 0x800);
  EXPECT_FALSE(FillVertexFetches(thread_.context, setup_));
  EXPECT_STREQ(setup_.dataSkip, "ring full");
}

// The index address is exactly the first one past the view. The step has to give up before it
// chooses either route, so there is neither a converted list nor indices in place afterwards.
TEST_F(VertexData, IndexDataOutsideGuestMemorySkips) {
  setup_.indexBase = 0x20000000;
  setup_.bufferCount = 30;
  Draw(kPrimTriangleList, 0, 30);
  EXPECT_FALSE(ChooseIndexRoute(thread_.context, setup_));
  EXPECT_STREQ(setup_.dataSkip, "index data outside guest memory");
  EXPECT_STREQ(setup_.dataSkip, kSkipIndexOutside);
  EXPECT_EQ(setup_.converted, nullptr);
  EXPECT_FALSE(setup_.indicesInPlace);
}

// The entry remembers the frame and ring offset of its copy, and that is what keeps a second draw
// in the frame from copying again. The frame may be stored only after the copy succeeded;
// otherwise a later draw would use an offset from an old frame.
TEST_F(VertexData, ConvertedListIsCopiedOncePerFrameAndRetriedAfterAFullRing) {
  IndexListEntry entry;
  entry.valid = 1;
  entry.ok = 1;
  entry.entries = {0, 1, 2, 0x80000000u, 0x20000001u, 7};
  setup_.converted = &entry;
  CurrentFrameSlot().ringUsed.store(8);  // the copy goes to a 16-byte boundary

  ASSERT_TRUE(CopyConvertedIndices(thread_.context, setup_));
  EXPECT_EQ(entry.ringOffset, 16u);
  EXPECT_EQ(entry.ringFrame, static_cast<int64_t>(FrameCounter()));
  EXPECT_EQ(std::memcmp(ring_.data() + 16, entry.entries.data(), 24), 0);
  const uint64_t used = RingUsed();
  ASSERT_TRUE(CopyConvertedIndices(thread_.context, setup_));
  EXPECT_EQ(RingUsed(), used) << "one copy a frame";

  // Next frame, the ring is full: the draw is skipped and the entry keeps its old frame.
  AdvanceFrameCounter();
  const int64_t oldFrame = entry.ringFrame;
  // Aligning this position to 16 bytes gives the very end of the ring, so not even the 24 bytes of
  // the list fit.
  CurrentFrameSlot().ringUsed.store(kRingBytes - 8);
  EXPECT_FALSE(CopyConvertedIndices(thread_.context, setup_));
  EXPECT_STREQ(setup_.dataSkip, "ring full");
  EXPECT_EQ(entry.ringFrame, oldFrame);
  // Room is available again within the same frame. As the failed attempt left the old frame in the
  // entry, the list is copied now, at 0x100, which is already aligned.
  CurrentFrameSlot().ringUsed.store(0x100);
  ASSERT_TRUE(CopyConvertedIndices(thread_.context, setup_));
  EXPECT_EQ(entry.ringOffset, 0x100u);
  EXPECT_EQ(entry.ringFrame, static_cast<int64_t>(FrameCounter()));

  // Without a converted list the step has nothing to do and reports success, so in-place draws can
  // pass through it too.
  setup_.converted = nullptr;
  const uint64_t unchanged = RingUsed();
  EXPECT_TRUE(CopyConvertedIndices(thread_.context, setup_));
  EXPECT_EQ(RingUsed(), unchanged);
}

// The index fields where no host index buffer is asked for.
TEST_F(VertexData, IndexFieldsOfTheVertexBlock) {
  // Has a bit set above the low 24, so a version that masked the index offset would be noticed in
  // w.
  thread_.Set(0x2102, 0x01000005);  // the whole register reaches the shader
  struct Case {
    const char* what;
    const char* noIndexed;  // null: off
    bool inPlace;
    bool indices32;
    uint32_t primitive, sourceSelect, n, endian;
    // y holds the in-place flags, z the index address and w the index offset. Auto-indexed quads
    // give 0x01 + 0x08 + 0x40 = 0x49. With 32-bit indices the address is rounded down to a dword,
    // 0x1002 to 0x1000, while 16-bit ones keep it. A converted draw writes 0 to all three.
    uint32_t y, z, w;
  } cases[] = {
      {"converted", nullptr, false, false, kPrimTriangleList, 0, 30, 0, 0, 0, 0},
      {"auto-indexed quads in place", nullptr, true, false, kPrimQuadList, 2, 8, 0, 0x49, 0x1002,
       0x01000005},
      {"32-bit list, MOVRA_NO_INDEXED", "MOVRA_NO_INDEXED", true, true, kPrimTriangleList, 0, 30,
       2, 0x25, 0x1000, 0x01000005},
      {"16-bit list of 2 has no host buffer", nullptr, true, false, kPrimTriangleList, 0, 2, 1,
       0x11, 0x1002, 0x01000005},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so that values written by the previous one cannot satisfy the
    // checks, the zeros of a converted draw included.
    std::memset(block_.vte, 0xCD, sizeof(block_.vte));
    if (c.noIndexed != nullptr) SetNamedSwitch(c.noIndexed, true);
    Draw(c.primitive, c.sourceSelect, c.n);
    setup_.indexBase = 0x1002;
    setup_.bufferCount = c.n;
    setup_.indices32 = c.indices32;
    setup_.endian = c.endian;
    setup_.indicesInPlace = c.inPlace;
    setup_.stripCut = false;
    EXPECT_TRUE(SetUpIndexBuffer(thread_.context, setup_)) << c.what;
    // Turned off before the remaining checks. The call above uses EXPECT and not ASSERT, so a
    // failure still gets here and the switch does not leak into later cases.
    if (c.noIndexed != nullptr) SetNamedSwitch(c.noIndexed, false);
    EXPECT_EQ(setup_.indexBufferCount, 0u) << c.what;
    EXPECT_EQ(block_.vte[0], 0xCDCDCDCDu) << c.what << ": x belongs to the state step";
    EXPECT_EQ(block_.vte[1], c.y) << c.what;
    EXPECT_EQ(block_.vte[2], c.z) << c.what;
    EXPECT_EQ(block_.vte[3], c.w) << c.what;
  }
}

// Cutting at 0xFFFF is done by the host's index buffer fetch. Two indices are too few for a host
// buffer, so a strip marked for cutting cannot be drawn this way and is skipped.
TEST_F(VertexData, CutStripWithoutHostIndexBufferSkipsStripCut) {
  Draw(kPrimTriangleStrip, 0, 2);
  setup_.indexBase = 0x1000;
  setup_.bufferCount = 2;
  setup_.indicesInPlace = true;
  setup_.stripCut = true;
  EXPECT_FALSE(SetUpIndexBuffer(thread_.context, setup_));
  EXPECT_STREQ(setup_.dataSkip, "strip cut");
}

// ---- topology and index buffer against the cache ----

TEST(TopologyAndIndexBuffer, RecordedOnlyWhenTheyDifferFromTheCache) {
  // The list writes its calls as text into the log. The recorder and its cache live through all
  // steps, which makes their order part of the test: each expected line depends on what the steps
  // before it recorded.
  CallLog log;
  MockCommandList list(log, "L");
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  RecordingState state;
  state.recorder = &recorder;
  DrawContext context;
  context.recordingState = &state;

  const D3D12_INDEX_BUFFER_VIEW viewA{0x10000, 60, DXGI_FORMAT_R16_UINT};
  const D3D12_INDEX_BUFFER_VIEW viewB{0x20000, 120, DXGI_FORMAT_R32_UINT};
  // In the expected lines, 4 and 5 are the triangle list and strip topologies, 57 and 42 the
  // 16-bit and 32-bit index formats; buffer addresses are in hex. The step without indices after
  // viewB records nothing and leaves the cached buffer alone, so the last step finds viewB still
  // bound.
  struct Step {
    uint32_t primitive, m;
    D3D12_INDEX_BUFFER_VIEW view;
    uint32_t topology;
    std::vector<std::string> lines;
  } steps[] = {
      {kPrimTriangleList, 0, {}, 4, {"L IASetPrimitiveTopology 4"}},
      {kPrimQuadList, 0, {}, 4, {}},
      {kPrimTriangleStrip, 0, {}, 4, {}},  // a strip without host buffer draws a list
      {kPrimTriangleStrip, 30, viewA, 5,
       {"L IASetPrimitiveTopology 5", "L IASetIndexBuffer 10000 60 57"}},
      {kPrimTriangleStrip, 30, viewA, 5, {}},
      {kPrimTriangleList, 30, viewA, 4, {"L IASetPrimitiveTopology 4"}},
      {kPrimTriangleList, 60, viewB, 4, {"L IASetIndexBuffer 20000 120 42"}},
      {kPrimTriangleList, 0, {}, 4, {}},
      {kPrimTriangleList, 60, viewB, 4, {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // A fresh setup per step, so the topology checked below was written by this call and only the
    // recorder's cache carries over.
    DrawSetup setup;
    setup.primitive = s.primitive;
    setup.indexBufferCount = s.m;
    setup.indexView = s.view;
    log.Clear();
    RecordTopologyAndIndexBuffer(context, setup);
    EXPECT_EQ(setup.topology, s.topology) << "step " << i;
    EXPECT_EQ(log.Lines(), s.lines) << "step " << i;
  }

  // A new binding epoch forgets the cache: both are recorded again.
  recorder.epoch = 7;
  // The same topology and buffer as in the last step, which recorded nothing. The changed epoch is
  // the sole reason why both lines are expected now.
  DrawSetup setup;
  setup.primitive = kPrimTriangleList;
  setup.indexBufferCount = 60;
  setup.indexView = viewB;
  log.Clear();
  RecordTopologyAndIndexBuffer(context, setup);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"L IASetPrimitiveTopology 4",
                                                   "L IASetIndexBuffer 20000 120 42"}));
}

}  // namespace

// The vertex and index data of a draw: the index route (in place, a host index buffer, or a
// converted list), the vertex fetch records of the vertex block and the bounds of copied
// vertex data.
//
// Every step that returns false names its skip reason in DrawSetup::dataSkip: "primitive",
// "ring full", "strip cut", or one of the two reasons below; the draw path logs and counts that
// text. Guest-named ranges are taken as physical addresses and clamped to the 512 MiB physical
// view: a range starting at or beyond its end (address bits 29-31 not all clear) lies wholly
// outside and skips the draw, a range running past the end is cut there.
#pragma once

#include <cstdint>
#include <vector>

#include "translator/shader_translator.h"

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Skip reasons of data that lies wholly outside guest physical memory.
inline constexpr char kSkipVertexOutside[] = "vertex fetch outside guest memory";
inline constexpr char kSkipIndexOutside[] = "index data outside guest memory";

// Drawing thread. Decides the index route; false: nothing to draw ("primitive") or the index
// data lies outside guest memory (kSkipIndexOutside). stripCut is left set only for indices read
// in place: a converted list carries its restarts in its entries.
bool ChooseIndexRoute(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the pipeline: a converted list's copy into this frame's ring; false:
// the ring is full.
bool CopyConvertedIndices(DrawContext& context, DrawSetup& setup);
// Drawing thread. The vertex fetch records; false: the ring is full, or a fetch lies outside
// guest memory (kSkipVertexOutside).
bool FillVertexFetches(DrawContext& context, DrawSetup& setup);
// Drawing thread. The host index buffer and the index fields of the vertex block; false: a strip
// with cut indices got no index buffer ("strip cut").
bool SetUpIndexBuffer(DrawContext& context, DrawSetup& setup);
// Drawing thread. Topology and index buffer, each recorded when it differs from the cache.
void RecordTopologyAndIndexBuffer(DrawContext& context, DrawSetup& setup);
// Drawing thread. The value of `node` of a vertex shader's reach expressions at index value `x`
// (a whole number; a fraction is dropped). A list that cannot be evaluated (a node past the
// list, an operand that is not an earlier node, a constant register past 255 or component past
// 3) gives 0.
float EvalFetchExpr(const DrawContext& context, const std::vector<ReachNode>& nodes,
                    uint32_t node, float x);

// ---- The decisions behind these steps, on plain values (any thread) ----

// Whether index data counts as dynamic (then it is never read in place): no, yes, or ask
// IsDynamicBuffer about the range.
enum class DynamicIndices : uint8_t { kNo, kYes, kAsk };
DynamicIndices DynamicIndexRule(uint32_t primitive, uint64_t indexBytes,
                                bool directDynamicIndices, bool earlyFences);

// What the index route depends on.
struct IndexRouteFacts {
  uint32_t primitive = 0;
  uint32_t sourceSelect = 0;
  bool indices32 = false;
  uint32_t indexCount = 0;   // n
  uint32_t bufferCount = 0;  // c, already cut to the physical view
  bool heapMapped = false;   // the guest-memory heap can be read in place
  bool resetEnabled = false;  // register 0x2205 bit 21
  uint32_t resetIndex = 0;    // register 0x2103
  bool dynamic = false;       // the dynamic-index answer
  bool noStripCut = false;    // MOVRA_NO_STRIP_CUT
  bool noIndexed = false;     // MOVRA_NO_INDEXED
  bool noDirectIndex = false;  // MOVRA_NO_DIRECT_INDEX
};
struct IndexRoute {
  bool stripCut = false;
  bool inPlace = false;
  uint32_t inPlaceCount = 0;  // host vertices of an in-place draw, 0 when not in place
};
IndexRoute DecideIndexRoute(const IndexRouteFacts& facts);
// Host vertices an in-place draw of `indexCount` indices draws.
uint32_t InPlaceIndexCount(uint32_t primitive, uint32_t indexCount);
// m: the indices to ask GetIndexBuffer for, 0 for no host index buffer.
uint32_t HostIndexCount(bool inPlace, uint32_t sourceSelect, bool noIndexed, uint32_t primitive,
                        uint32_t indexCount, uint32_t bufferCount);
// `vte` y of indices read in place by the shader (bit 0 set).
uint32_t InPlaceIndexFlags(uint32_t primitive, uint32_t sourceSelect, bool indices32,
                           uint32_t endian);
// Bytes from which a vertex fetch is read in place: MOVRA_DIRECT_FETCH_KB KiB (`kbText`, decimal;
// null when unset), else 16384 with early fences, else 4096. Text that is no decimal number is
// taken as unset.
uint64_t DirectFetchThreshold(const char* kbText, bool earlyFences);
bool ReadFetchInPlace(bool heapMapped, bool noDirectFetch, uint64_t size, uint64_t threshold,
                      bool dynamic);
// Bytes of vertex fetch `slot` the shader can reach in an auto-indexed draw of `indexCount`
// indices (none counts as one) from `firstIndex`, by VertexBufferReach (translator/reach_eval.h);
// 0 when it gives no bound (the whole fetch is copied).
uint64_t FetchBoundBytes(const DrawContext& context, const TranslatedShader& shader, uint32_t slot,
                         uint32_t firstIndex, uint32_t indexCount);

}  // namespace quab2gpu

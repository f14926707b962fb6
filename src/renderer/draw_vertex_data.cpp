/*
 * Turns a draw's guest index and vertex ranges into what the vertex shader and the host's input
 * stage read. ChooseIndexRoute picks between indices read in place and a converted list,
 * SetUpIndexBuffer may then give an in-place draw a host index buffer, and FillVertexFetches
 * writes a four-word record for each fetch slot. The steps hand results on through DrawSetup, so
 * the route comes before SetUpIndexBuffer, whose count and view RecordTopologyAndIndexBuffer
 * reads. The route rules work on plain values that the steps gather from registers and switches.
 */
#include "renderer/draw_vertex_data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "pipelines/compiled_shader.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "translator/reach_eval.h"
#include "uploads/dynamic_buffers.h"
#include "uploads/guest_heap.h"
#include "uploads/guest_upload.h"
#include "uploads/overwrite_check.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kRegIndexOffset = 0x2102;   // VGT_INDX_OFFSET
constexpr uint32_t kRegResetIndex = 0x2103;    // VGT_MULTI_PRIM_IB_RESET_INDX
constexpr uint32_t kRegPrimitiveSetup = 0x2205;
constexpr uint32_t kResetEnabledBit = 1u << 21;
constexpr uint32_t kRegFirstFloatConstant = 0x4000;
constexpr uint32_t kRegFirstVertexFetch = 0x4800;
constexpr uint32_t kAutoIndexBoundLimit = 4096;    // indices of a draw whose copies are bounded
constexpr uint64_t kBoundedFetchBytes = 16384;     // fetches above this size are bounded
constexpr uint64_t kBigCopyBytes = 262144;
constexpr uint64_t kBigCopyLines = 600;
constexpr uint32_t kTopologyTriangleList = 4;   // D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
constexpr uint32_t kTopologyTriangleStrip = 5;  // D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP

// Lets a step store its reason and fail in one statement. Callers pass string literals or static
// arrays, so the reason outlives the step.
bool Skip(DrawSetup& setup, const char* reason) {
  setup.dataSkip = reason;
  return false;
}

// Bytes per index. IndexAddress and its mask rely on this being a power of two.
uint32_t IndexUnit(const DrawSetup& setup) { return setup.indices32 ? 4u : 2u; }

// The index data's start, aligned down to the index size as the GPU reads it.
uint32_t IndexAddress(const DrawSetup& setup) {
  // For example, base 0x1003 becomes 0x1000 for 32-bit indices and 0x1002 for 16-bit ones.
  return setup.indexBase & ~(IndexUnit(setup) - 1);
}

// An address equal to the size already counts as outside, so once this returns false the
// subtraction kGuestPhysicalSize - address is at least 1 and cannot wrap.
bool OutsideView(uint32_t address) { return address >= kGuestPhysicalSize; }

// c cut to the indices that lie inside the physical view.
uint32_t ViewBufferCount(const DrawSetup& setup) {
  const uint32_t address = IndexAddress(setup);
  if (OutsideView(address)) return 0;
  // Whole indices only: 16-bit indices that start 6 bytes before the end of the view leave room
  // for 3, so a bufferCount of 10 becomes 3.
  const uint64_t fit = (kGuestPhysicalSize - address) / IndexUnit(setup);
  return static_cast<uint32_t>(std::min<uint64_t>(setup.bufferCount, fit));
}

// Kind-1 reach nodes read the vertex float constants of the thread's register file.
float ReadReachConstant(const void* context, uint32_t index, uint32_t component) {
  // Four registers per constant: constant 2, component 1 is register 0x4009. The register holds
  // the float's bit pattern, hence the memcpy rather than a conversion.
  const uint32_t bits = ReadViewRegister(*static_cast<const DrawContext*>(context),
                                         kRegFirstFloatConstant + 4 * index + component);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// MOVRA_DIRECT_FETCH_KB, read once.
uint64_t ProcessDirectFetchThreshold() {
  // Both the variable and the EarlyFences answer are fixed at the first call; later changes to
  // either have no effect.
  static const uint64_t threshold =
      DirectFetchThreshold(std::getenv("MOVRA_DIRECT_FETCH_KB"), EarlyFences());
  return threshold;
}

void TraceBigCopy(const DrawContext& context, const DrawSetup& setup, uint32_t slot,
                  uint32_t address, uint64_t bytes) {
  static Switch traceBigCopy("MOVRA_TRACE_BIGCOPY");
  static LogBudget lines;
  // The budget is asked last, so copies that are too small, or come while the trace is off, use up
  // none of its lines.
  if (!traceBigCopy.on || bytes < kBigCopyBytes || !lines.Take(kBigCopyLines)) return;
  LogPrintf("bigcopy: vf%u %08X %u bytes vs %016llx prim %u count %u src %u dma %08X size %u",
            slot, address, static_cast<uint32_t>(bytes),
            static_cast<unsigned long long>(context.vertexHash), setup.primitive,
            setup.indexCount, setup.sourceSelect, setup.indexBase, setup.indexSize);
}

}  // namespace

// ---- decisions ----

DynamicIndices DynamicIndexRule(uint32_t primitive, uint64_t indexBytes,
                                bool directDynamicIndices, bool earlyFences) {
  const bool quads = primitive == kPrimQuadList;
  // With this switch on, size and the triangle primitives no longer matter: only quads under early
  // fences can still turn out dynamic.
  if (directDynamicIndices) {
    return quads && earlyFences ? DynamicIndices::kAsk : DynamicIndices::kNo;
  }
  if (!quads && primitive != kPrimTriangleList && primitive != kPrimTriangleStrip)
    return DynamicIndices::kNo;
  // Small data is dynamic without a lookup: 8191 16-bit indices (16382 bytes) answer kYes, while
  // 8192 of them (16384 bytes) go on to the rules below.
  if (indexBytes < 16384) return DynamicIndices::kYes;
  if (quads && !earlyFences) return DynamicIndices::kNo;
  return DynamicIndices::kAsk;
}

// Counts the vertices of the triangle list that the shader expands the draw into. 7 list indices
// give 6, 10 quad indices give 2 whole quads and so 12, and a strip of 5 gives 3 triangles and so
// 9. Strips below 3 are caught first because the unsigned subtraction would wrap.
uint32_t InPlaceIndexCount(uint32_t primitive, uint32_t indexCount) {
  if (primitive == kPrimTriangleList) return indexCount - indexCount % 3;
  if (primitive == kPrimQuadList) return indexCount / 4 * 6;
  return indexCount < 3 ? 0 : 3 * (indexCount - 2);
}

IndexRoute DecideIndexRoute(const IndexRouteFacts& f) {
  IndexRoute route;
  const bool guest = f.sourceSelect == kIndexSourceGuest;
  const bool strip = f.primitive == kPrimTriangleStrip;
  // A restart is left to the host only for 16-bit strips whose reset index has 0xFFFF in its low
  // half. It needs a real index buffer, so noIndexed rules it out as well.
  route.stripCut = guest && !f.indices32 && strip && f.resetEnabled &&
                   (f.resetIndex & 0xFFFF) == 0xFFFF && !f.noStripCut && !f.noIndexed;
  // A strip with restarts that do not qualify as a strip cut must go through the converted list,
  // since the in-place count takes a strip as unbroken.
  const bool primitiveReadable = f.primitive == kPrimTriangleList ||
                                 f.primitive == kPrimQuadList ||
                                 (strip && (!f.resetEnabled || route.stripCut));
  // The count comparison applies to guest indices only, as an auto-indexed draw has no buffer to
  // run past. Odd source selects are not read in place.
  route.inPlace = f.heapMapped && !(guest && f.indexCount > f.bufferCount) && !f.noDirectIndex &&
                  !f.dynamic && (f.sourceSelect & 1) == 0 && primitiveReadable;
  if (route.inPlace) route.inPlaceCount = InPlaceIndexCount(f.primitive, f.indexCount);
  return route;
}

// Quads get 0 because the host draws here use only triangle lists and strips; the shader then
// expands them itself. A list of 10 indices asks for 9, and fewer than 3 indices ask for none.
uint32_t HostIndexCount(bool inPlace, uint32_t sourceSelect, bool noIndexed, uint32_t primitive,
                        uint32_t indexCount, uint32_t bufferCount) {
  if (!inPlace || sourceSelect != kIndexSourceGuest || noIndexed) return 0;
  if (primitive != kPrimTriangleList && primitive != kPrimTriangleStrip) return 0;
  uint32_t m = std::min(indexCount, bufferCount);
  if (primitive == kPrimTriangleList) m -= m % 3;
  return m >= 3 ? m : 0;
}

// The endian mode sits in bits 4-5. A 32-bit guest strip with endian 2 gives 1 + 2 + 4 + 32 = 39.
uint32_t InPlaceIndexFlags(uint32_t primitive, uint32_t sourceSelect, bool indices32,
                           uint32_t endian) {
  uint32_t flags = 1;
  if (primitive == kPrimTriangleStrip) flags |= 2;
  if (indices32) flags |= 4;
  if (sourceSelect == kIndexSourceAuto) flags |= 8;
  flags |= (endian & 3) << 4;
  if (primitive == kPrimQuadList) flags |= 64;
  return flags;
}

uint64_t DirectFetchThreshold(const char* kbText, bool earlyFences) {
  if (kbText != nullptr && *kbText != '\0') {
    char* end = nullptr;
    const unsigned long long kb = std::strtoull(kbText, &end, 10);
    // The whole text must be digits that strtoull consumed: "8" gives 8192, "8k" falls back to the
    // default. A leading minus is refused because strtoull would wrap it to a large value, and the
    // upper limit keeps the multiplication by 1024 from overflowing.
    if (*end == '\0' && kbText[0] != '-' && kb <= (~0ull >> 10)) return kb * 1024;
  }
  return earlyFences ? 16384 : 4096;
}

bool ReadFetchInPlace(bool heapMapped, bool noDirectFetch, uint64_t size, uint64_t threshold,
                      bool dynamic) {
  return heapMapped && !noDirectFetch && size >= threshold && !dynamic;
}

// ReachConstants carries the context as an untyped pointer, which ReadReachConstant casts back, so
// the two must agree on the type.
uint64_t FetchBoundBytes(const DrawContext& context, const TranslatedShader& shader, uint32_t slot,
                         uint32_t firstIndex, uint32_t indexCount) {
  const ReachConstants constants{ReadReachConstant, &context};
  const ReachBound bound =
      VertexBufferReach(shader.reachNodes, shader.fetchReaches, slot, firstIndex,
                        indexCount == 0 ? 1 : indexCount, constants);
  return bound.wholeBuffer ? 0 : bound.bytes;
}

float EvalFetchExpr(const DrawContext& context, const std::vector<ReachNode>& nodes,
                    uint32_t node, float x) {
  // Index values are whole numbers from 0 on; a list the evaluator refuses gives 0.
  const ReachConstants constants{ReadReachConstant, &context};
  float value = 0.0f;
  // The test keeps negative and NaN inputs away from the cast, whose result would be undefined for
  // them; both evaluate at index 0.
  EvaluateReachNode(nodes.data(), nodes.size(), node, x > 0.0f ? static_cast<uint32_t>(x) : 0u,
                    constants, value);
  return value;
}

// ---- steps ----

bool ChooseIndexRoute(DrawContext& context, DrawSetup& setup) {
  // Every result is cleared before the first exit, so a skipped draw cannot carry a route or a
  // list over from an earlier one.
  setup.indicesInPlace = false;
  setup.inPlaceCount = 0;
  setup.stripCut = false;
  setup.dynamicIndices = false;
  setup.converted = nullptr;
  setup.dataSkip = nullptr;

  const bool guest = setup.sourceSelect == kIndexSourceGuest;
  if (guest && setup.indexCount != 0 && OutsideView(IndexAddress(setup)))
    return Skip(setup, kSkipIndexOutside);

  RendererSwitches& live = LiveSwitches();
  static Switch directDynamicIndices("MOVRA_DIRECT_DYNAMIC_INDICES");
  const uint32_t bufferCount = ViewBufferCount(setup);
  // The count is already cut to the 512 MiB view, so this product fits in 32 bits.
  const uint32_t indexBytes = bufferCount * IndexUnit(setup);
  const uint32_t primitiveSetup = ReadViewRegister(context, kRegPrimitiveSetup);

  IndexRouteFacts facts;
  facts.primitive = setup.primitive;
  facts.sourceSelect = setup.sourceSelect;
  facts.indices32 = setup.indices32;
  facts.indexCount = setup.indexCount;
  facts.bufferCount = bufferCount;
  facts.heapMapped = GuestBuffer() != nullptr;
  facts.resetEnabled = (primitiveSetup & kResetEnabledBit) != 0;
  facts.resetIndex = ReadViewRegister(context, kRegResetIndex);
  facts.noStripCut = live.noStripCut.on;
  facts.noIndexed = live.noIndexed.on;
  facts.noDirectIndex = live.noDirectIndex.on;

  // Auto-indexed draws have no index data that could change, so they stay at kNo.
  DynamicIndices dynamic = DynamicIndices::kNo;
  if (guest)
    dynamic = DynamicIndexRule(setup.primitive, indexBytes, directDynamicIndices.on,
                               EarlyFences());
  facts.dynamic = dynamic == DynamicIndices::kYes;
  // The first decision takes kAsk as not dynamic; if even that is not in place, the lookup below
  // could not change anything.
  IndexRoute route = DecideIndexRoute(facts);
  // The hash behind IsDynamicBuffer is asked for only where the answer can change the route.
  if (route.inPlace && dynamic == DynamicIndices::kAsk &&
      IsDynamicBuffer(setup.indexBase & 0x1FFFFFFF, indexBytes)) {
    facts.dynamic = true;
    route = DecideIndexRoute(facts);
  }
  setup.dynamicIndices = facts.dynamic;

  if (route.inPlace) {
    if (guest) TraceOverwrite(setup.indexBase & 0x1FFFFFFF, indexBytes, true, context.vertexHash);
    // The range can be read, but holds no whole primitive, such as a list of 2 indices.
    if (route.inPlaceCount == 0) return Skip(setup, "primitive");
    setup.indicesInPlace = true;
    setup.inPlaceCount = route.inPlaceCount;
    setup.stripCut = route.stripCut;
    return true;
  }
  // The fallback for everything not read in place: restarts, odd source selects, dynamic data and
  // other primitives. A null entry and an empty list both mean nothing to draw.
  IndexListEntry* entry =
      PrepareIndices(context, setup.initiator, setup.indexBase, setup.indexSize);
  if (entry == nullptr || entry->entries.empty()) return Skip(setup, "primitive");
  setup.converted = entry;
  return true;
}

bool CopyConvertedIndices(DrawContext&, DrawSetup& setup) {
  IndexListEntry* entry = setup.converted;
  if (entry == nullptr) return true;
  const int64_t frame = static_cast<int64_t>(FrameCounter());
  // The entry remembers the frame of its last copy, so several draws of one list in a frame share
  // a single copy. An offset from an earlier frame is useless, because each frame slot has its own
  // ring.
  if (entry->ringFrame == frame) return true;
  const uint64_t bytes = entry->entries.size() * sizeof(uint32_t);
  const uint64_t offset = RingAlloc(bytes, 16);
  if (offset == kRingFull) return Skip(setup, "ring full");
  std::memcpy(CurrentFrameSlot().ringBase + offset, entry->entries.data(), bytes);
  // Stamped only after the copy: when the ring is full the entry stays unmarked and a later draw
  // does not use a stale offset.
  entry->ringFrame = frame;
  entry->ringOffset = offset;
  return true;
}

// Each record holds the heap address or ring offset, the endian mode, 1 for the heap or 0 for the
// ring, and the fetch's size in dwords. A failure in mid-loop leaves earlier slots filled, so the
// caller must honour the false and drop the draw.
bool FillVertexFetches(DrawContext& context, DrawSetup& setup) {
  setup.dataSkip = nullptr;
  if (setup.vertex == nullptr) return true;
  VSConstants& block = VertexBlock(setup);
  const TranslatedShader& shader = setup.vertex->translated;
  const RendererSwitches& live = LiveSwitches();
  const bool heapMapped = GuestBuffer() != nullptr;
  const uint64_t threshold = ProcessDirectFetchThreshold();
  // Only auto-indexed draws can be bounded cheaply: their index range follows from the first index
  // and the count, without scanning any index data.
  const bool boundable = setup.sourceSelect == kIndexSourceAuto &&
                         setup.indexCount <= kAutoIndexBoundLimit && !shader.fetchReaches.empty();

  for (uint32_t slot : shader.vertexFetchConstants) {
    // The draw path skips shaders listing slot 96 or more before this step.
    if (slot >= kVertexFetchConstants) continue;
    // Two registers per slot, so slot 3 is read from 0x4806 and 0x4807.
    const uint32_t first = ReadViewRegister(context, kRegFirstVertexFetch + 2 * slot);
    const uint32_t second = ReadViewRegister(context, kRegFirstVertexFetch + 2 * slot + 1);
    const uint32_t address = first & ~3u;
    const uint32_t endian = second & 3;
    uint64_t size = second & 0x03FFFFFC;
    uint32_t* vf = block.vf[slot];
    std::memset(vf, 0, sizeof(block.vf[slot]));
    if (OutsideView(address)) {
      // An outside address matters only when there are bytes to read; an empty fetch goes on with
      // size 0.
      if (size != 0) return Skip(setup, kSkipVertexOutside);
    } else {
      size = std::min<uint64_t>(size, kGuestPhysicalSize - address);
    }
    const uint32_t physical = address & 0x1FFFFFFF;
    // This stays the size of the whole fetch even when fewer bytes are copied below. With
    // noFetchBounds on, the largest value stands in and no longer limits anything.
    const uint32_t dwords =
        live.noFetchBounds.on ? 0xFFFFFFFFu : static_cast<uint32_t>(size / 4);

    // IsDynamicBuffer is asked only after the cheap tests pass, which is why ReadFetchInPlace gets
    // false for dynamic here.
    if (ReadFetchInPlace(heapMapped, live.noDirectFetch.on, size, threshold, false) &&
        !IsDynamicBuffer(physical, static_cast<uint32_t>(size))) {
      TraceOverwrite(physical, static_cast<uint32_t>(size), false, context.vertexHash);
      vf[0] = physical;
      vf[1] = endian;
      vf[2] = 1;
      vf[3] = dwords;
      continue;
    }

    // MOVRA_TRACE_MIDSIZE's change trace of copied vertex data belongs here (the draw path's
    // traces), before the copy is bounded.

    uint64_t upload = size;
    if (boundable && size > kBoundedFetchBytes) {
      const uint32_t firstIndex = ReadViewRegister(context, kRegIndexOffset) & 0xFFFFFF;
      const uint64_t bound =
          FetchBoundBytes(context, shader, slot, firstIndex, setup.indexCount);
      // The bound may only shorten the copy; 0 means no bound was found. The copy still starts at
      // the fetch's own address, so offsets computed by the shader stay valid.
      if (bound != 0 && bound < size) upload = bound;
    }
    TraceBigCopy(context, setup, slot, physical, upload);
    const uint64_t offset =
        UploadGuestRange(physical | kGuestPhysicalBase, static_cast<uint32_t>(upload));
    if (offset == kRingFull) return Skip(setup, "ring full");
    vf[0] = static_cast<uint32_t>(offset);
    vf[1] = endian;
    vf[2] = 0;
    vf[3] = dwords;
  }
  return true;
}

bool SetUpIndexBuffer(DrawContext& context, DrawSetup& setup) {
  setup.dataSkip = nullptr;
  VSConstants& block = VertexBlock(setup);
  // A converted draw keeps these zeros. Clear bit 0 of vte y tells it apart from indices read in
  // place.
  block.vte[1] = 0;
  block.vte[2] = 0;
  block.vte[3] = 0;
  setup.indexView = {};

  const uint32_t address = IndexAddress(setup) & 0x1FFFFFFF;
  uint32_t m = HostIndexCount(setup.indicesInPlace, setup.sourceSelect, LiveSwitches().noIndexed.on,
                              setup.primitive, setup.indexCount, ViewBufferCount(setup));
  // Without a host buffer the draw falls back to the shader reading the indices itself, and the
  // view is cleared so that nothing of the failed request remains.
  if (m != 0 && !GetIndexBuffer(context, address, m, setup.indices32, setup.endian,
                                setup.indexView)) {
    m = 0;
    setup.indexView = {};
  }
  setup.indexBufferCount = m;
  // That fallback cannot serve a strip with cuts: the shader's expansion would run triangles
  // across the 0xFFFF entries.
  if (setup.stripCut && setup.indicesInPlace && m == 0) return Skip(setup, "strip cut");

  if (m != 0) {
    // 9 is bits 0 and 3, the flags of an auto-indexed triangle list: the host has already fetched
    // and assembled the indices, so the shader must not look them up again.
    block.vte[1] = 9;
    block.vte[3] = ReadViewRegister(context, kRegIndexOffset);
  } else if (setup.indicesInPlace) {
    block.vte[1] =
        InPlaceIndexFlags(setup.primitive, setup.sourceSelect, setup.indices32, setup.endian);
    block.vte[2] = address;
    block.vte[3] = ReadViewRegister(context, kRegIndexOffset);
  }
  return true;
}

void RecordTopologyAndIndexBuffer(DrawContext& context, DrawSetup& setup) {
  const bool indexed = setup.indexBufferCount != 0;
  // Strips reach the host as strips only with an index buffer. In-place expansion and converted
  // lists both produce separate triangles.
  setup.topology = indexed && setup.primitive == kPrimTriangleStrip ? kTopologyTriangleStrip
                                                                    : kTopologyTriangleList;
  CachedDrawState& cache = CurrentDrawCache(context);
  CommandRecorder& recorder = CurrentRecorder(context);
  if (cache.topology != setup.topology) {
    recorder.Append(kOpTopology, rec::Value{setup.topology});
    cache.topology = setup.topology;
  }
  // The cached index buffer is left as it is, since a draw without one does not disturb the
  // binding and a later indexed draw may still match it.
  if (!indexed) return;
  const D3D12_INDEX_BUFFER_VIEW& view = setup.indexView;
  const uint32_t format = static_cast<uint32_t>(view.Format);
  if (cache.indexBuffer.address != view.BufferLocation ||
      cache.indexBuffer.size != view.SizeInBytes || cache.indexBuffer.format != format) {
    recorder.Append(kOpIndexBuffer, rec::IndexBuffer{view.BufferLocation, view.SizeInBytes, format});
    cache.indexBuffer.address = view.BufferLocation;
    cache.indexBuffer.size = view.SizeInBytes;
    cache.indexBuffer.format = format;
  }
}

}  // namespace quab2gpu

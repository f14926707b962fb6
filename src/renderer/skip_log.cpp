/*
 * Keeps two diagnostics for draws: a per-frame tally of skipped draws, and a check that draws with
 * the same input get the same host state from frame to frame. Skips gather under one lock and are
 * written out when the first skip of a later frame arrives. For the check, a draw's state is
 * reduced to hashes in a record, records gather in the current list, and the first check in a new
 * frame compares that list with the one from two frames earlier before rotating all three. The
 * check has to run before the new frame's first record is appended, or that record would count
 * towards the old frame. Both logs have fixed line limits.
 */
#include "renderer/skip_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/switches.h"
#include "pipelines/compiled_shader.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "uploads/guest_range_hash.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

constexpr uint32_t kMaxSummaries = 600;
constexpr size_t kMaxSamples = 4;
constexpr size_t kSampleChars = 95;
constexpr uint32_t kMaxUnstableLines = 400;
// Limit for one frame's comparison; kMaxUnstableLines limits all comparisons together until the
// next reset.
constexpr uint32_t kMaxDifferences = 12;

constexpr uint32_t kVertexFetchWord0 = 0x4800;  // slot k: 0x4800 + 2k and 0x4801 + 2k
constexpr uint64_t kVertexContentBytes = 1ull << 20;
constexpr uint64_t kVertexDataBytes = 4ull << 20;
constexpr uint64_t kIndexDataBytes = 4ull << 20;

// One FNV-1a 64 step over a whole value.
constexpr uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * kFnvPrime; }

struct SkipLog {
  std::mutex lock;
  uint64_t frame = 0;  // the frame the collected reasons belong to
  std::map<std::string, uint32_t> reasons;
  std::vector<std::string> samples;
  uint32_t summaries = 0;  // summary lines asked for; stops counting past the limit
};

SkipLog& Skips() {
  static SkipLog* log = new SkipLog;  // drawing threads may log while the process ends
  return *log;
}

// The three frames' records. The draw path calls the check and the append from one thread at a
// time outside pieces, but pieces draw on several threads at once: one lock covers both.
struct UnstableRecords {
  std::mutex lock;
  std::vector<DrawRecord> twoBefore;
  std::vector<DrawRecord> previous;
  std::vector<DrawRecord> current;
};

// Allocated once and never freed, so threads still drawing at process exit find the lock and lists
// intact.
UnstableRecords& Records() {
  static UnstableRecords* records = new UnstableRecords;
  return *records;
}

std::atomic<uint32_t>& UnstableLines() {
  static std::atomic<uint32_t> lines{0};
  return lines;
}

// Holds -1 when no frame has been checked since the last reset.
std::atomic<int64_t>& LastCheckedFrame() { return RendererGlobalValues().lastUnstableCheckFrame; }

// The caller holds log.lock and clears the lists afterwards, so a frame past the limit is dropped
// and not carried over. The map sorts the reasons by text, and a reason met three times is written
// as the reason followed by " x3; ".
void FlushSummary(SkipLog& log) {
  if (log.reasons.empty()) return;
  if (log.summaries >= kMaxSummaries) return;
  ++log.summaries;
  std::string text;
  for (const auto& [reason, count] : log.reasons) {
    text += reason;
    text += " x";
    text += std::to_string(count);
    text += "; ";
  }
  for (const std::string& sample : log.samples) {
    text += sample;
    text += "; ";
  }
  LogPrintf("skips: frame %llu: %s", static_cast<unsigned long long>(log.frame), text.c_str());
}

void ClearLists(UnstableRecords& records) {
  records.twoBefore.clear();
  records.previous.clear();
  records.current.clear();
}

// The guest range of vertex fetch slot `slot` as its fetch constant names it: the address with
// the fetch type cleared, the size field (bits 2-25) as bytes.
struct FetchRange {
  uint32_t address;
  uint64_t bytes;
};
FetchRange VertexFetchRange(const DrawContext& context, uint32_t slot) {
  const uint32_t word0 = ReadViewRegister(context, kVertexFetchWord0 + 2 * slot);
  const uint32_t word1 = ReadViewRegister(context, kVertexFetchWord0 + 2 * slot + 1);
  // The size field counts 4-byte words and starts at bit 2, so masking alone yields bytes: word1
  // 0x103 gives 0x100, which is 64 words or 256 bytes.
  return FetchRange{word0 & ~3u, word1 & 0x03FFFFFCu};
}

uint64_t PointerBits(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Copies the bits, as reading a float through an integer pointer would be undefined behaviour.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A 16-byte record as two 64-bit halves, low half first.
uint64_t MixRecord(uint64_t h, const void* record) {
  uint64_t halves[2];
  std::memcpy(halves, record, sizeof halves);
  return Mix(Mix(h, halves[0]), halves[1]);
}

// Indexed by f in CompareFrames, so the order must match the was and is arrays there.
const char* const kFieldNames[] = {
    "vertices", "indices", "textures", "pipeline", "scissor", "tile merge",
    "vertex data (the game rewrote it)", "index data (the game rewrote it)",
};

// The caller holds records.lock. Draws are paired by their position in the frame, and hashes are
// compared, so a line tells which part changed but not how.
void CompareFrames(DrawContext& context, const UnstableRecords& records, uint64_t frame) {
  const std::vector<DrawRecord>& now = records.current;
  const std::vector<DrawRecord>& before = records.twoBefore;
  // With different draw counts the positions no longer pair up, so one line reports the counts and
  // the comparison ends.
  if (now.size() != before.size()) {
    if (TakeUnstableLine())
      LogPrintf("unstable: frame %llu has %zu draws, two frames before %zu",
                static_cast<unsigned long long>(frame), now.size(), before.size());
    return;
  }
  uint32_t differences = 0;
  for (size_t j = 0; j < now.size() && differences < kMaxDifferences &&
                     UnstableLines().load(std::memory_order_relaxed) < kMaxUnstableLines;
       ++j) {
    const DrawRecord& a = before[j];
    const DrawRecord& b = now[j];
    // A different input may rightly lead to different host state, so only pairs with equal input
    // are compared.
    if (a.input != b.input) continue;
    const uint64_t was[] = {a.vertices, a.indices,  a.textures,   a.pipeline,
                            a.scissor,  a.tileMerge, a.vertexData, a.indexData};
    const uint64_t is[] = {b.vertices, b.indices,  b.textures,   b.pipeline,
                           b.scissor,  b.tileMerge, b.vertexData, b.indexData};
    for (size_t f = 0; f < std::size(was) && differences < kMaxDifferences; ++f) {
      if (was[f] == is[f]) continue;
      ++differences;
      // Other threads can use up the shared line limit between the loop's test and this point.
      if (!TakeUnstableLine()) return;
      LogPrintf("unstable: frame %llu draw %zu (vs %016llx ps %016llx, initiator %08X, vertex "
                "fetch %08X %08X, indices %08X %08X): same input, %s differ (%016llx -> %016llx)",
                static_cast<unsigned long long>(frame), j,
                static_cast<unsigned long long>(b.vertexShader),
                static_cast<unsigned long long>(b.pixelShader), b.initiator, b.vertexFetch,
                ReadViewRegister(context, kVertexFetchWord0 + 1), b.indexBase, b.indexSize,
                kFieldNames[f], static_cast<unsigned long long>(was[f]),
                static_cast<unsigned long long>(is[f]));
    }
  }
}

}  // namespace

void LogSkip(DrawContext& context, const char* reason, uint32_t initiator) {
  if (LiveSwitches().logSkips.on) {
    SkipLog& log = Skips();
    std::lock_guard<std::mutex> hold(log.lock);
    const uint64_t frame = FrameCounter();
    // The first skip of a new frame writes out the previous tally. A frame's summary therefore
    // appears only once a later frame skips something.
    if (frame != log.frame) {
      FlushSummary(log);
      log.reasons.clear();
      log.samples.clear();
      log.frame = frame;
    }
    ++log.reasons[reason];
    if (log.samples.size() < kMaxSamples) {
      // Longer text is cut at 95 characters, leaving room for the terminator. Only the upper 32
      // bits of each hash are shown.
      char sample[kSampleChars + 1];
      std::snprintf(sample, sizeof sample, "%s vs %08llx ps %08llx", reason,
                    static_cast<unsigned long long>(context.vertexHash >> 32),
                    static_cast<unsigned long long>(context.pixelHash >> 32));
      log.samples.emplace_back(sample);
    }
  }

  uint64_t traced = DrawTraceFrame();
  if (traced == 0) traced = LoadSwitches().traceDraws;
  // The traced frame number is one above the counter, so 5 selects the frame during which the
  // counter reads 4. Zero means no trace.
  if (traced != 0 && traced == FrameCounter() + 1)
    LogPrintf("skip draw (%s): prim %u count %u mode %u vs %016llx ps %016llx", reason,
              initiator & 0x3F, initiator >> 16, ReadViewRegister(context, reg::kModeControl) & 7,
              static_cast<unsigned long long>(context.vertexHash),
              static_cast<unsigned long long>(context.pixelHash));
}

// Each step depends on the ones before it, so the order of the mixes is part of the hash. Hashes
// can be compared only if they were made with the same order and register ranges.
uint64_t DrawStateHash(const DrawContext& context, uint32_t initiator, uint32_t indexBase,
                       uint32_t indexSize, uint64_t vertexHash, uint64_t pixelHash) {
  uint64_t h = kFnvBasis;
  h = Mix(h, initiator);
  h = Mix(h, indexBase);
  h = Mix(h, indexSize);
  h = Mix(h, vertexHash);
  h = Mix(h, pixelHash);
  for (uint32_t index = 0x2000; index <= 0x23FF; ++index) {
    if (index == reg::kWindowOffset) continue;  // moves with the tile, not with the draw
    h = Mix(h, ReadViewRegister(context, index));
  }
  // This range includes the vertex fetch constants at 0x4800, so draws with equal hashes also name
  // the same vertex ranges.
  for (uint32_t index = 0x4000; index <= 0x497F; ++index)
    h = Mix(h, ReadViewRegister(context, index));
  return h;
}

// After a reset, a comparison needs three frames of lists. If checks start in frame 10, the lists
// of 10 and 11 are only stored, and the check in frame 13 is the first to compare, setting 12
// against 10.
void CheckUnstableFrame(DrawContext& context) {
  UnstableRecords& records = Records();
  std::lock_guard<std::mutex> hold(records.lock);
  const int64_t frame = static_cast<int64_t>(FrameCounter());
  const int64_t last = LastCheckedFrame().load(std::memory_order_relaxed);
  // Later calls in the same frame stop here, so the lists rotate once per frame however many
  // threads call.
  if (last == frame) return;
  // Here the current list still holds the draws of the last checked frame, which is why that
  // number is passed on and not the new one.
  if (last != -1 && !records.twoBefore.empty() &&
      UnstableLines().load(std::memory_order_relaxed) < kMaxUnstableLines)
    CompareFrames(context, records, static_cast<uint64_t>(last));
  // The oldest list becomes the new current one, keeping its storage.
  std::swap(records.twoBefore, records.previous);
  std::swap(records.previous, records.current);
  records.current.clear();
  LastCheckedFrame().store(frame, std::memory_order_relaxed);
}

void AppendDrawRecord(const DrawRecord& record) {
  UnstableRecords& records = Records();
  std::lock_guard<std::mutex> hold(records.lock);
  records.current.push_back(record);
}

// Splits the host state into separate hashes so that a mismatch can be put down to one of them.
// The two data hashes cover guest memory itself, which tells a rewrite by the game apart from a
// change in what the renderer bound.
void FillDrawRecord(const DrawContext& context, const DrawSetup& setup, DrawRecord& record) {
  const uint64_t vertexHash = context.vertexHash;
  const uint64_t pixelHash = context.pixelHash;
  record.input = DrawStateHash(context, setup.initiator, setup.indexBase, setup.indexSize,
                               vertexHash, pixelHash);

  const auto* vs = reinterpret_cast<const VSConstants*>(setup.vs);
  const auto* ps = reinterpret_cast<const PSConstants*>(setup.ps);
  static const std::vector<uint32_t> kNoSlots;
  const std::vector<uint32_t>& slots =
      setup.vertex != nullptr ? setup.vertex->translated.vertexFetchConstants : kNoSlots;

  uint64_t vertices = kFnvBasis;
  uint64_t vertexData = 0;
  for (const uint32_t slot : slots) {
    if (slot >= kVertexFetchConstants) continue;  // such draws are skipped before they get here
    const FetchRange range = VertexFetchRange(context, slot);
    // Nonzero means the shader constants give the position of the data, and that position is mixed
    // in. Otherwise a hash of the content, over at most 1 MiB, stands in for it.
    const uint32_t inPlace = vs != nullptr ? vs->vf[slot][2] : 0;
    vertices = Mix(vertices, slot);
    vertices = Mix(vertices, inPlace);
    vertices = Mix(vertices, inPlace != 0 ? vs->vf[slot][0]
                                          : ContentHashGuestRange(
                                                range.address,
                                                std::min(range.bytes, kVertexContentBytes), 64));
    // Taken in both cases, so rewritten vertices show up even when their position stayed the same.
    vertexData = Mix(vertexData, ContentHashGuestRange(
                                     range.address, std::min(range.bytes, kVertexDataBytes), 4));
  }
  record.vertices = vertices;
  record.vertexData = vertexData;

  uint64_t indices = 0;
  indices = Mix(indices, setup.indexBufferCount);
  indices = Mix(indices, setup.indexView.BufferLocation);
  // The pointer counts by identity: the same indices converted into another object give a
  // different hash.
  indices = Mix(indices, PointerBits(setup.converted));
  indices = Mix(indices, setup.converted != nullptr ? setup.converted->ringOffset : 0);
  record.indices = indices;

  uint64_t textures = 0;
  if (ps != nullptr) {
    for (uint32_t slot = 0; slot < 32; ++slot) {
      // Slots outside the mask are left out, so stale constants there cannot cause a false
      // difference.
      if (!(setup.textureMask & (1u << slot))) continue;
      textures = MixRecord(textures, ps->tinfo[slot]);
      textures = MixRecord(textures, ps->tbias[slot]);
    }
  }
  record.textures = textures;

  record.pipeline = PointerBits(setup.pipeline);

  uint64_t scissor = 0;
  // Widening through int64_t extends the sign, so a left edge of -1 mixes in as all ones.
  scissor = Mix(scissor, static_cast<uint64_t>(static_cast<int64_t>(setup.hostScissor.left)));
  scissor = Mix(scissor, static_cast<uint64_t>(static_cast<int64_t>(setup.hostScissor.top)));
  scissor = Mix(scissor, static_cast<uint64_t>(static_cast<int64_t>(setup.hostScissor.right)));
  scissor = Mix(scissor, static_cast<uint64_t>(static_cast<int64_t>(setup.hostScissor.bottom)));
  // The corner enters by its exact bits, so 0.0 and -0.0 count as different. The two coordinates
  // are spread differently so that swapping them changes the result.
  scissor ^= static_cast<uint64_t>(FloatBits(setup.viewport.TopLeftX)) * 0x9E3779B97F4A7C15ull;
  scissor ^= static_cast<uint64_t>(FloatBits(setup.viewport.TopLeftY)) << 32;
  record.scissor = scissor;

  // The pass is a tall pass merged from column tiles.
  record.tileMerge = context.placementMerged ? 1 : 0;

  record.indexData = 0;
  // Draws without an index address or with a zero count keep 0 here, so they match each other in
  // this field.
  if (setup.indexBase != 0 && setup.bufferCount != 0) {
    const uint32_t elementBytes = setup.indices32 ? 4 : 2;
    const uint64_t bytes = static_cast<uint64_t>(setup.bufferCount) * elementBytes;
    // Rounds the address down to a whole index: 0x1003 becomes 0x1002 for 16-bit indices and
    // 0x1000 for 32-bit ones.
    record.indexData = ContentHashGuestRange(setup.indexBase & ~(elementBytes - 1),
                                             std::min(bytes, kIndexDataBytes), 4);
  }

  record.vertexShader = vertexHash;
  record.pixelShader = pixelHash;
  record.initiator = setup.initiator;
  record.vertexFetch = ReadViewRegister(context, kVertexFetchWord0);
  record.indexBase = setup.indexBase;
  record.indexSize = setup.indexSize;
}

bool TraceUnstable() {
  static Switch traceUnstable("MOVRA_TRACE_UNSTABLE");
  static std::atomic<bool> wasOn{false};
  const bool on = traceUnstable.on;
  // The exchange lets only one thread see the change from off to on, so the check is reset once.
  // The reset takes the records lock, so this must not be called while holding it.
  if (wasOn.exchange(on, std::memory_order_relaxed) != on && on) ResetUnstableCheck();
  return on;
}

void ResetUnstableCheck() {
  UnstableRecords& records = Records();
  std::lock_guard<std::mutex> hold(records.lock);
  ClearLists(records);
  // With -1 stored, the next check runs even if it falls in the frame that was checked last.
  LastCheckedFrame().store(-1, std::memory_order_relaxed);
  UnstableLines().store(0, std::memory_order_relaxed);
}

// Takes no lock, so CompareFrames can call it while the records lock is held. The count goes up by
// compare and exchange, so it stops at exactly 400 even when threads race for the last line; a
// failed exchange reloads seen and the limit is tested again.
bool TakeUnstableLine() {
  std::atomic<uint32_t>& lines = UnstableLines();
  uint32_t seen = lines.load(std::memory_order_relaxed);
  while (seen < kMaxUnstableLines) {
    if (lines.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void ResetSkipLogForTest() {
  SkipLog& log = Skips();
  std::lock_guard<std::mutex> hold(log.lock);
  // With the current frame stored, the next skip in this frame joins the empty tally and does not
  // trigger a flush.
  log.frame = FrameCounter();
  log.reasons.clear();
  log.samples.clear();
  log.summaries = 0;
}

}  // namespace quab2gpu

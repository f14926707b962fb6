#include "command_processor/lookahead_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "command_processor/draw_context.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "platform/guarded_copy.h"
#include "xenos/pm4_packet.h"
#include "xenos/shader_hash.h"
#include "xenos/ucode_decode.h"
#include "xenos/ucode_program.h"

namespace quab2gpu {
namespace {

// The registers the scan follows: render state, shader constants, fetch constants. Writes
// elsewhere have no part in a pipeline and are not followed.
constexpr uint32_t kWindowFirst = 0x2000;
constexpr uint32_t kWindowEnd = 0x5000;
constexpr uint32_t kIndirectBufferDwordMask = 0xFFFFF;
constexpr uint32_t kMaxShaderLoadDwords = 65536;
// Shader loads repeat before almost every draw: what a scan learned of a load's words is kept
// for later scans, and forgotten whole once this many different loads were seen.
constexpr size_t kShaderMemoLimit = 2048;
// Buffers are read in place once their pages are known readable; a scan learns that per block
// of the physical view, so buffers that share blocks cost one look at the address space.
constexpr uint32_t kBlockShift = 16;
constexpr uint32_t kBlocks = (kGuestPartMask + 1) >> kBlockShift;
constexpr uint32_t kPhysicalView = 0xA0000000;

// What the scan learned of one shader load's words.
struct ShaderMemoEntry {
  std::vector<uint32_t> loaded;  // the words as loaded, to tell a collision from a hit
  uint32_t type = 0;
  uint64_t hash = 0;  // 0: not a program the translator takes
  std::shared_ptr<const std::vector<uint32_t>> program;  // its first `length` words
};

// Command-processor thread only.
struct ScanState {
  alignas(64) uint32_t registers[kRegisterCount] = {};  // guest byte order; the window used
  uint64_t predMask = 0;
  uint64_t predSelect = 0;
  LookaheadShader halves[2];  // vertex, pixel
  LookaheadScanCounts counts;
  LookaheadSink sink{};
  uint32_t straddling[pm4::kMaxPacketDwords];  // a ring packet across the ring's end
  std::vector<uint32_t> wrapped[kLookaheadFollowDepth + 2];  // buffers across the top of memory
  std::vector<uint32_t> loadWords;             // words of a shader load from memory
  std::unordered_multimap<uint64_t, ShaderMemoEntry> shaderMemo;
  uint64_t readableBlocks[kBlocks / 64] = {};  // of this scan
  LogBudget unreadableBuffer;
  LogBudget unreadableWords;
};

ScanState& State() {
  static ScanState* state = new ScanState;
  return *state;
}

uint32_t Host32(uint32_t guestOrder) { return __builtin_bswap32(guestOrder); }

// `count` values (guest order) for registers from `first` on, as the executor writes a range:
// the first register masked to the file and the range clipped at its end; only the window's part
// is kept.
void WriteRange(ScanState& state, uint32_t first, const uint32_t* values, uint32_t count) {
  first &= kRegisterCount - 1;
  const uint32_t end = first + std::min(count, kRegisterCount - first);
  const uint32_t lo = std::max(first, kWindowFirst);
  const uint32_t hi = std::min(end, kWindowEnd);
  if (lo >= hi) return;
  std::memcpy(state.registers + lo, values + (lo - first), 4 * size_t{hi - lo});
}

// Copies `dwords` dwords at guest offset `offset`, going on at the start of its part past its
// end, through the guarded copy. False when a word could not be read (the words before it may
// have been copied).
bool CopyGuest(uint32_t* destination, uint32_t offset, uint32_t dwords) {
  const uint32_t first = std::min(dwords, DwordsToPartEnd(offset));
  if (!GuardedCopy(destination, GuestPointer(offset), first)) return false;
  if (first == dwords) return true;
  return GuardedCopy(destination + first, GuestPointer(GuestDwordAfter(offset, first)),
                     dwords - first);
}

// A key of a load's words that needs no pass over all of them; the memo's entries are compared
// whole.
uint64_t SampleKey(const uint32_t* words, uint32_t count, uint32_t type) {
  uint64_t key = (uint64_t{count} << 2 | type) * 0x9E3779B97F4A7C15ull;
  const uint32_t picks[4] = {0, count / 3, 2 * count / 3, count - 1};
  for (uint32_t i : picks) key = (key ^ words[i]) * 0xFF51AFD7ED558CCDull;
  return key ^ (key >> 31);
}

const ShaderMemoEntry& LearnShader(ScanState& state, uint32_t type, const uint32_t* words,
                                   uint32_t count) {
  const uint64_t key = SampleKey(words, count, type);
  auto [first, last] = state.shaderMemo.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const ShaderMemoEntry& entry = it->second;
    if (entry.type == type && entry.loaded.size() == count &&
        std::memcmp(entry.loaded.data(), words, 4 * size_t{count}) == 0)
      return entry;
  }
  if (state.shaderMemo.size() >= kShaderMemoLimit) state.shaderMemo.clear();
  ShaderMemoEntry entry;
  entry.loaded.assign(words, words + count);
  entry.type = type;
  // The shader intake's measure and name, so a draw met here keys what the draw will key.
  const uint32_t length = UcodeProgramLength(words, count);
  if (length != 0) {
    UcodeProgram program;
    ParseUcodeProgram(program, words, length, type ? 1 : 0);
    if (AluOpcodesKnown(program)) {
      entry.hash = ShaderHash(words, length, type);
      entry.program = std::make_shared<const std::vector<uint32_t>>(words, words + length);
    }
  }
  return state.shaderMemo.emplace(key, std::move(entry))->second;
}

// A shader load met by the scan: the half of its type holds it from now on, or nothing when the
// words are no program the translator takes.
void LoadShader(ScanState& state, uint32_t type, const uint32_t* words, uint32_t count) {
  LookaheadShader& half = state.halves[type != 0 ? 1 : 0];
  half = LookaheadShader{};
  if (count == 0 || count > kMaxShaderLoadDwords) return;
  const ShaderMemoEntry& entry = LearnShader(state, type, words, count);
  if (entry.hash == 0) return;
  half.hash = entry.hash;
  half.copy = entry.program;
  half.words = entry.program->data();
  half.count = static_cast<uint32_t>(entry.program->size());
}

// IM_LOAD: the words at a physical address, read through the guarded copy; words that cannot be
// read leave the half empty.
void LoadShaderFromMemory(ScanState& state, uint32_t w1, uint32_t w2) {
  const uint32_t type = w1 & 3;
  const uint32_t count = w2 & 0xFFFF;
  const uint32_t offset = PhysicalDwordOffset(w1);
  state.loadWords.resize(count);
  if (!CopyGuest(state.loadWords.data(), offset, count)) {
    state.halves[type != 0 ? 1 : 0] = LookaheadShader{};
    if (state.unreadableWords.Take(1))
      LogPrintf("lookahead: shader load at %08X (%u dwords) not readable; not prewarmed", offset,
                count);
    return;
  }
  LoadShader(state, type, state.loadWords.data(), count);
}

// LOAD_CONSTANTS: `count` words at a physical address to registers from `first` on.
void LoadConstants(ScanState& state, uint32_t source, uint32_t first, uint32_t count) {
  first &= kRegisterCount - 1;
  const uint32_t end = first + std::min(count, kRegisterCount - first);
  const uint32_t lo = std::max(first, kWindowFirst);
  const uint32_t hi = std::min(end, kWindowEnd);
  if (lo >= hi) return;
  // The registers keep what they held from the first word that cannot be read on.
  CopyGuest(state.registers + lo, GuestDwordAfter(source, lo - first), hi - lo);
}

uint32_t ScanSpan(ScanState& state, const uint32_t* words, uint32_t dwords, uint32_t depth);

// How many of the `dwords` dwords at guest offset `offset` (all before the end of its part) can
// be read in place, from the first on.
uint32_t ReadableInPlace(ScanState& state, uint32_t offset, uint32_t dwords) {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(GuestPointer(offset));
  if ((offset & ~kGuestPartMask) != kPhysicalView) return ReadableDwords(words, dwords);
  const uint32_t first = (offset & kGuestPartMask) >> kBlockShift;
  const uint32_t last = ((offset & kGuestPartMask) + 4 * (dwords - 1)) >> kBlockShift;
  for (uint32_t block = first; block <= last; ++block) {
    uint64_t& bits = state.readableBlocks[block / 64];
    const uint64_t bit = uint64_t{1} << (block % 64);
    if (bits & bit) continue;
    const size_t bytes = size_t{1} << kBlockShift;
    if (ReadableBytes(GuestPointer(kPhysicalView + (block << kBlockShift)), bytes) != bytes)
      return ReadableDwords(words, dwords);
    bits |= bit;
  }
  return dwords;
}

// An indirect buffer of `dwords` dwords at guest offset `offset`: its readable part is scanned
// in place; one that reaches the top of memory goes on at physical 0, as the executor runs it,
// through a copy.
void ScanGuest(ScanState& state, uint32_t offset, uint32_t dwords, uint32_t depth) {
  if (dwords == 0) return;
  uint32_t readable;
  const uint32_t* words;
  if (dwords <= DwordsToPartEnd(offset)) {
    words = reinterpret_cast<const uint32_t*>(GuestPointer(offset));
    readable = ReadableInPlace(state, offset, dwords);
  } else {
    std::vector<uint32_t>& copy = state.wrapped[std::min<uint32_t>(depth, kLookaheadFollowDepth + 1)];
    copy.resize(dwords);
    const uint32_t first = DwordsToPartEnd(offset);
    readable = ReadableDwords(GuestPointer(offset), first);
    if (readable == first)
      readable += ReadableDwords(GuestPointer(GuestDwordAfter(offset, first)), dwords - first);
    if (!CopyGuest(copy.data(), offset, readable)) readable = 0;
    words = copy.data();
  }
  if (readable < dwords && state.unreadableBuffer.Take(1))
    LogPrintf("lookahead: indirect buffer at %08X: %u of %u dwords readable; the rest is not "
              "scanned",
              offset, readable, dwords);
  ScanSpan(state, words, readable, depth);
}

void SetLow(uint64_t& value, uint32_t low) { value = (value & 0xFFFFFFFF00000000) | low; }
void SetHigh(uint64_t& value, uint32_t high) {
  value = (value & 0xFFFFFFFF) | (uint64_t{high} << 32);
}

void Draw(ScanState& state, uint32_t initiator) {
  ++state.counts.draws;
  state.sink.draw(state.sink.user, LookaheadDraw{initiator, state.halves[0], state.halves[1]});
}

// A type-3 packet of `dwords` dwords (header included) at `p`. Words a packet lacks read as 0.
void ScanCommand(ScanState& state, uint32_t header, const uint32_t* p, uint32_t dwords,
                 uint32_t depth) {
  const uint32_t opcode = pm4::Opcode(header);
  if (pm4::Predicated(header) && (state.predMask & state.predSelect) == 0) return;
  auto word = [p, dwords](uint32_t i) { return i < dwords ? Host32(p[i]) : 0u; };
  switch (opcode) {
    case pm4::kDrawIndex:
      Draw(state, word(2));
      break;
    case pm4::kDrawIndexAuto:
      Draw(state, word(1));
      break;
    case pm4::kImLoad:
      if (word(2) & 0xFFFF) LoadShaderFromMemory(state, word(1), word(2));
      break;
    case pm4::kImLoadImmediate: {
      if (dwords < 3) break;
      const uint32_t count = std::min(dwords - 3, word(2) & 0xFFFF);
      if (count != 0) LoadShader(state, word(1) & 3, p + 3, count);
      break;
    }
    case pm4::kSetConstant:
      if (dwords >= 2) WriteRange(state, pm4::ConstantRegister(word(1)), p + 2, dwords - 2);
      break;
    case pm4::kSetRegisters:
      if (dwords >= 2) WriteRange(state, word(1) & 0xFFFF, p + 2, dwords - 2);
      break;
    case pm4::kLoadConstants:
      LoadConstants(state, PhysicalDwordOffset(word(1)), pm4::ConstantRegister(word(2)),
                    word(3) & 0xFFF);
      break;
    case pm4::kIndirectBuffer:
    case pm4::kIndirectBufferPfd:
      if (depth <= kLookaheadFollowDepth)
        ScanGuest(state, PhysicalDwordOffset(word(1)), word(2) & kIndirectBufferDwordMask,
                  depth + 1);
      break;
    case pm4::kSetPredMask:
      state.predMask = (uint64_t{word(1)} << 32) | word(2);
      break;
    case pm4::kSetPredSelect:
      state.predSelect = (uint64_t{word(1)} << 32) | word(2);
      break;
    case pm4::kPredMaskLow:
      SetLow(state.predMask, word(1));
      break;
    case pm4::kPredMaskHigh:
      SetHigh(state.predMask, word(1));
      break;
    case pm4::kPredSelectLow:
      SetLow(state.predSelect, word(1));
      break;
    case pm4::kPredSelectHigh:
      SetHigh(state.predSelect, word(1));
      break;
    default:
      break;
  }
}

// The packets of `dwords` guest-order words at `words`, never reading past them: a packet whose
// header claims more words than are left ends the span. Returns the dwords of the packets read.
uint32_t ScanSpan(ScanState& state, const uint32_t* words, uint32_t dwords, uint32_t depth) {
  uint32_t at = 0;
  while (at < dwords) {
    if (state.counts.packets >= kLookaheadPacketLimit) break;
    const uint32_t header = Host32(words[at]);
    const uint32_t size = pm4::PacketDwordsWithin(header, dwords - at);
    if (size == 0) break;
    ++state.counts.packets;
    const uint32_t* p = words + at;
    at += size;
    switch (pm4::Type(header)) {
      case pm4::kType0:
        if (pm4::Type0OneRegister(header))
          WriteRange(state, pm4::Type0Base(header), p + size - 1, 1);  // the last one wins
        else
          WriteRange(state, pm4::Type0Base(header), p + 1, size - 1);
        break;
      case pm4::kType3:
        ScanCommand(state, header, p, size, depth);
        break;
      default:  // registers below the window, filler
        break;
    }
  }
  return at;
}

// The unread part of the ring, from the packet after the one being executed to the write
// pointer, at most kLookaheadRingDwords, in stream order. Its words are read in place, as the
// ring reader reads them, a run of contiguous ring at a time; a packet across the ring's end (or
// the top of memory) is read through a copy.
void ScanRing(ScanState& state) {
  const RingPlace ring = CurrentRing();
  if (ring.base == 0 || ring.dwords == 0) return;
  const uint32_t next = NextPacket() % ring.dwords;
  const uint32_t write = ReadRegister(reg::kRingWritePointer) % ring.dwords;
  const uint32_t n = std::min((write + ring.dwords - next) % ring.dwords, kLookaheadRingDwords);
  state.counts.ringDwords = n;
  auto offsetOf = [&](uint32_t i) { return GuestDwordAfter(ring.base, (next + i) % ring.dwords); };
  for (uint32_t i = 0; i < n && state.counts.packets < kLookaheadPacketLimit;) {
    const uint32_t offset = offsetOf(i);
    const uint32_t run =
        std::min({n - i, ring.dwords - (next + i) % ring.dwords, DwordsToPartEnd(offset)});
    const uint32_t read =
        ScanSpan(state, reinterpret_cast<const uint32_t*>(GuestPointer(offset)), run, 0);
    i += read;
    if (read == run || state.counts.packets >= kLookaheadPacketLimit) continue;
    // Stopped inside the run: the packet there runs past the run's end, or past what the guest
    // has written (then it is not followed).
    const uint32_t size = pm4::PacketDwords(LoadGuestBig(offsetOf(i)));
    if (size > n - i) break;
    for (uint32_t k = 0; k < size; ++k)
      std::memcpy(state.straddling + k, GuestPointer(offsetOf(i + k)), 4);
    i += ScanSpan(state, state.straddling, size, 0);
  }
}

}  // namespace

LookaheadScanCounts ScanAhead(const DrawContext& context, const LookaheadSink& sink) {
  ScanState& state = State();
  // The window of the live file; its words are relaxed atomics, as every reader takes them.
  uint32_t* live = LiveRegisterFile();
  for (uint32_t i = kWindowFirst; i < kWindowEnd; ++i)
    state.registers[i] = std::atomic_ref<uint32_t>(live[i]).load(std::memory_order_relaxed);
  state.predMask = PredicationMask();
  state.predSelect = PredicationSelect();
  state.counts = LookaheadScanCounts{};
  // Pages may have changed since the last scan.
  std::memset(state.readableBlocks, 0, sizeof state.readableBlocks);
  state.sink = sink;
  const struct {
    const std::vector<uint32_t>& words;
    uint64_t hash;
  } current[2] = {{context.vertexMicrocode, context.vertexHash},
                  {context.pixelMicrocode, context.pixelHash}};
  for (int i = 0; i < 2; ++i) {
    LookaheadShader& half = state.halves[i];
    half = LookaheadShader{};
    half.hash = current[i].hash;
    half.words = current[i].words.data();
    half.count = static_cast<uint32_t>(current[i].words.size());
  }

  // Innermost first, each buffer at the depth it runs at, so the scan follows no deeper than
  // the executor will.
  const std::vector<IndirectBufferEntry>& stack = context.indirectBuffers;
  for (size_t level = stack.size(); level-- > 0;) {
    const IndirectBufferEntry& entry = stack[level];
    if (entry.next == entry.end) continue;
    // A packet that ran past its buffer's end leaves nothing of the buffer to scan.
    const uint32_t left = ((entry.end - entry.next) & kGuestPartMask) / 4;
    if (left > kIndirectBufferDwordMask) continue;
    ScanGuest(state, entry.next, left, static_cast<uint32_t>(level + 1));
  }
  ScanRing(state);

  // Shader words of this scan's loads stay with the records made from them; the halves no
  // longer point anywhere.
  state.halves[0] = LookaheadShader{};
  state.halves[1] = LookaheadShader{};
  return state.counts;
}

const uint32_t* LookaheadRegisterFile() { return State().registers; }

}  // namespace quab2gpu

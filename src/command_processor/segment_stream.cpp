/*
 * Records runs of guest draws, with the register writes, shader loads and query marks between
 * them, into one word stream and replays each run at a flush, on the calling thread or split into
 * parallel pieces. The stream is cut into segments that start with a snapshot of registers,
 * shaders and placement, so a replay can begin at any of them. SegmentDraw decides for each draw
 * whether it is recorded, drawn directly or drawn after a flush. The previous frame's run sizes
 * steer that choice, so a frame's last flush has to come before EndSegmentFrame.
 */
#include "command_processor/segment_stream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/occlusion_packets.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/ring_reader.h"
#include "common/log.h"
#include "common/switches.h"
#include "platform/clock.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kRecordQuery = kSegmentRecordQuery;
constexpr int64_t kReportPeriodNs = 2'000'000'000;
// MOVRA_DRAW_PIECES is read again at the first flush and every 256th after it.
constexpr uint32_t kPiecesReadEvery = 256;
constexpr uint32_t kTraceEveryFrames = 300;

// A point in the run where a replay can start: its stream position, the number of draws recorded
// before it, and the state a drawing thread needs there.
struct DrawSegment {
  uint64_t streamOffset = 0;
  uint32_t firstDraw = 0;
  // kRegisterCount words in guest order: the registers at the segment's start.
  std::unique_ptr<uint32_t[]> registers;
  // Empty when no shader of the type had been loaded; the replay then skips the intake.
  std::vector<uint32_t> vertexWords;
  std::vector<uint32_t> pixelWords;
  uint32_t vertexAddress = 0;
  uint32_t pixelAddress = 0;
  PassPlacement placement;
};

// The last shader loaded of one type, kept up to date outside recording too, so that a run
// starting later can snapshot it.
struct CurrentShader {
  std::vector<uint32_t> words;
  uint32_t address = 0;
};

// The records of a run: a growable list of words whose new words are written once, by the
// appender, and not zeroed first (as a vector's resize would). Its storage is kept from run to
// run.
class WordStream {
 public:
  size_t size() const { return size_; }
  const uint32_t* data() const { return words_.get(); }
  void clear() { size_ = 0; }
  // `n` more words at the end, for the caller to fill before anything else reads them.
  uint32_t* Extend(size_t n) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap. Growing moves the storage:
    // pointers from an earlier Extend or data() are dead after this call.
    if (capacity_ - size_ < n) Grow(n);
    uint32_t* at = words_.get() + size_;
    size_ += n;
    return at;
  }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    // At least doubles, so appends stay cheap on average, but takes a large request at once: a
    // full list of 4096 words asked for 9000 more goes to 13096, not 8192.
    const size_t capacity = std::max({size_t{4096}, 2 * capacity_, size_ + n});
    std::unique_ptr<uint32_t[]> words(new uint32_t[capacity]);
    if (size_ != 0) std::memcpy(words.get(), words_.get(), 4 * size_);
    words_ = std::move(words);
    capacity_ = capacity;
  }

  std::unique_ptr<uint32_t[]> words_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A copy of the live register file: a relaxed load of each word, as CopyLiveRegisterFile makes
// it, eight words a step (a segment takes one every 128 draws).
void CopyRegisters(uint32_t* destination) {
  static_assert(kRegisterCount % 8 == 0);
  uint32_t* live = LiveRegisterFile();
#pragma GCC unroll 8
  for (uint32_t i = 0; i < kRegisterCount; ++i)
    destination[i] = std::atomic_ref<uint32_t>(live[i]).load(std::memory_order_relaxed);
}

// The pieces of the run being flushed, read by the piece threads.
struct PiecePlan {
  // Segment indexes, ascending, one for each piece; `end` is the stream offset where the last
  // piece stops.
  const uint32_t* starts = nullptr;
  uint32_t count = 0;
  uint64_t end = 0;
};

struct SegmentState {
  WordStream stream;
  // The first segmentCount entries are the run's; the rest keep their storage for later runs.
  std::vector<DrawSegment> segments;
  bool recording = false;
  uint32_t segmentCount = 0;
  uint32_t drawsInSegment = 0;
  uint32_t drawsInRun = 0;
  // Draws sent straight to the front since the last flush; they give the run its size when nothing
  // was recorded.
  uint32_t unrecordedDraws = 0;
  std::vector<uint32_t> runSizes;
  std::vector<uint32_t> lastRunSizes;
  // Position of the current run within the frame, which also picks the run of the last frame it is
  // compared with.
  uint32_t runIndex = 0;
  uint32_t flushCounter = 0;
  uint32_t cachedPieces = 0;
  uint64_t runsFlushed = 0;
  uint64_t runsParallel = 0;
  uint64_t drawsFlushed = 0;
  uint64_t drawsParallel = 0;
  int64_t lastReport = 0;
  bool reported = false;
  uint32_t tracedFrames = 0;
  CurrentShader shaders[2];  // vertex, pixel
  // The thread that records (the command processor's context), for the replay at the flush.
  DrawContext* owner = nullptr;
  // The last parallel flush's piece starts and the register copies of its pieces: one per
  // piece, so each piece thread writes only its own.
  std::vector<uint32_t> starts;
  std::vector<std::unique_ptr<uint32_t[]>> pieceRegisters;
};

SegmentState& State() {
  static SegmentState* state = new SegmentState;  // lives until the process ends
  return *state;
}

struct SegmentSwitches {
  Switch logAll{"MOVRA_LOG_ALL_SEGMENTS"};
  Switch perf{"MOVRA_PERF"};
  Switch trace{"MOVRA_TRACE_SEGMENTS"};
};

SegmentSwitches& Switches() {
  static SegmentSwitches switches;
  return switches;
}

// Makes the copy on first use. The resize may move the vector, so this must not be called while
// piece threads read it.
uint32_t* PieceRegisters(SegmentState& state, uint32_t piece) {
  if (state.pieceRegisters.size() <= piece) state.pieceRegisters.resize(piece + 1);
  std::unique_ptr<uint32_t[]>& copy = state.pieceRegisters[piece];
  if (!copy) copy = std::make_unique<uint32_t[]>(kRegisterCount);
  return copy.get();
}

void SetRecording(SegmentState& state, bool on) {
  state.recording = on;
  // Register writes look at the recording target through one cached word.
  RefreshRecordTargets();
}

void BeginSegment(SegmentState& state) {
  if (state.segmentCount == state.segments.size()) state.segments.emplace_back();
  DrawSegment& s = state.segments[state.segmentCount++];
  // Called before the draw that opens the segment is appended, so the offset is where the next
  // record will go and firstDraw counts the draws ahead of it.
  s.streamOffset = state.stream.size();
  s.firstDraw = state.drawsInRun;
  if (!s.registers) s.registers = std::make_unique<uint32_t[]>(kRegisterCount);
  CopyRegisters(s.registers.get());
  s.vertexWords.assign(state.shaders[0].words.begin(), state.shaders[0].words.end());
  s.vertexAddress = state.shaders[0].address;
  s.pixelWords.assign(state.shaders[1].words.begin(), state.shaders[1].words.end());
  s.pixelAddress = state.shaders[1].address;
  // Reads the owner's context, so `owner` has to be set before a run's first segment begins.
  s.placement = SavePlacement(*state.owner);
}

void Append(SegmentState& state, uint32_t type, uint32_t lead, const uint32_t* words,
            uint32_t count) {
  uint32_t* at = state.stream.Extend(2 + size_t{count});
  // The header holds the type in its top 8 bits and the number of words after it in the low 24,
  // the lead included: 3 words and a lead give a length of 4 and take 5 stream words. A longer
  // count would spill into the type.
  at[0] = (type << 24) | (count + 1);
  at[1] = lead;
  if (count != 0) std::memcpy(at + 2, words, 4 * size_t{count});
}

// Replays segment `index` and those after it up to stream offset `end` on the calling thread,
// drawing from `registers` (a copy of the thread's own).
void ReplaySegment(DrawContext& context, const SegmentState& state, uint32_t index, uint64_t end,
                   uint32_t* registers) {
  const DrawSegment& s = state.segments[index];
  // The records change the copy and leave the snapshot intact. Only this segment's snapshot is
  // loaded; later segments of the same replay go on from the registers the records have built up.
  std::memcpy(registers, s.registers.get(), 4 * size_t{kRegisterCount});
  const uint32_t* savedView = context.registerFile;
  context.registerFile = registers;
  RestorePlacement(context, s.placement);
  const RouteEnds& ends = WiredRouteEnds();
  const RendererEntries& renderer = Renderer();
  if (!s.vertexWords.empty())
    ends.shaderIntake(context, 0, s.vertexWords.data(),
                      static_cast<uint32_t>(s.vertexWords.size()), s.vertexAddress);
  if (!s.pixelWords.empty())
    ends.shaderIntake(context, 1, s.pixelWords.data(), static_cast<uint32_t>(s.pixelWords.size()),
                      s.pixelAddress);
  const uint32_t* stream = state.stream.data();
  const uint64_t last = std::min<uint64_t>(end, state.stream.size());
  for (uint64_t at = s.streamOffset; at < last;) {
    const uint32_t header = stream[at];
    const uint32_t type = header >> 24;
    // A record never reaches past the stream (they are appended whole); clamp anyway.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(header & 0xFFFFFF, last - at - 1));
    const uint32_t* w = stream + at + 1;
    at += uint64_t{n} + 1;
    switch (type) {
      case kRecordRegisters: {
        if (n == 0) break;
        const uint32_t first = w[0] & (kRegisterCount - 1);
        // Clipped at the end of the file: a record of 4 values from register 0x7FFE stores 2.
        const uint32_t count = std::min(n - 1, kRegisterCount - first);
        std::memcpy(registers + first, w + 1, 4 * size_t{count});
        break;
      }
      case kRecordShader:
        // The words are type, address, count and then the shader itself, as SegmentShaderLoad lays
        // them out.
        if (n >= 3) ends.shaderIntake(context, w[0], w + 3, std::min(w[2], n - 3), w[1]);
        break;
      case kRecordDraw:
        if (n >= kSegmentDrawWords) {
          const GuestRect rect{static_cast<int32_t>(w[4]), static_cast<int32_t>(w[5]),
                               static_cast<int32_t>(w[6]), static_cast<int32_t>(w[7])};
          // Hands the front the merge flag and rectangle chosen at recording time, and is taken
          // off right after, so it covers this draw alone.
          SetPlacementOverride(context, true, w[3] != 0, &rect);
          ends.drawFront(context, w[0], w[1], w[2]);
          SetPlacementOverride(context, false, false, nullptr);
        }
        break;
      case kRecordQuery:
        // A first word of 1 ends a query, with its kind and sequence; 0 begins one under its
        // reserved number.
        if (n >= 3 && w[0] == 1)
          renderer.endQueryWithKey(context, w[1], w[2]);
        else if (n >= 2 && w[0] == 0)
          renderer.resumeOcclusionQuery(context, w[1]);
        break;
      default:
        break;
    }
  }
  // The copy belongs to the flush, so the context goes back to the file it drew from before.
  context.registerFile = savedView;
}

void ReportFlushes(SegmentState& state) {
  if (!Switches().perf.on) return;
  const int64_t now = NowNs();
  // The first call only starts the period; the counts so far stay in for the first report.
  if (!state.reported) {
    state.reported = true;
    state.lastReport = now;
    return;
  }
  if (now - state.lastReport <= kReportPeriodNs) return;
  LogPrintf("perf: segments %llu (%llu parallel), draws %llu (%llu parallel) in 2 s",
            static_cast<unsigned long long>(state.runsFlushed),
            static_cast<unsigned long long>(state.runsParallel),
            static_cast<unsigned long long>(state.drawsFlushed),
            static_cast<unsigned long long>(state.drawsParallel));
  state.runsFlushed = state.runsParallel = state.drawsFlushed = state.drawsParallel = 0;
  state.lastReport = now;
}

// Returns 0 when the variable is unset, not a number or outside 1 to 4096, and the flush then goes
// by the renderer's worker count.
uint32_t ReadDrawPieces() {
  const char* text = std::getenv("MOVRA_DRAW_PIECES");
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  // A negative or absurd count means "the default".
  return value > 0 && value <= 4096 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

// Aims at pieces of equal draw counts, but a piece can only start at a segment, so each target
// moves back to the last segment starting at or before it. For 300 draws, segments at draws 0, 128
// and 256 and p = 3, the targets 0, 100 and 200 give segments 0, 0 and 1; the repeat is dropped
// and two pieces remain. `firstDraws` must ascend from 0, and `starts` needs room for p entries.
uint32_t ChoosePieceStarts(const uint32_t* firstDraws, uint32_t segmentCount, uint32_t draws,
                           uint32_t pieces, uint32_t* starts) {
  const uint32_t p = std::min({draws / kDrawsPerPiece, pieces, segmentCount});
  uint32_t count = 0;
  for (uint32_t i = 0; i < p; ++i) {
    const uint64_t target = uint64_t{i} * draws / p;
    uint32_t j = 0;
    for (uint32_t k = 0; k < segmentCount; ++k)
      if (firstDraws[k] <= target) j = k;
    if (count == 0 || starts[count - 1] != j) starts[count++] = j;
  }
  // With fewer than two pieces the result is 0, meaning a replay on the calling thread, even
  // though p = 1 has written one start.
  return p < 2 ? 0 : count;
}

bool SegmentRecording() { return State().recording; }

void AppendSegmentRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
  SegmentState& state = State();
  // Nothing is lost outside a run: the next one begins with a snapshot of the live registers.
  if (!state.recording) return;
  Append(state, type, lead, words, count);
}

void SegmentDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                 uint32_t indexSize) {
  SegmentState& state = State();
  const CpDownstream& down = Downstream();
  const RouteEnds& ends = WiredRouteEnds();
  const RendererEntries& renderer = Renderer();
  // EDRAM mode 6 leaves the merge mode at 2, the same path as a draw for which pieces are not
  // allowed.
  const bool resolve = (ReadViewRegister(context, reg::kModeControl) & 7) == 6;
  int32_t scissor[4];
  down.windowScissor(context, scissor);
  GuestRect rect{scissor[0], scissor[1], scissor[2], scissor[3]};
  uint32_t mode = 2;
  if (!resolve && renderer.piecesAllowed()) mode = down.tileMergeMode(context, rect);
  if (mode >= 2) {
    // The recorded draws come earlier in guest order, so they are replayed before this one is
    // drawn.
    FlushSegments();
    ends.drawFront(context, initiator, indexBase, indexSize);
    return;
  }
  // While a directly begun query is open, its draws go out at once instead of waiting for a flush.
  if (DirectQueryOpen()) {
    ++state.unrecordedDraws;
    ends.drawFront(context, initiator, indexBase, indexSize);
    return;
  }
  if (state.recording) {
    // No cut while a recorded query is open, so its begin and end stay in one segment and thus in
    // one piece; such a segment can grow past kDrawsPerSegment.
    if (state.drawsInSegment >= kDrawsPerSegment && !SegmentQueryOpen()) {
      BeginSegment(state);
      state.drawsInSegment = 0;
    }
  } else {
    // A run that was small at the same position in the last frame is drawn directly. Its draws are
    // still counted, so one that has grown is recorded in the next frame. Positions the last frame
    // did not reach are recorded, as is everything in the first frame.
    if (!Switches().logAll.on && state.runIndex < state.lastRunSizes.size() &&
        state.lastRunSizes[state.runIndex] <= kDirectRunDraws) {
      ++state.unrecordedDraws;
      ends.drawFront(context, initiator, indexBase, indexSize);
      return;
    }
    state.owner = &context;
    SetRecording(state, true);
    BeginSegment(state);
    state.drawsInSegment = 0;
  }
  ++state.drawsInSegment;
  ++state.drawsInRun;
  // The order matters to ReplaySegment, which reads the initiator as w[0] and these as w[1] to
  // w[7].
  const uint32_t words[kSegmentDrawWords - 1] = {
      indexBase,
      indexSize,
      mode,
      static_cast<uint32_t>(rect.left),
      static_cast<uint32_t>(rect.top),
      static_cast<uint32_t>(rect.right),
      static_cast<uint32_t>(rect.bottom)};
  Append(state, kRecordDraw, initiator, words, kSegmentDrawWords - 1);
  down.placePass(context, mode != 0, &rect);
}

// True when the load went into the stream, to be taken in at the replay; false when only the
// current shader was updated and the load is still the caller's to carry out.
bool SegmentShaderLoad(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address) {
  SegmentState& state = State();
  count = std::min(count, kSegmentShaderDwords);
  CurrentShader& current = state.shaders[type == 0 ? 0 : 1];
  current.words.assign(words, words + count);
  current.address = address;
  if (!state.recording) return false;
  const uint32_t head[2] = {address, count};
  uint32_t* at = state.stream.Extend(4 + size_t{count});
  // Written by hand because address and count stand between the lead and the shader's words, which
  // makes the length count + 3.
  at[0] = (kRecordShader << 24) | (count + 3);
  at[1] = type;
  at[2] = head[0];
  at[3] = head[1];
  if (count != 0) std::memcpy(at + 4, words, 4 * size_t{count});
  return true;
}

void FlushSegments() {
  SegmentState& state = State();
  // Has to come while recording is still on: a record appended after that would be dropped.
  if (SegmentQueryOpen()) CloseSegmentQuery();
  const uint32_t n = state.recording ? state.drawsInRun : state.unrecordedDraws;
  // A flush without draws leaves no entry, so run positions stay comparable from frame to frame.
  if (n != 0) {
    if (state.runSizes.size() <= state.runIndex) state.runSizes.resize(state.runIndex + 1);
    state.runSizes[state.runIndex++] = n;
  }
  state.unrecordedDraws = 0;
  if (!state.recording) return;
  // Off before the replay, so that nothing called from it can append to the stream being read,
  // which might also move its storage.
  SetRecording(state, false);
  DrawContext& context = *state.owner;
  const uint64_t end = state.stream.size();
  const RendererEntries& renderer = Renderer();

  const uint32_t k = state.flushCounter++;
  if (k % kPiecesReadEvery == 0) state.cachedPieces = ReadDrawPieces();
  // The calling thread takes pieces too: 3 workers make 4 pieces.
  const uint32_t pieces =
      state.cachedPieces != 0 ? state.cachedPieces : renderer.drawWorkerCount() + 1;
  std::vector<uint32_t> firstDraws(state.segmentCount);
  for (uint32_t i = 0; i < state.segmentCount; ++i) firstDraws[i] = state.segments[i].firstDraw;
  // Room for at least one entry, as ChoosePieceStarts writes a start even where it returns 0 for a
  // single piece.
  state.starts.resize(std::max<uint32_t>(1, std::min(pieces, state.segmentCount)));
  const uint32_t count = ChoosePieceStarts(firstDraws.data(), state.segmentCount,
                                           state.drawsInRun, pieces, state.starts.data());
  state.starts.resize(count);

  ++state.runsFlushed;
  state.drawsFlushed += state.drawsInRun;
  if (count != 0) {
    ++state.runsParallel;
    state.drawsParallel += state.drawsInRun;
  }
  ReportFlushes(state);

  if (count == 0) {
    ReplaySegment(context, state, 0, end, PieceRegisters(state, 0));
  } else {
    // Every piece's register copy exists before any piece thread starts.
    for (uint32_t i = 0; i < count; ++i) PieceRegisters(state, i);
    // On this stack frame and read by the piece threads, which works because runPieces returns
    // only once every piece is recorded.
    PiecePlan plan{state.starts.data(), count, end};
    // Pieces replayed on this thread overwrite its placement with their segments' own; the one at
    // the run's end is put back afterwards.
    const PassPlacement placement = SavePlacement(context);
    renderer.runPieces(context, count, ReplaySegmentPiece, &plan);
    RestorePlacement(context, placement);
    // The caller recorded some piece, not necessarily the last: the run's last shaders again.
    const RouteEnds& ends = WiredRouteEnds();
    for (uint32_t type = 0; type < 2; ++type) {
      const CurrentShader& shader = state.shaders[type];
      if (!shader.words.empty())
        ends.shaderIntake(context, type, shader.words.data(),
                          static_cast<uint32_t>(shader.words.size()), shader.address);
    }
  }
  // Only after the replay, which reads both the stream and the segments. Their storage is kept for
  // the next run.
  state.stream.clear();
  state.segmentCount = 0;
  state.drawsInRun = 0;
  state.drawsInSegment = 0;
  // Last, so that the guest does not see the read pointer pass packets whose draws are still
  // waiting in the stream.
  PublishHeldReadPointer();
}

void ReplaySegmentPiece(DrawContext& context, uint32_t index, void* run) {
  const PiecePlan& plan = *static_cast<const PiecePlan*>(run);
  if (index >= plan.count) return;
  const SegmentState& state = State();
  // A piece ends where the next one's first segment begins; the last runs to the end of the
  // stream.
  const uint64_t end =
      index + 1 < plan.count ? state.segments[plan.starts[index + 1]].streamOffset : plan.end;
  // The copies were made before the run started; the vector is not resized during it.
  ReplaySegment(context, state, plan.starts[index], end, State().pieceRegisters[index].get());
}

void EndSegmentFrame() {
  SegmentState& state = State();
  if (Switches().trace.on) {
    const uint32_t k = state.tracedFrames++;
    if (k % kTraceEveryFrames == 0) {
      std::string sizes;
      for (uint32_t size : state.runSizes) sizes += " " + std::to_string(size);
      LogPrintf("segments:%s", sizes.c_str());
    }
  }
  // The finished frame's sizes become those SegmentDraw compares with; the swap lets both lists
  // keep their storage.
  std::swap(state.lastRunSizes, state.runSizes);
  state.runSizes.clear();
  state.runIndex = 0;
}

SegmentCounters SegmentCountersNow() {
  const SegmentState& s = State();
  return {s.segmentCount, s.drawsInSegment, s.drawsInRun, s.unrecordedDraws, s.runIndex,
          s.stream.size()};
}

// Valid until the stream next grows.
const uint32_t* SegmentStreamWordsForTest() { return State().stream.data(); }

uint32_t SegmentFirstDrawForTest(uint32_t segment) {
  return State().segments[segment].firstDraw;
}

// From the last flush of a recorded run: 0 when it was replayed on the calling thread alone.
uint32_t LastPieceStartCount() { return static_cast<uint32_t>(State().starts.size()); }
uint32_t LastPieceStart(uint32_t piece) { return State().starts[piece]; }

uint32_t RunSizeCount(bool previous) {
  return static_cast<uint32_t>((previous ? State().lastRunSizes : State().runSizes).size());
}
// The index is not checked; it must be below RunSizeCount for the same frame.
uint32_t RunSize(bool previous, uint32_t run) {
  return (previous ? State().lastRunSizes : State().runSizes)[run];
}

// Drops a run being recorded without replaying it. The flag is cleared directly rather than
// through SetRecording, hence the refresh of the cached record targets at the end.
void ResetSegmentsForTest() {
  SegmentState& s = State();
  s.stream.clear();
  s.recording = false;
  s.segmentCount = s.drawsInSegment = s.drawsInRun = s.unrecordedDraws = 0;
  s.runSizes.clear();
  s.lastRunSizes.clear();
  s.runIndex = 0;
  s.flushCounter = 0;
  s.cachedPieces = 0;
  s.runsFlushed = s.runsParallel = s.drawsFlushed = s.drawsParallel = 0;
  s.reported = false;
  s.tracedFrames = 0;
  for (CurrentShader& shader : s.shaders) {
    shader.words.clear();
    shader.address = 0;
  }
  s.starts.clear();
  s.owner = nullptr;
  RefreshRecordTargets();
}

}  // namespace quab2gpu

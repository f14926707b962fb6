// Segments for parallel draw pieces: while draw-piece workers are configured, the command
// processor records the draws of a stretch of the command stream (a run), with the register
// writes, shader loads and occlusion-query steps between them, into one stream of records, cut
// into segments of 128 draws (longer while a recorded query is open), each with a snapshot of
// the registers, both current shaders and the pass placement at its start. The run's flush
// replays it: on the command-processor thread when it is small, otherwise cut into pieces at
// segment boundaries that the renderer records in parallel. Only runs whose counterpart in the
// previous frame held more than 191 draws are recorded; the others are drawn directly. While a
// run is recorded the read pointer the guest sees is held back; the flush publishes it.
//
// Threads: recording, flushing and the frame-end turnover run on the command-processor thread,
// which owns the state. During a flush's pieces the piece threads only read the stream and the
// segments (unchanged until the flush returns) and write register copies of their own (one per
// piece, so no two threads share one).
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Records of the stream: a header (type << 24 | n) and n payload words.
//   1 registers: first register, then n - 1 values in guest order
//   2 shader: type, guest address, c, then c words (n = c + 3)
//   3 draw: initiator, index base, index size, merge mode, merge rectangle (4 words; n = 8)
//   4 query: {0, number} begins a recorded occlusion query; {1, record address, sequence} ends it
constexpr uint32_t kSegmentDrawWords = 8;
constexpr uint32_t kDrawsPerSegment = 128;
// A run is cut into at most one piece per this many draws.
constexpr uint32_t kDrawsPerPiece = 96;
// Runs whose previous-frame counterpart held at most this many draws are drawn directly.
constexpr uint32_t kDirectRunDraws = 191;
constexpr uint32_t kSegmentShaderDwords = 0x10000;

// Command-processor thread, for a draw that the tile filter kept while parallel segments are
// on (the segment route of HandleDraw): drawn now, or recorded into the run.
void SegmentDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                 uint32_t indexSize);

// Command-processor thread, for a shader load while parallel segments are on: the load becomes
// the current shader of its type (count already at most kSegmentShaderDwords). True when it was
// recorded into the run (nothing else to do), false when it goes on to the draw's route.
bool SegmentShaderLoad(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address);

// Command-processor thread. The downstream's segment slots: a run is being recorded; a record
// {lead, count words} of `type` appended to the run; the end of the run (seg::Flush).
bool SegmentRecording();
void AppendSegmentRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count);
void FlushSegments();
// Command-processor thread, at a frame end after its flush: this frame's run sizes become the
// previous frame's and run numbers start again at 0.
void EndSegmentFrame();

// The renderer's piece function for a flush: replays piece `index` of the run being flushed on
// the calling thread with its context. Piece threads of the flush's RunPieces only.
void ReplaySegmentPiece(DrawContext& context, uint32_t index, void* run);

// For tests: the state of the recorder as the command-processor thread sees it.
struct SegmentCounters {
  uint32_t segmentCount;
  uint32_t drawsInSegment;
  uint32_t drawsInRun;
  uint32_t unrecordedDraws;
  uint32_t runIndex;
  uint64_t streamWords;
};
SegmentCounters SegmentCountersNow();
// The segments' first draws of the run being recorded, and the stream's words.
const uint32_t* SegmentStreamWordsForTest();
uint32_t SegmentFirstDrawForTest(uint32_t segment);
// The pieces' first segments chosen by the last parallel flush.
uint32_t LastPieceStartCount();
uint32_t LastPieceStart(uint32_t piece);
// This frame's and the previous frame's run sizes.
uint32_t RunSizeCount(bool previous);
uint32_t RunSize(bool previous, uint32_t run);
// The pieces a run is cut into: p = min(draws / 96, pieces, segments) and the first segment of
// each (targets i * draws / p), returned in `starts` (at most p entries; duplicates merged).
uint32_t ChoosePieceStarts(const uint32_t* firstDraws, uint32_t segmentCount, uint32_t draws,
                           uint32_t pieces, uint32_t* starts);
// Back to the state at load (the stream's storage kept).
void ResetSegmentsForTest();

}  // namespace quab2gpu

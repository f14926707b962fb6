// Parallel draw pieces: a recorded segment run is cut into pieces that the "gpu draw piece
// worker" threads and the calling thread record at once, each on a pooled list of its own; the
// lists are executed in piece order behind the pre-pieces list, which takes the texture uploads
// made meanwhile, so the GPU sees the draws in guest order. Also the predicates the command
// processor asks per draw (whether pieces may be used now, the piece workers configured) and
// the hand-off of the main list to the GPU every MOVRA_SUBMIT_DRAWS draws.
//
// Threads: RunPieces is called by one thread at a time (the thread that executes the guest's
// commands), the next run only after the last returned; the piece workers live for the process
// and wait between runs.
#pragma once

#include <cstdint>

#include "command_processor/renderer_entries.h"

namespace quab2gpu {

struct CommandRecorder;
struct DrawContext;

// Any thread. The piece workers configured: MOVRA_DRAW_WORKERS read once (unset 0; a value
// above the hardware threads, or negative, gives the hardware threads, 2 when there are fewer
// than 3).
uint32_t DrawWorkerCount();
// The parse of one MOVRA_DRAW_WORKERS text against a cap (null: unset).
uint32_t ReadDrawWorkers(const char* text, uint32_t hardwareThreads);

// Command-processor thread, per recordable draw: workers are configured, MOVRA_NO_DRAW_WORKERS
// is off, the renderer is ready, start-up is over (4 s after the last warm-up's end, or past
// frame 600 when none ended), no temporal upscaler runs and no draw trace is armed.
bool PiecesAllowed();
// The start-up rule of PiecesAllowed alone: warm-up end (0 none) and now in ns, the frame
// counter.
bool PiecesStartupOver(int64_t warmUpEndNs, int64_t nowNs, uint64_t frame);

// Drawing thread: RB_MODECONTROL of the registers the context draws from is in EDRAM mode 6
// (copy).
bool ResolveModeActive(const DrawContext& context);

// The thread that executes the guest's commands, with its context. Records `count` pieces in
// parallel (piece(context, i, argument) on some thread's context), the calling thread taking
// pieces too, and queues their lists behind everything recorded before, in piece order; returns
// once every piece is recorded. 0 pieces: nothing at all.
void RunPieces(DrawContext& context, uint32_t count, PieceFunction piece, void* argument);

// A piece thread's texture uploads, under the texture lock: the recorder whose list executes
// before every piece list of the run, or null outside a run.
CommandRecorder* PrePiecesRecorder();

// Drawing thread, outside pieces and with no occlusion query open: hands the main list to the
// GPU (behind the replay, or at once with MOVRA_SYNC_SPLITS); recording goes on on a fresh list
// with the pass surfaces bound again.
void SplitPiece(DrawContext& context);

// For tests: the runs and pieces recorded since load, and the thread id each piece of the last
// run was recorded on.
struct PieceRunCounters {
  uint64_t runs;
  uint64_t pieces;
};
PieceRunCounters PieceRunCountersNow();
uint32_t LastRunPieceThread(uint32_t piece);

}  // namespace quab2gpu

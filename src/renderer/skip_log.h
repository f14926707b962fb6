// The skip log of the draw path and the unstable-draw check.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// One recorded draw, for the unstable-draw check.
struct DrawRecord {
  uint64_t input = 0;
  uint64_t vertices = 0;
  uint64_t indices = 0;
  uint64_t textures = 0;
  uint64_t pipeline = 0;
  uint64_t scissor = 0;
  uint64_t tileMerge = 0;
  uint64_t vertexData = 0;
  uint64_t indexData = 0;
  uint64_t vertexShader = 0;
  uint64_t pixelShader = 0;
  uint32_t initiator = 0;
  uint32_t vertexFetch = 0;
  uint32_t indexBase = 0;
  uint32_t indexSize = 0;
};

// Any drawing thread, for every draw the draw path drops. With MOVRA_LOG_SKIPS on, collects the
// frame's reasons and logs one "skips:" summary per frame (at most 600); in the traced frame,
// logs the skipped draw itself.
void LogSkip(DrawContext& context, const char* reason, uint32_t initiator);
// Any drawing thread. The input state of a draw: its arguments, its shaders and the registers
// of 0x2000-0x23FF (but the window offset 0x2080) and 0x4000-0x497F of the thread's view.
uint64_t DrawStateHash(const DrawContext& context, uint32_t initiator, uint32_t indexBase,
                       uint32_t indexSize, uint64_t vertexHash, uint64_t pixelHash);
// Any drawing thread while the unstable-draw trace is on; both under one lock, so pieces drawing
// at once keep the record lists whole. The check runs once per frame: it compares the frame just
// ended with the one two before it and rotates the lists.
void CheckUnstableFrame(DrawContext& context);
void AppendDrawRecord(const DrawRecord& record);

// Drawing thread, after the draw's host state is known: the record of the draw at hand, from
// the setup's fields, the thread's registers, current shaders and guest memory (clamped to the
// physical view, read through the guarded copy where pages may be unreadable).
void FillDrawRecord(const DrawContext& context, const DrawSetup& setup, DrawRecord& record);

// Any thread. Whether the unstable trace (live switch MOVRA_TRACE_UNSTABLE, registered at the
// first call) is on; the call that finds it turned on starts the check over
// (ResetUnstableCheck).
bool TraceUnstable();
// Any thread. Empties the record lists, sets the last checked frame to -1 and the count of
// "unstable" lines to 0.
void ResetUnstableCheck();
// Any thread. Counts one "unstable" line (the draw check's and the occlusion-query trace's
// share at most 400); false, counting nothing, once the 400 are used.
bool TakeUnstableLine();

// Tests only: the skip log as at load (no reasons, no samples, no summaries logged), its skip
// frame the current frame counter.
void ResetSkipLogForTest();

}  // namespace quab2gpu

// The renderer's entries that the draw and frame-end fronts call: a wired table that the shell
// fills at start with the renderer's functions, and tests with functions that watch what it
// receives. The defaults draw and present nothing.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// What an entry does until one is installed: nothing.
namespace no_renderer {
inline void Draw(DrawContext&, uint32_t, uint32_t, uint32_t) {}
inline void SwapFrame(DrawContext&, uint64_t, uint32_t) {}
inline void StartQuery(DrawContext&) {}
inline uint32_t ReserveQuery(DrawContext&) { return 0xFFFFFFFFu; }
inline bool ReadQuery(DrawContext&, uint32_t*, uint32_t*, uint32_t) { return false; }
inline bool AnswerQuery(DrawContext&, uint32_t*, uint32_t*, uint32_t, uint32_t, uint32_t*) {
  return false;
}
inline void ResumeQuery(DrawContext&, uint32_t) {}
inline void EndQuery(DrawContext&, uint32_t, uint32_t) {}
inline bool NoPieces() { return false; }
inline uint32_t NoWorkers() { return 0; }
// Without piece workers every piece is recorded on the calling thread, in order.
inline void PiecesInOrder(DrawContext& caller, uint32_t count,
                          void (*piece)(DrawContext&, uint32_t, void*), void* argument) {
  for (uint32_t i = 0; i < count; ++i) piece(caller, i, argument);
}
}  // namespace no_renderer

// A piece of a run of parallel pieces: replays piece `index` on the calling thread with that
// thread's context; `argument` is the caller's.
using PieceFunction = void (*)(DrawContext& context, uint32_t index, void* argument);

struct RendererEntries {
  // Drawing thread (command processor, draw worker or piece worker), with that thread's context:
  // one guest draw with the draw initiator and the index buffer's guest address and size.
  void (*draw)(DrawContext& context, uint32_t initiator, uint32_t indexBase,
               uint32_t indexSize) = no_renderer::Draw;
  // Frame-ending thread, with its context: the end of guest frame `frame` (counted from 1) and
  // the front buffer's guest address from its swap packet.
  void (*swapFrame)(DrawContext& context, uint64_t frame,
                    uint32_t frontBuffer) = no_renderer::SwapFrame;
  // The thread that executes the guest's sample-count reports, with its context: the occlusion
  // queries. Start begins one when none is open; reserve gives a number only (0xFFFFFFFF when
  // refused), begun later where the segment replays; read ends the open query under kind's key
  // and answers it; answerFor answers a reserved number, taking kind's next sequence. An answer
  // (passed and covered samples) is written only when the entry returns true.
  void (*startOcclusionQuery)(DrawContext& context) = no_renderer::StartQuery;
  uint32_t (*reserveOcclusionQuery)(DrawContext& context) = no_renderer::ReserveQuery;
  bool (*readOcclusionQuery)(DrawContext& context, uint32_t* passed, uint32_t* covered,
                             uint32_t kind) = no_renderer::ReadQuery;
  bool (*answerFor)(DrawContext& context, uint32_t* passed, uint32_t* covered, uint32_t kind,
                    uint32_t number, uint32_t* sequence) = no_renderer::AnswerQuery;
  // The thread that replays a segment, with its context: a recorded query's begin under its
  // reserved number and its end under the guest record's address and the answer's sequence.
  void (*resumeOcclusionQuery)(DrawContext& context, uint32_t number) = no_renderer::ResumeQuery;
  void (*endQueryWithKey)(DrawContext& context, uint32_t kind,
                          uint32_t sequence) = no_renderer::EndQuery;
  // Parallel pieces. Any thread: the piece workers configured; command-processor thread, per
  // recordable draw: whether pieces may be used now. The segment's flush, with the calling
  // thread's context: records `count` pieces in parallel (the caller takes pieces too) and
  // returns once every piece is recorded and its list submitted or queued in piece order.
  uint32_t (*drawWorkerCount)() = no_renderer::NoWorkers;
  bool (*piecesAllowed)() = no_renderer::NoPieces;
  void (*runPieces)(DrawContext& caller, uint32_t count, PieceFunction piece,
                    void* argument) = no_renderer::PiecesInOrder;
};

// Process-wide, any thread: the entries as installed, the defaults until then.
const RendererEntries& Renderer();

// Set-up thread, before the wiring is sealed: the shell's wiring, or a test before it starts
// anything.
void InstallRenderer(const RendererEntries& entries);

// The defaults, for the wiring until the renderer has entries of its own, and for tests.
RendererEntries DefaultRenderer();

}  // namespace quab2gpu

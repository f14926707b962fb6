// What the command processor hands on to later stages: draws, shader loads, frame ends, the
// renderer's fences and gamma ramp, the tile filter, segment recording and the draw-worker
// ring. Each entry is a slot of one wired table, which the shell fills at start with the stages
// it has (the routes, the shader loads, the frame end, the draw worker); tests install tables
// that watch every call. A slot without a stage does nothing: no draw worker, no recording,
// fence 0.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;
struct GuestRect;

// The records of a segment and of the draw-worker ring: a header with the type and the payload
// length, then the payload. Every record but the wrap marker and the shader load is a lead word
// and `count` words after it.
enum CpRecordType : uint32_t {
  kRecordWrap = 0,         // worker ring only: the rest of the lap is empty
  kRecordRegisters = 1,    // lead: first register; words: values in guest order
  kRecordShader = 2,       // shader type, guest address, dword count c, c words in guest order
  kRecordDraw = 3,         // initiator, index base, index size
  kRecordFrameEnd = 4,     // lead: frame number low; words: frame number high, front buffer
  kRecordFencedWrite = 5,  // lead: address with endian mode; words: the value
  kRecordRawWrite = 6,     // lead: guest offset; words: the value (a scratch write-back)
};

// What each slot does until a stage is installed in it: nothing.
namespace no_stage {
inline void Draw(DrawContext&, uint32_t, uint32_t, uint32_t, bool) {}
inline void ShaderLoad(DrawContext&, uint32_t, const uint32_t*, uint32_t, uint32_t) {}
inline void MemoryShaderLoad(DrawContext&, uint32_t, uint32_t) {}
inline void FrameEnd(DrawContext&, uint64_t, uint32_t) {}
inline void Pacing(uint64_t) {}
inline void Zpd(DrawContext&) {}
inline void GammaLut(uint32_t, uint32_t) {}
inline void GammaPwl(uint32_t, uint32_t, uint32_t) {}
inline bool TileRect(uint32_t, const int32_t*, const int32_t*) { return false; }
inline bool TileFilter(DrawContext&, uint32_t, const int32_t*, bool, uint32_t, bool, uint32_t,
                       uint32_t) {
  return false;
}
inline void Scissor(const DrawContext&, int32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
}
inline bool No() { return false; }
inline uint64_t NoFence() { return 0; }
inline void FenceWait(uint64_t, void*) {}
inline void Writebacks(uint64_t) {}
inline void Record(uint32_t, uint32_t, const uint32_t*, uint32_t) {}
inline void Nothing() {}
inline uint32_t NoMerge(DrawContext&, GuestRect&) { return 0; }
inline void NoPlacement(DrawContext&, bool, const GuestRect*) {}
}  // namespace no_stage

struct CpDownstream {
  // Command-processor thread unless said otherwise; `context` is that thread's. A draw packet,
  // with whether the indirect buffer it lies in replays another tile's buffer.
  void (*handleDraw)(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                     uint32_t indexSize, bool tileReplay) = no_stage::Draw;
  // type: 0 vertex, 1 pixel; words in guest order at guest offset `offset`.
  void (*routeShaderLoad)(DrawContext& context, uint32_t type, const uint32_t* words,
                          uint32_t count, uint32_t offset) = no_stage::ShaderLoad;
  // IM_LOAD: w1 address and shader type, w2 size.
  void (*loadShaderFromMemory)(DrawContext& context, uint32_t addressAndType,
                               uint32_t size) = no_stage::MemoryShaderLoad;
  void (*endFrameAtSwap)(DrawContext& context, uint64_t swapCount,
                         uint32_t frontBuffer) = no_stage::FrameEnd;
  void (*paceSwap)(uint64_t swapCount) = no_stage::Pacing;
  // The ZPD event packet (occlusion sample record).
  void (*zpdEvent)(DrawContext& context) = no_stage::Zpd;
  // Display gamma ramp; any thread that writes registers.
  void (*storeGammaLut)(uint32_t index, uint32_t value) = no_stage::GammaLut;
  void (*storeGammaPwl)(uint32_t index, uint32_t component, uint32_t value) = no_stage::GammaPwl;
  // Tile merge: whether the current tile lies within the surface's known union (an indirect
  // buffer run again at another window offset), and whether a draw packet (or a resolve:
  // isCopy) of a later tile is dropped. Neither is asked while the draw worker runs.
  bool (*noteTileRect)(uint32_t surfaceInfo, const int32_t first[4],
                       const int32_t current[4]) = no_stage::TileRect;
  bool (*tileDrawFilter)(DrawContext& context, uint32_t surfaceInfo, const int32_t scissor[4],
                         bool isCopy, uint32_t initiator, bool inLaterTile, uint32_t indexBase,
                         uint32_t indexSize) = no_stage::TileFilter;
  // The current draw's window scissor (left, top, right, bottom) from the registers the
  // context draws from.
  void (*windowScissor)(const DrawContext& context, int32_t out[4]) = no_stage::Scissor;
  // Whether the draw trace is armed for this frame.
  bool (*drawTraceArmed)() = no_stage::No;
  // Renderer fence: a new value after the work so far (0: none needed), a wait for one
  // (any thread; event is an auto-reset event of platform/event.h), and the resolve write-backs
  // due by a value.
  uint64_t (*signalFence)() = no_stage::NoFence;
  void (*waitFence)(uint64_t value, void* event) = no_stage::FenceWait;
  void (*drainWritebacks)(uint64_t value) = no_stage::Writebacks;
  // Draw-worker thread and segment recording. Every record put into the worker's ring is
  // published as it is put; a sleeping worker is woken now and then while the command processor
  // produces, at frame ends and memory writes, and when it stops producing: the ring reader's
  // publishWorkerRecords once its ring is empty, waitDrawWorker.
  bool (*drawWorkerRunning)() = no_stage::No;
  void (*putWorkerRecord)(uint32_t type, uint32_t lead, const uint32_t* words,
                          uint32_t count) = no_stage::Record;
  void (*publishWorkerRecords)() = no_stage::Nothing;
  void (*waitDrawWorker)() = no_stage::Nothing;
  bool (*recording)() = no_stage::No;
  void (*appendSegmentRecord)(uint32_t type, uint32_t lead, const uint32_t* words,
                              uint32_t count) = no_stage::Record;
  void (*flushSegments)() = no_stage::Nothing;
  // The frame end, after its flush: the run sizes turn over to the next frame.
  void (*endSegmentFrame)() = no_stage::Nothing;
  // Segment recording's pass placement, on the command-processor thread: the tile merge's mode
  // for a draw about to be recorded (0 not widened, 1 widened into `rect`, 2 widened and a
  // later clear armed: not recordable; `rect` is the window scissor otherwise, left as the
  // caller set it by the default), and the placement of a recorded draw's pass (`merged` for
  // mode 1, the rectangle recorded with the draw, null for the draw's own scissor).
  uint32_t (*tileMergeMode)(DrawContext& context, GuestRect& rect) = no_stage::NoMerge;
  void (*placePass)(DrawContext& context, bool merged,
                    const GuestRect* rect) = no_stage::NoPlacement;
};

// Process-wide, any thread: the table as installed, every slot doing nothing until then.
const CpDownstream& Downstream();

// Set-up thread, before the wiring is sealed: the shell's wiring, or a test before it starts
// anything.
void InstallDownstream(const CpDownstream& table);

// The table of slots that do nothing, for a test that wants it back.
CpDownstream DefaultDownstream();

// Where the command processor's register writes are recorded besides the live file. Tested on
// every register write, so the answers of the `recording` and `drawWorkerRunning` slots are kept
// in one plain word, asked again only where they change: at each install, when the draw worker
// starts or stops, and when a segment starts or ends.
enum RecordTarget : uint32_t {
  kRecordIntoSegment = 1,
  kRecordIntoWorker = 2,
};

namespace downstream_detail {
// Constant-initialized, so reaching it costs no guard.
inline uint32_t& Targets() {
  static uint32_t targets = 0;
  return targets;
}
using RecordSlot = void (*)(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count);
inline RecordSlot& WorkerRecords() {
  static RecordSlot slot = no_stage::Record;
  return slot;
}
}  // namespace downstream_detail

// Command-processor thread. The RecordTarget bits as last refreshed.
inline uint32_t RecordTargets() { return downstream_detail::Targets(); }

// Command-processor thread. The table's putWorkerRecord as last refreshed: a register write's
// record goes straight to it, without a look at the table.
inline void PutWorkerRecordNow(uint32_t type, uint32_t lead, const uint32_t* words,
                               uint32_t count) {
  downstream_detail::WorkerRecords()(type, lead, words, count);
}

// Command-processor thread (or the set-up thread, installing a table): asks the table's two
// slots again, and takes its putWorkerRecord.
void RefreshRecordTargets();

}  // namespace quab2gpu

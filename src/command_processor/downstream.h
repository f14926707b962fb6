// What the command processor hands on to later stages: draws, shader loads, frame ends, the
// renderer's fences and gamma ramp, the tile filter, segment recording and the draw-worker
// ring. Each entry is a slot, so a stage plugs its own function in when it starts and tests can
// watch every call. The shader-load slots default to the shader loads and the intake; the
// others do nothing (no draw worker, no recording, fence 0) until their stage installs itself.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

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

struct CpDownstream {
  // Command-processor thread unless said otherwise; `context` is that thread's. A draw packet,
  // with whether the indirect buffer it lies in replays another tile's buffer.
  void (*handleDraw)(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                     uint32_t indexSize, bool tileReplay);
  // type: 0 vertex, 1 pixel; words in guest order at guest offset `offset`.
  void (*routeShaderLoad)(DrawContext& context, uint32_t type, const uint32_t* words,
                          uint32_t count, uint32_t offset);
  // IM_LOAD: w1 address and shader type, w2 size.
  void (*loadShaderFromMemory)(DrawContext& context, uint32_t addressAndType, uint32_t size);
  void (*endFrameAtSwap)(DrawContext& context, uint64_t swapCount, uint32_t frontBuffer);
  void (*paceSwap)(uint64_t swapCount);
  // The ZPD event packet (occlusion sample record).
  void (*zpdEvent)(DrawContext& context);
  // Display gamma ramp; any thread that writes registers.
  void (*storeGammaLut)(uint32_t index, uint32_t value);
  void (*storeGammaPwl)(uint32_t index, uint32_t component, uint32_t value);
  // Tile filter: whether the current tile lies within the surface's known union.
  bool (*noteTileRect)(uint32_t surfaceInfo, const int32_t first[4], const int32_t current[4]);
  // The current draw's window scissor (left, top, right, bottom) from the registers the
  // context draws from.
  void (*windowScissor)(const DrawContext& context, int32_t out[4]);
  // Whether the draw trace is armed for this frame.
  bool (*drawTraceArmed)();
  // Renderer fence: a new value after the work so far (0: none needed), a wait for one
  // (any thread; event is a Win32 event handle), and the resolve write-backs due by a value.
  uint64_t (*signalFence)();
  void (*waitFence)(uint64_t value, void* event);
  void (*drainWritebacks)(uint64_t value);
  // Draw-worker thread and segment recording.
  bool (*drawWorkerRunning)();
  void (*putWorkerRecord)(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count);
  void (*waitDrawWorker)();
  bool (*recording)();
  void (*appendSegmentRecord)(uint32_t type, uint32_t lead, const uint32_t* words,
                              uint32_t count);
  void (*flushSegments)();
};

// Process-wide; slots are replaced only before the command processor runs.
CpDownstream& Downstream();

// The defaults, for a stage or test that wants one back.
CpDownstream DefaultDownstream();

}  // namespace quab2gpu

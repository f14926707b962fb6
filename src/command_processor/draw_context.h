// The per-thread record of a drawing thread (the command processor, the draw worker, a piece
// worker): the register file it draws from, its current shaders, the indirect buffers it is
// executing and the guest context its interrupt packets run on. Each drawing thread makes its own
// and passes it by reference down the draw path (executor, routing, draw front, renderer); it is
// touched only by that thread. The renderer adds its own state. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace jov::runtime {
struct PPCContext;
}

namespace quab2gpu {

struct RecordingState;

// An indirect buffer being executed.
struct IndirectBufferEntry {
  uint32_t next;    // guest offset of the next packet at this level
  uint32_t end;     // guest offset just past the buffer
  bool tileReplay;  // it, or a buffer that called it, replays a buffer already drawn in this
                    // frame for another tile
};

struct DrawContext {
  // The register file the thread draws from (kRegisterCount words in guest order): null for the
  // live file; the draw worker and a segment replay point it at a copy of their own.
  const uint32_t* registerFile = nullptr;

  // Current shaders, the shader part of the thread's recording state: their first L microcode
  // dwords (L the program length) in guest byte order, and their shader hashes. Written by
  // SetCurrentShader, read by the next draw.
  std::vector<uint32_t> vertexMicrocode;
  std::vector<uint32_t> pixelMicrocode;
  uint64_t vertexHash = 0;
  uint64_t pixelHash = 0;

  // The indirect buffers being executed, innermost last (the packet executor's).
  std::vector<IndirectBufferEntry> indirectBuffers;

  // The words of a shader load from guest memory that are copied rather than read in place
  // (shader_load's), valid while the load is routed on.
  std::vector<uint32_t> shaderLoadCopy;

  // The guest context that interrupt packets run the guest's callback on; null on threads that
  // are not the command processor's.
  jov::runtime::PPCContext* guestContext = nullptr;

  // The renderer's recording target of this thread: null for the main recording state; piece
  // workers point it at their own.
  RecordingState* recordingState = nullptr;
};

}  // namespace quab2gpu

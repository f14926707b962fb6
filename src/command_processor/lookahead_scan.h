// The lookahead's scan: the command stream ahead of the packet being executed (the rest of each
// indirect buffer being executed, then the part of the ring the guest has written and the
// command processor not yet read) is read without being executed. It follows the register and
// constant writes, the shader loads, predication and the indirect buffers it meets, and hands
// every draw it meets on with the registers and shaders that draw will find. It writes only
// state of its own: the live register file, the predication state and the reader's positions
// are left as they are. Free of Windows headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quab2gpu {

struct DrawContext;

// One half (vertex or pixel) of the scan's shader state.
struct LookaheadShader {
  uint64_t hash = 0;                // the shader hash; 0 when the half holds no usable shader
  const uint32_t* words = nullptr;  // the first `count` microcode words, guest byte order
  uint32_t count = 0;               // the program length; 0 when no usable shader
  // The words of a shader load the scan met (shared with the records made from it); null while
  // `words` are the scanning thread's current shader.
  std::shared_ptr<const std::vector<uint32_t>> copy;

  bool Usable() const { return hash != 0 && count != 0; }
};

// A draw the scan met: its initiator and the shaders it will draw with. Its registers are those
// of LookaheadRegisterFile() while the sink runs.
struct LookaheadDraw {
  uint32_t initiator;
  const LookaheadShader& vertex;
  const LookaheadShader& pixel;
};

// Where the draws of a scan go, called on the scanning thread during the scan.
struct LookaheadSink {
  void (*draw)(void* user, const LookaheadDraw& draw);
  void* user;
};

// Bounds of one scan.
constexpr int32_t kLookaheadPacketLimit = 400000;
constexpr uint32_t kLookaheadRingDwords = 4194304;
// Indirect buffers are followed from a buffer at most this deep (the ring is depth 0), so a
// scan reaches four levels below the ring, as the packet executor executes them.
constexpr uint32_t kLookaheadFollowDepth = 3;

// What one scan read.
struct LookaheadScanCounts {
  int32_t packets = 0;      // packets read, all levels (at most kLookaheadPacketLimit)
  uint32_t ringDwords = 0;  // unread ring dwords copied and scanned
  uint32_t draws = 0;       // draws handed to the sink
};

// Command-processor thread, with its own context, while it executes no packet (inside the wait
// of one of its draws). One scan: the rest of each indirect buffer on the context's stack,
// innermost first, each at its own depth; then the ring's unread part. Starts from the live
// registers, the executor's predication and the context's current shaders.
LookaheadScanCounts ScanAhead(const DrawContext& context, const LookaheadSink& sink);

// Command-processor thread. The scan's register file (0x8000 words in guest byte order, as a
// DrawContext's register view takes them): registers 0x2000 to 0x4FFF (render state, ALU and
// fetch constants) as the live file held them when the last scan began, with what its stream
// wrote; every other register reads 0. A context pointed at it reads what a draw met by the
// scan will find.
const uint32_t* LookaheadRegisterFile();

}  // namespace quab2gpu

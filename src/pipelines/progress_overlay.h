// The shader progress overlay: a 520 x 140 panel of up to seven text lines over the picture
// while shaders compile, pipelines build, the warm-up runs or the renderer holds the present.
// Its image is rendered with GDI and uploaded into one texture kept for the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

// Hands out `bytes` of upload space aligned to `alignment` (the overlay asks for 322560 bytes,
// 140 rows of 2304, at 512): the buffer (no reference), the CPU address the buffer's start is
// mapped at, and the offset of the space in it. False when there is none.
using OverlayUploadProvider = bool (*)(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                                       uint64_t* offset, void** mapped);

// The frame end, and the held present of the thread blocked in warm-up work or a draw's wait;
// calls must not overlap. Records the overlay image's update on `list` and returns the image,
// left in the copy-source state by the recorded commands; null when the overlay has nothing to
// show, when its texture cannot be made or the provider has no space. Without `force` a changed
// text is rendered at most every 200 ms (the last image is returned meanwhile); with it at once.
ID3D12Resource* RenderProgressOverlay(ID3D12GraphicsCommandList* list,
                                      OverlayUploadProvider upload, uint32_t force);
// The frame end's provider: space from the current frame slot's upload ring.
bool RingOverlayUpload(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                       uint64_t* offset, void** mapped);
// The held present's provider, HeldOverlayUpload, lives with the held present
// (renderer/picture_display.h): space in the picture commands' upload buffer.

// The panel's "First boot" line reads the static-shader wait's StaticShaderTotal and
// StaticShaderDone (pipelines/static_shaders.h) while the total is not 0.

// What the panel is made of, read at one moment.
struct OverlaySnapshot {
  bool presentHeld = false;     // a warm-up or a draw's wait holds the present
  int32_t active = 0;           // blocking jobs running
  int32_t activeAgain = 0;      // the same, read again under the status lock
  std::string label;            // the most recent blocking job
  double activeSeconds = 0;     // since the running jobs began
  int64_t lastEndMs = 0;        // the last blocking job's end, 0: none yet
  int64_t nowMs = 0;
  uint32_t shadersCompiled = 0;
  uint32_t shadersFromCache = 0;
  uint32_t pipelinesBuilt = 0;
  uint32_t pipelinesFromCache = 0;
  uint32_t lookaheadFound = 0;  // lookahead pipelines taken up
  uint32_t lookaheadDone = 0;
  size_t lookaheadWaiting = 0;
  uint32_t warmupTotal = 0;
  uint32_t warmupDone = 0;
  uint32_t firstBootTotal = 0;
  uint32_t firstBootDone = 0;
};

// Any thread. The live values.
OverlaySnapshot TakeOverlaySnapshot();
// Whether the panel shows: a blocking job ended less than 4 s ago, the warm-up is under way, a
// job runs or the present is held.
bool OverlayWanted(const OverlaySnapshot& snapshot);
// The panel's text: its lines, each ended by "\n" and cut to 159 characters.
std::string OverlayText(const OverlaySnapshot& snapshot);

}  // namespace quab2gpu

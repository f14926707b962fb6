// The skip log of the draw path and the unstable-draw check.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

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

// Any drawing thread, for every draw the draw path drops.
void LogSkip(DrawContext& context, const char* reason, uint32_t initiator);
// Any drawing thread.
uint64_t DrawStateHash(const DrawContext& context, uint32_t initiator, uint32_t indexBase,
                       uint32_t indexSize, uint64_t vertexHash, uint64_t pixelHash);
// Any drawing thread while the unstable-draw trace is on; both under one lock.
void CheckUnstableFrame(DrawContext& context);
void AppendDrawRecord(const DrawRecord& record);

}  // namespace quab2gpu

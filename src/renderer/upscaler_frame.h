// The upscaler's part of each frame: render scale, the scene-upscale and temporal flags, the
// temporal targets and the jitter. The state is shared by frame begin, the draw path, the scene
// step and the frame end, all on the thread that records frames.
#pragma once

#include <cstdint>

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kNoSceneAddress = 0xFFFFFFFFu;

struct TemporalFrameState {
  uint8_t temporalOn = 0;          // the temporal upscaler runs from the next frame
  uint32_t sceneAddress = kNoSceneAddress;         // the resolve the scene step can consume
  uint32_t missingSceneAddress = kNoSceneAddress;  // a scene resolve no post-processing read
  uint8_t upscalePending = 0;      // this frame renders at a reduced scale
  uint8_t sceneStepRan = 0;
  uint64_t fsr1HoldOffFrame = 0;   // reduced scale again only from this frame on
  uint8_t historyReset = 1;        // the upscaler drops its history; the first frame has none
  // Set by the frame set-up of temporal frames; read by the draw path's motion draws.
  uint8_t temporal = 0;            // a temporal upscaler runs this frame (anti-aliasing off)
  float jitterPair[2] = {};        // the frame's sub-pixel offset in clip space
  uint32_t constantFrame = 0;      // counts temporal frames; keys last frame's vertex blocks
  // Motion draws compare their first four vertex constants with last frame's (at most 48 a
  // frame); the frame set-up zeroes both counts, the scene step reads them.
  uint32_t cameraCutComparisons = 0;
  uint32_t cameraCutChanges = 0;
  uint8_t sceneFromMsaaTiles = 0;  // the pending scene came from multisampled tiles (resolve)
};

// Frame-recording thread; lives for the process.
TemporalFrameState& TemporalFrame();

// Frame begin, on the thread's recorder. Starts the frame with no pending scene and no first
// full-screen resolve.
void SetupUpscalerFrame(DrawContext& context);
// Frame begin, GPU idle, at an output-size change: releases the temporal depth, motion-vector
// and reactive targets and the scene step's output image; the render size becomes 0 x 0.
void ReleaseTemporalTargets();

// Drawing thread. The temporal upscaler's depth input (R32_FLOAT, unordered access), which the
// frame set-up of temporal frames makes; null while there is none (not owned).
ID3D12Resource* UpscalerDepth();

}  // namespace quab2gpu

// The temporal-upscaler state of the frame, shared by frame begin, the draw path, the scene step
// and the frame end; all on the thread that records frames.
#pragma once

#include <cstdint>

namespace quab2gpu {

constexpr uint32_t kNoSceneAddress = 0xFFFFFFFFu;

struct TemporalFrameState {
  uint8_t temporalOn = 0;          // the temporal upscaler runs from the next frame
  uint32_t sceneAddress = kNoSceneAddress;         // the resolve the scene step can consume
  uint32_t missingSceneAddress = kNoSceneAddress;  // a scene resolve no post-processing read
  uint8_t upscalePending = 0;      // this frame renders at a reduced scale
  uint8_t sceneStepRan = 0;
  uint64_t fsr1HoldOffFrame = 0;   // reduced scale again only from this frame on
  uint8_t historyReset = 0;
  float renderScale = 1.0f;
};

// Frame-recording thread; lives for the process.
TemporalFrameState& TemporalFrame();

}  // namespace quab2gpu

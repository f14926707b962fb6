// The upscaler's part of each frame: render scale, the scene-upscale and temporal flags, the
// temporal targets and the jitter. The state is shared by frame begin, the draw path, the scene
// step and the frame end, all on the thread that records frames.
#pragma once

#include <atomic>
#include <cstdint>

struct ID3D12Device;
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
  uint32_t renderSize[2] = {};     // width, height of temporal frames; 0 x 0 after a size change
  float pixelJitter[2] = {};       // the frame's sub-pixel offset in render pixels
  float jitterPair[2] = {};        // the same offset in clip space
  uint32_t constantFrame = 0;      // counts temporal frames; keys last frame's vertex blocks
  // Motion draws compare their first four vertex constants with last frame's (at most 48 a
  // frame); the frame set-up zeroes both counts, the scene step reads them.
  uint32_t cameraCutComparisons = 0;
  uint32_t cameraCutChanges = 0;
  uint8_t sceneFromMsaaTiles = 0;  // the pending scene came from multisampled tiles (resolve)
  // Written by the scene step: its upscaler evaluation succeeded (the debug views clear it), and
  // the pixel size of the scene image it last evaluated.
  uint8_t evaluated = 0;
  uint32_t sceneWidth = 0;
  uint32_t sceneHeight = 0;
  uint8_t msaaNoticeGiven = 0;
};

// Frame-recording thread; lives for the process.
TemporalFrameState& TemporalFrame();

// Frame begin, on the thread's recorder: decides how the frame is upscaled, sets the frame's
// upscaling state and, in temporal frames, makes the temporal targets when they are missing,
// advances the jitter and the constant frame counter and clears the motion-vector and reactive
// targets.
void SetupUpscalerFrame(DrawContext& context);
// Frame begin, GPU idle, at an output-size change: releases the temporal depth, motion-vector
// and reactive targets and the scene step's output image; the render size becomes 0 x 0.
void ReleaseTemporalTargets();

// Drawing thread. The temporal upscaler's depth input (R32_FLOAT, unordered access), which the
// frame set-up of temporal frames makes; null while there is none (not owned).
ID3D12Resource* UpscalerDepth();
// The same for the motion-vector target (R16G16_FLOAT) and the reactive mask (R8_UNORM), both
// resting as render targets, and their views in the temporal RTV heap (0 while there is none).
ID3D12Resource* UpscalerMotionVectors();
ID3D12Resource* UpscalerReactiveMask();
uint64_t UpscalerMotionVectorView();
uint64_t UpscalerReactiveMaskView();

// What decides a frame's upscaling, as plain values.
struct UpscaleFrameInputs {
  uint32_t upscaler = 0;        // Config::upscaler: 0 off, 1 FSR 1, 2 FSR 3, 3 DLSS, 4 FSR 4
  float scale = 1.0f;           // RenderScale of the configuration
  uint32_t samples = 1;         // the renderer's anti-aliasing level
  uint64_t frame = 0;           // the renderer frame counter
  uint64_t fsr1HoldOffFrame = 0;
  bool temporalOn = false;      // the last frame end found a 3D scene of the frame's own
  bool anyFrame = false;        // MOVRA_TEMPORAL_ANY_FRAME
};

struct UpscaleFrameDecision {
  bool upscale = false;      // rendered at the render scale, upscaled later
  bool temporal = false;     // by the temporal upscaler
  bool msaaNotice = false;   // a temporal upscaler is configured with anti-aliasing on
  float renderScale = 1.0f;
};

// What a temporal frame needs beside the decision, asked only when the frame could be one, in
// this order: the compute set-up, then the temporal targets (made when missing).
class TemporalPrerequisites {
 public:
  virtual bool Fsr1Ready() = 0;
  virtual bool TargetsReady() = 0;

 protected:
  ~TemporalPrerequisites() = default;
};

// Any thread; pure but for the prerequisites it asks.
UpscaleFrameDecision DecideUpscaleFrame(const UpscaleFrameInputs& in,
                                        TemporalPrerequisites& prerequisites);

// The radical inverse of `index` in `base`: its digits, least significant first, mirrored after
// the radix point (index 1, 2, 3 in base 2: 0.5, 0.25, 0.75).
double RadicalInverse(uint32_t index, uint32_t base);
// Jitter phases for an output width over a render width: ceil(8 q^2), q their ratio, in 8 to 64.
uint32_t JitterPhases(uint32_t outputWidth, uint32_t renderWidth);

struct FrameJitter {
  float pixel[2] = {};  // render pixels, each strictly inside (-0.5, 0.5)
  float clip[2] = {};   // clip space: x * 2 / width, y * -2 / height
};
// The jitter of renderer frame `frame` for a render size; zero when `off`.
FrameJitter JitterForFrame(uint64_t frame, uint32_t phases, uint32_t renderWidth,
                           uint32_t renderHeight, bool off);

// Frame begin; the decision with the given prerequisites (tests replace the system's).
void SetupUpscalerFrameWith(DrawContext& context, TemporalPrerequisites& prerequisites);

// Frame-recording thread, on `device`: makes the temporal targets for an output of width x
// height as a complete set, or, at the first failure, releases what it made and returns false.
bool CreateTemporalTargets(ID3D12Device* device, uint32_t width, uint32_t height);
// All four temporal objects exist.
bool TemporalTargetsPresent();

}  // namespace quab2gpu

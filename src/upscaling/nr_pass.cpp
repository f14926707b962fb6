/*
 * Runs the plug-in on the finished upscaled image and copies its result back over that image.
 * RunNeuralPass first makes sure of the plug-in and an output texture. It then maps a float scene
 * to display space if it can, fills one NrInputs record, calls evaluate and records the copy. Two
 * textures and two flags live in one state object across frames. The barriers depend on a fixed
 * resting state between frames, so each exit after a state change puts the kept textures back into
 * UNORDERED_ACCESS.
 */
#include "upscaling/nr_pass.h"

#include <wrl/client.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/config.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/resource_desc.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/upscaler_frame.h"
#include "upscaling/fsr1.h"
#include "upscaling/nr_client.h"
#include "uploads/texture_heap.h"
#include "uploads/texture_lock.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_STATES kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;
constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;
// Where resolved images rest: a shader resource of every stage.
constexpr D3D12_RESOURCE_STATES kShaderRead = static_cast<D3D12_RESOURCE_STATES>(
    static_cast<int>(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE) |
    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
// The float path takes two views for each of its two passes.
constexpr uint32_t kFloatPathViews = 4;

// The drawing thread's own, one scene step at a time.
struct NrPassState {
  ComPtr<ID3D12Resource> output;      // the plug-in's target, resting in UNORDERED_ACCESS
  ComPtr<ID3D12Resource> floatScene;  // "nr hdr", resting in UNORDERED_ACCESS
  // Set at the first successful mapping, so the notice is logged once and not per frame.
  bool floatNoticeGiven = false;
  // When on, a float scene goes to the plug-in as it is, without the two mapping passes.
  Switch hdrRaw{"MOVRA_NR_HDR_RAW"};
};

NrPassState& State() {
  static NrPassState* state = new NrPassState;  // released with the process
  return *state;
}

// A null texture counts as a mismatch, so callers need only this one test before they create. Only
// width, height and format are compared.
bool SameShape(ID3D12Resource* texture, const D3D12_RESOURCE_DESC& desc) {
  if (texture == nullptr) return false;
  const D3D12_RESOURCE_DESC had = ResourceDesc(texture);
  return had.Width == desc.Width && had.Height == desc.Height && had.Format == desc.Format;
}

// The output at the scene's size and format, unordered access only; empty when it cannot be
// made.
void EnsureOutput(NrPassState& state, const D3D12_RESOURCE_DESC& scene) {
  if (SameShape(state.output.Get(), scene)) return;
  // Command lists of earlier frames may still name the old texture, so it is released later and
  // not on the spot.
  if (state.output != nullptr) DeferRelease(std::move(state.output));
  D3D12_RESOURCE_DESC desc = scene;
  // The rest of the description stays the scene's, because CopyResource later needs both textures
  // to match.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  if (FAILED(RendererState().device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                             kUnordered, nullptr,
                                                             IID_PPV_ARGS(&state.output))))
    state.output.Reset();
}

// "nr hdr" at the scene's size and format, from the texture heap like every texture a drawing
// thread makes.
void EnsureFloatScene(NrPassState& state, const D3D12_RESOURCE_DESC& scene) {
  if (SameShape(state.floatScene.Get(), scene)) return;
  D3D12_RESOURCE_DESC desc = scene;
  desc.MipLevels = 1;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  // Held over both calls, so no other holder of the lock meets the member between the release of
  // the old texture and the making of the new one.
  std::lock_guard<std::mutex> hold(TextureLock);
  ReleaseTexture(state.floatScene);
  CreateTextureResource(state.floatScene, &desc, kUnordered, "nr hdr");
}

// The test before the subtraction matters because the values are unsigned: a count past the limit
// would otherwise wrap to a huge number of free views.
uint32_t ViewsLeft() {
  const uint32_t used = CurrentFrameSlot().viewCount.load(std::memory_order_relaxed);
  return used < kSlotViewDescriptors ? kSlotViewDescriptors - used : 0;
}

}  // namespace

// Text after the number is ignored, so "2.5x" gives 2.5. "abc" leaves `end` at the start and gives
// 1.0, as do "0", "-2", "inf" and "nan".
float ParseNrHdrScale(const char* value) {
  if (value == nullptr || *value == '\0') return 1.0f;
  char* end = nullptr;
  const float scale = std::strtof(value, &end);
  return end != value && std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

float NrHdrScale() {
  static const float scale = ParseNrHdrScale(std::getenv("MOVRA_NR_HDR_SCALE"));
  return scale;
}

NrPluginCalls SystemNrPluginCalls() {
  return NrPluginCalls{.load = LoadNrPlugin, .evaluate = CallNrEvaluate};
}

// An empty string tells the caller that the scene still holds the upscaler's colour. The scene is
// back in the shader-resource state on each return path.
const char* RunNeuralPass(DrawContext& context, ID3D12Resource* scene, uint32_t renderWidth,
                          uint32_t renderHeight, const UpscaleSizes& sizes,
                          const UpscaleInputs& upscale, const NrPluginCalls& calls) {
  const Config& config = GetConfig();
  RendererObjects& objects = RendererState();
  // The order matters: with the setting off or no scene, `load` is not called and the plug-in is
  // not loaded for nothing.
  if (config.neuralRendering == 0 || scene == nullptr ||
      !calls.load(objects.device, objects.queue))
    return "";
  NrPassState& state = State();
  const D3D12_RESOURCE_DESC desc = ResourceDesc(scene);
  EnsureOutput(state, desc);
  if (state.output == nullptr) return "";
  ID3D12Resource* output = state.output.Get();

  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12PipelineState* toDisplay = Fsr1PipelineState(Fsr1Pipeline::kToDisplay);
  ID3D12PipelineState* fromDisplay = Fsr1PipelineState(Fsr1Pipeline::kFromDisplay);
  const float scale = NrHdrScale();
  bool floatPath = false;
  // Both directions are checked before the first pass is recorded. Mapping the scene in without
  // being able to map the result back would waste the plug-in's work.
  if (desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && !state.hdrRaw.on && toDisplay != nullptr &&
      fromDisplay != nullptr && ViewsLeft() >= kFloatPathViews) {
    EnsureFloatScene(state, desc);
    if (state.floatScene != nullptr &&
        RunComputePass(context, toDisplay, scene, state.floatScene.Get(), desc, scale)) {
      // The plug-in now gets its colour in the same state on both paths, since the raw scene rests
      // in kShaderRead too. The barrier also makes the compute pass's writes visible to it.
      CommandRecorder::Barrier(context, state.floatScene.Get(), kUnordered, kShaderRead);
      if (!state.floatNoticeGiven) {
        state.floatNoticeGiven = true;
        LogPrintf("nr: float scene: mapped to display space for NR and back (scale %.2f; "
                  "MOVRA_NR_HDR_RAW=1: raw)",
                  scale);
      }
      floatPath = true;
    }
  }
  ID3D12Resource* floatScene = state.floatScene.Get();

  NrInputs inputs{};
  inputs.kind = 1;
  inputs.commandList = recorder.DirectList();
  inputs.colour = floatPath ? floatScene : scene;
  inputs.output = output;
  // Colour and output have the upscaled size while depth keeps the render size: a 2560x1440 render
  // upscaled to 3840x2160 gives width 3840 and depthWidth 2560.
  inputs.width = static_cast<uint32_t>(desc.Width);
  inputs.height = desc.Height;
  inputs.depth = UpscalerDepth();
  inputs.motionVectors = UpscalerMotionVectors();
  inputs.depthWidth = renderWidth;
  inputs.depthHeight = renderHeight;
  // Motion scale, jitter and reset are taken unchanged from the upscale's record, so both passes
  // describe the same frame.
  inputs.motionScaleX = upscale.motionScaleX;
  inputs.motionScaleY = upscale.motionScaleY;
  inputs.jitterX = upscale.jitterX;
  inputs.jitterY = upscale.jitterY;
  inputs.depthInverted = sizes.depthInverted;
  inputs.hdr = sizes.hdr;
  inputs.reset = upscale.reset;
  inputs.frameTimeMs = upscale.frameTimeMs;
  inputs.intensity = config.nrIntensity;

  const bool ok = calls.evaluate(&inputs);
  if (!ok) {
    // Only "nr hdr" has left its resting state here; the output has not been moved yet.
    if (floatPath) CommandRecorder::Barrier(context, floatScene, kShaderRead, kUnordered);
    return "";
  }
  // The result (mapped back for the float path) is copied over the scene.
  ID3D12Resource* result = output;
  // "nr hdr" is used twice: first as the plug-in's input, now as the target of the inverse
  // mapping. The two textures therefore swap roles, one becoming readable and the other writable.
  if (floatPath) {
    CommandRecorder::Barrier(context, output, kUnordered, kShaderRead);
    CommandRecorder::Barrier(context, floatScene, kShaderRead, kUnordered);
    // Views for it were there before the first pass; should it still not run, the scene keeps
    // the upscaler's colour rather than display-space values.
    if (!RunComputePass(context, fromDisplay, output, floatScene, desc, scale)) {
      // "nr hdr" is already back in UNORDERED_ACCESS, so only the output needs its barrier.
      CommandRecorder::Barrier(context, output, kShaderRead, kUnordered);
      return "";
    }
    CommandRecorder::Barrier(context, floatScene, kUnordered, kCopySource);
    result = floatScene;
  } else {
    CommandRecorder::Barrier(context, output, kUnordered, kCopySource);
  }
  CommandRecorder::Barrier(context, scene, kShaderRead, kCopyDest);
  recorder.DirectList()->CopyResource(scene, result);
  CommandRecorder::Barrier(context, scene, kCopyDest, kShaderRead);
  // Resting states for the next frame. The "before" states differ by path, because the copy source
  // was "nr hdr" on one and the output on the other.
  if (floatPath) {
    CommandRecorder::Barrier(context, floatScene, kCopySource, kUnordered);
    CommandRecorder::Barrier(context, output, kShaderRead, kUnordered);
  } else {
    CommandRecorder::Barrier(context, output, kCopySource, kUnordered);
  }
  return " + NR";
}

}  // namespace quab2gpu

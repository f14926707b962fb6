// The temporal upscaler's scene step: once a frame, on the resolved image that holds the 3D scene
// (rendered at the reduced render scale), the configured temporal upscaler (FSR 3, FSR 4 or DLSS,
// through the upscaler plug-in) brings it up to output size in place, or into a texture of its
// own that is copied back when both sizes are equal (the native anti-aliasing modes); camera
// cuts drop the upscaler's history; frame generation gets its inputs; the active path is
// published in MOVRA_ACTIVE; whatever keeps the temporal path from running makes FSR 1 upscale
// the image instead. Last, the scene's depth and stencil are scaled up to the new size.
#pragma once

#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "jovgpu/plugin_records.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, with its recorder open (the resolve, or the first draw of the frame that
// samples the pending scene; never inside draw pieces), one at a time: the step on the resolved
// image at the guest address.
void TemporalUpscaleScene(DrawContext& context, uint32_t address);

// What the step calls outside itself: the plug-in's wrappers, frame generation's state, FSR 1,
// the neural pass and the depth rescale. Tests install their own.
struct SceneStepCalls {
  bool (*dlssInit)(ID3D12Device* device);
  bool (*dlssEvaluate)(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                       const UpscaleInputs* inputs);
  bool (*fsr3Evaluate)(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                       const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness);
  bool (*fsr4Evaluate)(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                       const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness);
  uint32_t (*frameGenKind)();
  void (*swapChainSize)(uint32_t* width, uint32_t* height);
  bool (*fgPrepare)(ID3D12Device* device, const FrameGenInputs* inputs);
  bool (*dlssgSetFrameInputs)(const FrameGenInputs* inputs);
  void (*upscaleImageFsr1)(DrawContext& context, uint32_t address);
  // The neural pass on the upscaled scene texture, with the render size and the upscale's
  // records: " + NR" when it ran, else "".
  const char* (*neuralPass)(DrawContext& context, ID3D12Resource* scene, uint32_t renderWidth,
                            uint32_t renderHeight, const UpscaleSizes& sizes,
                            const UpscaleInputs& inputs);
  void (*rescaleSceneDepth)(DrawContext& context, float renderScale);
};
SceneStepCalls SystemSceneStepCalls();
// Set-up thread or a test, before the wiring is sealed.
void InstallSceneStepCalls(const SceneStepCalls& calls);

// The status text of a successful evaluation: "DLAA" or "DLSS <quality>" for DLSS (kind 3), "FSR
// Native AA" or "FSR <quality>" for the others, then the neural suffix and " + DLSS FG" or
// " + FSR FG" when frame generation took the frame's inputs. Quality names by min(quality, 4):
// "", "Quality", "Balanced", "Performance", "Ultra Performance".
std::string SceneStatusText(uint32_t kind, bool native, uint32_t quality, const char* neural,
                            bool frameGen, uint32_t frameGenKind);
// A camera cut: at least 8 sampled draws, more than half of them changed.
bool IsCameraCut(uint32_t sampled, uint32_t changed);

}  // namespace quab2gpu

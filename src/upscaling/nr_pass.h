// The neural pass of the scene step: after a successful temporal upscale the movra-nr plug-in
// processes the upscaled scene into a texture of its own, which is copied back over the scene.
// The plug-in takes display-referred colour, so an HDR scene (RGBA16F) is first mapped to
// display space by a compute pass into "nr hdr" and mapped back by the inverse pass before the
// copy. Any missing piece (plug-in, texture, pipeline, views) quietly degrades: without an output
// texture the pass is skipped, without the display-space pair an HDR scene goes raw.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"
#include "jovgpu/plugin_records.h"

namespace quab2gpu {

struct DrawContext;

// What the pass calls of the plug-in's client; tests install their own.
struct NrPluginCalls {
  bool (*load)(ID3D12Device* device, ID3D12CommandQueue* queue);
  bool (*evaluate)(const NrInputs* inputs);
};
NrPluginCalls SystemNrPluginCalls();

// Drawing thread, inside the scene step, only after a successful upscale; `scene` is the image's
// texture after the upscale, resting in the shader-resource state. Returns " + NR" when the pass
// ran and its result is in the scene, else "". The textures it keeps (the output and "nr hdr")
// live across frames at the scene's size and format.
const char* RunNeuralPass(DrawContext& context, ID3D12Resource* scene, uint32_t renderWidth,
                          uint32_t renderHeight, const UpscaleSizes& sizes,
                          const UpscaleInputs& inputs, const NrPluginCalls& calls);

// The exposure scale of the display-space mapping: MOVRA_NR_HDR_SCALE read once; a number above
// 0 is the scale, anything else (or unset) 1.0.
float NrHdrScale();
float ParseNrHdrScale(const char* value);

}  // namespace quab2gpu

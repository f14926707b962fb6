// The scene's depth and stencil scaled up after the upscale. The scene was drawn at the render
// scale into the top-left part of the pass's depth-stencil surface, and the game's later passes
// (post-processing, UI) draw and test at output size: this step copies the surface and redraws
// its depth and each of its eight stencil bits from the copy over the output-size area, point
// sampled at the output pixel's position times the render scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct ID3D12Device;
struct ID3D12PipelineState;
struct ID3D12Resource;
struct ID3D12RootSignature;

namespace quab2gpu {

struct DrawContext;

// The scene step's last pass, called by the scene step (TemporalUpscaleScene,
// upscaling/temporal_scene.cpp) at its end on the frame-recording thread (never inside draw
// pieces), with `s0` the render scale in force when the scene step began. Does nothing unless
// 0 < s0 < 0.999, MOVRA_NO_DEPTH_RESCALE is off, the surfaces are single-sampled, the thread's
// recording state has a depth surface bound and the frame slot has 2 views left. The first call
// that gets past those builds the shaders and pipelines once for the process (logging
// "renderer: scene depth rescale ready" or "... unavailable (...)"); a failed build leaves the
// step off for the process. Records on the thread's recorder and leaves the pass's targets and
// the draw root signature bound, and the thread's cached draw state unknown.
void RescaleSceneDepth(DrawContext& context, float s0);

// The step's shader text, embedded at build time from src/shaders/depth_rescale.hlsl: entry
// points vs (vs_5_0), psDepth and psStencil (ps_5_0). Any thread; static storage.
std::string_view DepthRescaleShaderText();

// The depth pipeline, then the stencil pipelines of bits 0 to 7.
constexpr size_t kDepthRescalePipelineCount = 9;

// Any thread. Compiles the text and makes the nine pipelines under `rootSignature` (the blits')
// on `device` into `pipelines` (references the caller owns). True when all were made; on the
// first failed compile or creation returns false with every entry null.
bool CreateDepthRescalePipelines(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                 ID3D12PipelineState* pipelines[kDepthRescalePipelineCount]);

// Frame-recording thread, for tests: the copy of the depth surface the step keeps across frames
// (null before the first rescale and after a failed creation); not owned.
ID3D12Resource* DepthRescaleCopyTexture();

// Test thread: forgets the build, the pipelines, the copy and the once-logged line, as at start.
void ResetDepthRescaleForTest();

}  // namespace quab2gpu

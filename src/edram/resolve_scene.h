// Scene detection of resolves: the first full-screen colour resolve of the frame, the image the
// temporal scene step is to run on (at once or at the first draw that samples it), and the copy
// of the pass's depth into the upscaler's depth texture.
#pragma once

#include <atomic>
#include <cstdint>

#include "command_processor/draw_context.h"
#include "edram/resolve_call.h"

struct ID3D12PipelineState;
struct ID3D12Resource;
struct ID3D12RootSignature;

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kNoFirstFullResolve = 0xFFFFFFFFu;

// Frame-recording threads. The key of the first full-screen colour resolve of the frame, all
// ones when none; the frame begin resets it, the frame end reads it.
std::atomic<uint32_t>& FirstFullResolve();

// The resolve side's counts of the "temporal:" report, zeroed by the report.
struct ResolveSceneCounts {
  std::atomic<uint32_t> colourResolves{0};
  std::atomic<uint32_t> fullWidth{0};
  std::atomic<uint32_t> depthCopies{0};
  std::atomic<uint32_t> skippedNoTarget{0};
  std::atomic<uint32_t> skippedEmpty{0};
};
// Any thread; lives for the process.
ResolveSceneCounts& ResolveSceneStats();

// Drawing thread: the resolve's scene step, after its copy (or its freeze). `copyWidth` is the
// image width in guest pixels.
void ResolveSceneStep(DrawContext& context, const ResolveCall& call, uint32_t copyWidth);

// Drawing thread: copies the bound depth surface under the guest rectangle into the upscaler's
// depth texture; counted as skipped when there is no texture or no depth surface, or nothing to
// copy.
void CopySceneDepth(DrawContext& context, const GuestRect& rect);

// One scene-depth copy as it is recorded: the bound depth surface (DEPTH_WRITE), the compute
// root signature and offset-copy pipeline, the GPU handles of the depth's SRV and the upscaler
// depth's UAV, and the rectangle in host pixels (not empty).
struct SceneDepthCopy {
  ID3D12Resource* depth = nullptr;
  ID3D12RootSignature* rootSignature = nullptr;
  ID3D12PipelineState* pipeline = nullptr;
  uint64_t sourceView = 0;
  uint64_t targetView = 0;
  GuestRect host;
};

// Drawing thread: records the copy on the thread's recorder (the depth surface is back in
// DEPTH_WRITE afterwards) and resets the thread's cached draw state.
void RecordSceneDepthCopy(DrawContext& context, const SceneDepthCopy& copy);

}  // namespace quab2gpu

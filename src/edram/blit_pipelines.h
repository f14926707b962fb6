// The anti-aliasing level of the host surfaces, and the blit pipelines with which the resolve
// copies a rectangle of a host surface into a resolved image: depth as a float image, depth and
// stencil packed into the guest's 32-bit depth words, colour as an 8-bit or 16-bit float image.
// Each blit except the depth pack also exists for multisampled surfaces of 2, 4 and 8 samples,
// where the device supports that count (never under Wine, where anti-aliasing stays off).
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12PipelineState;
struct ID3D12RootSignature;

namespace quab2gpu {

// The blits' root constants (root parameter 1, b0), in the shaders' order.
struct BlitConstants {
  float scale = 1.0f;
  uint32_t swapRB = 0;  // colour: swap red and blue; depth pack: the guest's depth is 20e4 float
  uint32_t clampDest = 0;
  float destMin = 0.0f;
  float destMax = 1.0f;
  uint32_t toGamma = 0;  // bit 0 gamma-encode RGB, bit 1 2-bit alpha, bit 2 alpha to all channels
  int32_t srcRow = 0;    // surface row of the image's first row when the image is a band
};
constexpr uint32_t kBlitConstantCount = 7;
static_assert(sizeof(BlitConstants) == kBlitConstantCount * 4);

// Root parameter 0 of the blits: a table of two SRVs, t0 (depth or colour) and t1 (stencil).
constexpr uint32_t kBlitTableParameter = 0;
constexpr uint32_t kBlitConstantsParameter = 1;

enum class BlitKind : uint32_t {
  kDepth,      // R32_FLOAT target
  kDepthPack,  // R8G8B8A8_UNORM target; single-sample surfaces only
  kColour8,    // R8G8B8A8_UNORM target
  kColour16,   // R16G16B16A16_FLOAT target
};

// Any thread, on the renderer's device. The anti-aliasing level for a user setting: 1 with a
// temporal upscaler (unless MOVRA_TEMPORAL_MSAA is set) or a setting below 2; otherwise
// min(setting, 8), halved while the device lacks it for the surfaces' colour and depth formats
// and it is 4 or more, or 1 when nothing fits.
uint32_t SupportedSampleCount(uint32_t setting);
// The same on the given device.
uint32_t SupportedSampleCount(ID3D12Device* device, uint32_t setting);

// Renderer start-up, once, before any resolve: sets the anti-aliasing level from
// Config::msaaSamples, logs it, and builds the root signature and every blit pipeline (under
// Wine only the single-sample ones). Every failure ends the process through Fatal.
void CreateBlitPipelines();
// The same on the given device.
void CreateBlitPipelines(ID3D12Device* device);

// Any thread. The sample count of every new surface; 1 until CreateBlitPipelines.
uint32_t AntiAliasingLevel();
// Frame begin, with the GPU idle and the surfaces released: the live change of the level.
void SetAntiAliasingLevel(uint32_t level);

// Drawing threads, after CreateBlitPipelines. Owned here; they live for the process.
ID3D12RootSignature* BlitRootSignature();
// The blit of `kind` for surfaces of `samples` samples (below 2: single-sample); null for a
// count without multisampled blits and for the depth pack of a multisampled surface.
ID3D12PipelineState* BlitPipeline(BlitKind kind, uint32_t samples);

}  // namespace quab2gpu

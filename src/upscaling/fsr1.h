// The built-in spatial FSR 1 pass, and the root signature and compute pipelines that every
// compute pass of the renderer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct DrawContext;

// The eight compute pipelines of the set, in the order they are made. Each one's shader
// (src/upscaling/fsr1_shaders/) reads `src` at t0, writes `dst` at u0 and leaves the pixels
// outside outSize.xy (root constants 20, 21) untouched.
enum class Fsr1Pipeline : uint32_t {
  kEasu,            // FSR 1 edge-adaptive upsampling; 16 x 16 pixels a group
  kRcas,            // FSR 1 contrast-adaptive sharpening; 16 x 16 pixels a group
  kOffsetCopy,      // 8 x 8 pixels a group, as the rest
  kGammaCurve,
  kSharpen,
  kTwoChannelView,
  kToDisplay,
  kFromDisplay,
};
constexpr size_t kFsr1PipelineCount = 8;

// Drawing thread (the frame end, or the scene step), one at a time. Upscales the resolved RGBA8 or
// RGBA16F image at `address` in place to the size it has at full output scale (Fsr1TargetSize),
// EASU into an intermediate texture and RCAS into the image's new texture, recorded on the
// thread's recorder. Nothing when there is no such image, the set-up failed, the image is as
// large already in either direction, or fewer than 4 of the slot's views are left. The image
// keeps its guest address, size, format, last-resolved frame and red-blue swap.
void UpscaleImageFsr1(DrawContext& context, uint32_t address);

// Drawing thread. The host size of a guest image of width x rows at render scale 1 on the thread's
// registers: ScaleGuestX of the width, lround(PassScale x output height / 720 x rows).
struct Fsr1UpscaleSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
Fsr1UpscaleSize Fsr1TargetSize(DrawContext& context, uint32_t width, uint32_t rows);

struct ResolvedImage;
// ResolvedImageLock held, drawing thread. Gives the image a texture of `size` for an upscale
// (CreateResolveTarget: one of its earlier textures or a new one), keeping its last-resolved
// frame and red-blue swap; returns the texture.
ID3D12Resource* EnlargeResolvedImage(ResolvedImage& image, const Fsr1UpscaleSize& size);

// Drawing thread. One dispatch of `pipeline` (one of the 8 x 8 set) over `destination`, whose
// description gives the views' format and the size: source at t0, destination at u0, root
// constant 0 = con0x and outSize = the size. The caller has the source in a shader-resource state
// and the destination in UNORDERED_ACCESS. False, nothing recorded, when the pipeline or the
// root signature is missing or fewer than 2 of the slot's views are left.
bool RunComputePass(DrawContext& context, ID3D12PipelineState* pipeline, ID3D12Resource* source,
                    ID3D12Resource* destination, const D3D12_RESOURCE_DESC& description,
                    float con0x);

// Frame-ending thread (its first call must end before another thread asks). The first call
// makes the root signature and the eight pipelines on the renderer's device and logs
// "upscale: FSR 1 ready (...)" when all exist; every call returns whether they do.
bool SetupFsr1();

// Any thread, once the FSR 1 set-up has made them; null until then (not owned). The compute root
// signature of the renderer's compute passes: 24 root constants at b0, a table of one SRV at t0,
// a table of one UAV at u0, a linear clamp sampler at s0.
ID3D12RootSignature* Fsr1RootSignature();
// A pipeline of the set; null until the set-up has made all of them.
ID3D12PipelineState* Fsr1PipelineState(Fsr1Pipeline which);
// The offset copy of that set (8 x 8 threads a group): destination texel p takes the source
// texel p + (root constants 0, 1) for p below (root constants 20, 21). The resolve copies the
// scene's depth with it.
ID3D12PipelineState* Fsr1OffsetCopyPipeline();

// The 24 root constants (96 bytes) every shader of the set reads as cb0[0..5].
struct Fsr1Constants {
  float con0[4], con1[4], con2[4], con3[4];
  uint32_t rcasCon[4];
  uint32_t outSize[4];
};
static_assert(sizeof(Fsr1Constants) == 96);

// Any thread. The constants of an upscale of a w0 x h0 source to w x h (all non-zero) at the
// sharpness setting: EASU's con0-con3 for the whole source as input viewport, rcasCon.x the bits
// of s = 2^(-2 (1 - sharpness)) and rcasCon.y s as a half float (to nearest even) in both
// halves, outSize (w, h, 0, 0).
Fsr1Constants Fsr1UpscaleConstants(uint32_t w0, uint32_t h0, uint32_t w, uint32_t h,
                                   float sharpness);

// Drawing thread; the pieces of the passes above for the renderer's other compute passes. The
// GPU handle of view `index` of the shader-visible heap; a 2D view of `resource` there (an
// unordered-access view when `target`, else a shader-resource view with one mip).
uint64_t SlotViewHandle(uint32_t index);
void WriteComputeView(uint32_t index, ID3D12Resource* resource, DXGI_FORMAT format, bool target);
// The set's root signature, `constants`, `pipeline` (the recorder's current one from then on),
// the two tables and the 8 x 8 groups that cover outSize.xy; then the thread's cached draw state
// is forgotten, so the next draw records all of its own again.
void RecordFsr1Pass(DrawContext& context, ID3D12PipelineState* pipeline,
                    const Fsr1Constants& constants, uint64_t sourceView, uint64_t targetView);

// The set's pieces, for the set-up and for tests on a device of their own.
struct Fsr1ShaderObject {
  const uint8_t* bytes;
  size_t size;
};
// The eight compiled shader objects the program holds, in Fsr1Pipeline order.
const Fsr1ShaderObject* Fsr1ShaderObjects();
// Any thread. Serialises and makes the set's root signature on `device`; on failure returns null
// and puts the serialiser's error text (or "?" without one) in `error`. The caller owns the
// reference it returns.
ID3D12RootSignature* CreateFsr1RootSignature(ID3D12Device* device, std::string* error);
// Any thread. Makes the eight pipelines from `objects` with `rootSignature` into `pipelines`
// (references the caller owns); stops at the first failure and returns its index, or
// kFsr1PipelineCount when all were made.
size_t CreateFsr1Pipelines(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                           const Fsr1ShaderObject* objects,
                           ID3D12PipelineState* pipelines[kFsr1PipelineCount]);

}  // namespace quab2gpu

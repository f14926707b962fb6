// The built-in spatial FSR 1 pass, and the root signature and compute pipelines that every
// compute pass of the renderer shares.
#pragma once

#include <cstdint>

struct ID3D12PipelineState;
struct ID3D12RootSignature;

namespace quab2gpu {

// Frame-ending thread. Upscales the resolved image at `address` to the output-derived size when
// it is smaller, replacing the image's resource; nothing when there is none.
void UpscaleImageFsr1(uint32_t address);

// Frame-recording thread. Makes the compute root signature and pipelines of the renderer's
// compute passes on first success; true when all exist.
bool SetupFsr1();

// Any thread, once the FSR 1 set-up has made them; null until then (not owned). The compute root
// signature of the renderer's compute passes: 24 root constants at b0, a table of one SRV at t0,
// a table of one UAV at u0, a linear clamp sampler at s0.
ID3D12RootSignature* Fsr1RootSignature();
// The offset copy of that set (8 x 8 threads a group): destination texel p takes the source
// texel p + (root constants 0, 1) for p below (root constants 20, 21). The resolve copies the
// scene's depth with it.
ID3D12PipelineState* Fsr1OffsetCopyPipeline();

}  // namespace quab2gpu

#include "upscaling/fsr1.h"

namespace quab2gpu {

// The FSR 1 pipelines are not made yet.
void UpscaleImageFsr1(uint32_t) {}

// Without its compute pipelines no temporal upscaler can run: frames stay at full size.
bool SetupFsr1() { return false; }

ID3D12RootSignature* Fsr1RootSignature() { return nullptr; }
ID3D12PipelineState* Fsr1OffsetCopyPipeline() { return nullptr; }

}  // namespace quab2gpu

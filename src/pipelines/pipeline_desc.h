// The Direct3D 12 graphics pipeline description of a pipeline key.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_key.h"

namespace quab2gpu {

// What the description takes from outside the key.
struct PipelineDescInputs {
  D3D12_SHADER_BYTECODE vertexShader = {};
  D3D12_SHADER_BYTECODE pixelShader = {};
  ID3D12RootSignature* rootSignature = nullptr;  // the motion one for a motion variant
  uint32_t sampleCount = 1;
};

// Any thread. The complete description; every byte not set is zero, padding included, so equal
// inputs give equal bytes. Reads the description switches.
D3D12_GRAPHICS_PIPELINE_STATE_DESC PipelineDescFromKey(const PipelineKey& key,
                                                       const PipelineDescInputs& inputs);
// The same written in place, so the padding of `desc` itself ends up zero (a copy of the
// returned value need not keep it); a build job's description is filled this way.
void PipelineDescFromKey(const PipelineKey& key, const PipelineDescInputs& inputs,
                         D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

}  // namespace quab2gpu

// One graphics pipeline of the pipeline map, held by shared ownership (the map, callers, the
// queued job and the prewarm list).
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct PipelineEntry {
  Microsoft::WRL::ComPtr<ID3D12PipelineState> pipeline;  // set before state becomes 1
  std::atomic<int32_t> state{0};   // 0 building, 1 ready, 2 failed
  std::function<void()> build;     // set once by EnsurePipeline; runs at most once
  std::atomic<bool> started{false};  // set by whoever runs build first
};

}  // namespace quab2gpu

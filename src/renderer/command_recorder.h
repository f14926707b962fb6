// The command recorder: recorded command-list operations in front of one command list, replayed
// in order by the recorder's own thread (or at once in immediate mode).
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CommandRecorder {
  ID3D12GraphicsCommandList* commandList = nullptr;  // not owned
  ID3D12RootSignature* lastRootSignature = nullptr;
  ID3D12PipelineState* lastPipeline = nullptr;
  uint64_t epoch = 0;
  bool immediate = false;

  // Binds `recorder` to `list`; not immediate: starts its replay thread unless
  // MOVRA_NO_RECORD_THREAD is set.
  static void Init(CommandRecorder* recorder, ID3D12GraphicsCommandList* list, bool immediate);
};

// Called before every recorded draw with the recorder's root signature, its pipeline and the
// recording call's address; null: none.
using DrawHook = void (*)(ID3D12RootSignature* rootSignature, ID3D12PipelineState* pipeline,
                          const void* site);
void InstallDrawHook(DrawHook hook);

}  // namespace quab2gpu

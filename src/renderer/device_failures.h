// What the renderer reports when the device fails, and the debug layer's hooks.
#pragma once

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread, right before a fatal creation failure: logs what the device can still tell
// (removal reason, breadcrumbs, the debug layer's stored messages).
void ReportDeviceRemoved();

// ReportDeviceRemoved, then Fatal with "renderer: <call> failed (<hr>)". Never returns.
[[noreturn]] void RendererCreationFailed(const char* call, HRESULT hr);

// The command recorder's draw hook: checks before a recorded draw that the list has a root
// signature and a pipeline made with it. `site` is the recording call's address.
void DrawCheck(ID3D12RootSignature* rootSignature, ID3D12PipelineState* pipeline,
               const void* site);

// The debug layer's message callback (ID3D12InfoQueue1), registered at start-up with
// MOVRA_D3D12_STACKS.
void __stdcall D3D12MessageCallback(D3D12_MESSAGE_CATEGORY category,
                                    D3D12_MESSAGE_SEVERITY severity, D3D12_MESSAGE_ID id,
                                    LPCSTR description, void* context);

}  // namespace quab2gpu

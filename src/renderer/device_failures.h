// What the renderer reports when the device fails, and the debug layer's hooks: the device-
// removed report, the debug layer's message callback, the draw check and the pipeline
// information they name pipelines by.
#pragma once

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct DrawContext;

// What a pipeline build noted about the pipeline it made (MOVRA_D3D12_DEBUG at load).
struct PipelineInformation {
  uint64_t vertexHash = 0;
  uint64_t pixelHash = 0;
  uint32_t flags = 0;  // the flags word of its PipelineKey
  bool fromLibrary = false;
  ID3D12RootSignature* rootSignature = nullptr;  // the root signature it was made with
};

// Any thread (pipeline builds). Enters or overwrites the pipeline's information.
void RecordPipelineInformation(ID3D12PipelineState* pipeline, const PipelineInformation& info);
// Any thread. Copies the pipeline's information; false when none was recorded.
bool FindPipelineInformation(ID3D12PipelineState* pipeline, PipelineInformation* info);

// Any thread, right before a fatal creation failure: logs what the renderer's device can still
// tell (removal reason, with MOVRA_DRED the breadcrumbs and page fault, the debug layer's
// stored messages). The second form on the given device; null logs nothing. Never fails.
void ReportDeviceRemoved();
void ReportDeviceRemoved(ID3D12Device* device);

// ReportDeviceRemoved, then Fatal with "renderer: <call> failed (<hr>)". Never returns.
[[noreturn]] void RendererCreationFailed(const char* call, HRESULT hr);

// Drawing thread, for the debug layer's callback and the draw check: the draw the calling
// thread records, or null to forget it. A thread without one reports zero hashes. Draw sets it
// while DebugLayerReportsOn().
void SetThreadDrawContext(DrawContext* context);
// Any thread. MOVRA_D3D12_DEBUG or MOVRA_D3D12_STACKS was set when first asked.
bool DebugLayerReportsOn();

// The command recorder's draw hook: checks before a recorded draw that the list has a root
// signature and a pipeline made with it. `site` is the recording call's address. Each finding
// is logged once per call site (at most 61 pairs).
void DrawCheck(ID3D12RootSignature* rootSignature, ID3D12PipelineState* pipeline,
               const void* site);

// The debug layer's message callback (ID3D12InfoQueue1), registered at start-up with
// MOVRA_D3D12_STACKS. Errors and corruption only, each message ID at most three times.
void __stdcall D3D12MessageCallback(D3D12_MESSAGE_CATEGORY category,
                                    D3D12_MESSAGE_SEVERITY severity, D3D12_MESSAGE_ID id,
                                    LPCSTR description, void* context);

// The name the reports give a root signature: "main", "motion", "blit", "none" or "other".
const char* RootSignatureName(ID3D12RootSignature* rootSignature);

}  // namespace quab2gpu

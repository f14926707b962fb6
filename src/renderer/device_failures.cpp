#include "renderer/device_failures.h"

#include "common/log.h"

namespace quab2gpu {

// The removal reason, breadcrumbs and stored messages are not read yet.
void ReportDeviceRemoved() {}

void RendererCreationFailed(const char* call, HRESULT hr) {
  ReportDeviceRemoved();
  Fatal("renderer: %s failed (%08lX)", call, static_cast<unsigned long>(hr));
}

// No pipeline information is kept yet, so there is nothing to compare a draw against.
void DrawCheck(ID3D12RootSignature*, ID3D12PipelineState*, const void*) {}

void __stdcall D3D12MessageCallback(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY,
                                    D3D12_MESSAGE_ID, LPCSTR, void*) {}

}  // namespace quab2gpu

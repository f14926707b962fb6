// What the exports call: one entry per feature step. Each feature keeps its process-wide state
// in its own file. All are called on the host's thread for that export, one call at a time.
//
// FSR upscaling and FSR frame generation run over the FidelityFX loader (a static import,
// ffx_api.h), DLSS super resolution over the NGX layer (ngx_layer.h, which in this build finds
// no runtime) and DLSS frame generation over the Streamline interposer beside the plug-in
// (dlss_frame_gen.h).
#pragma once

#include "jovgpu/upscaler_plugin.h"

namespace quab2gpu {

// DLSS super resolution (dlss.cpp) on the process-wide state. The drawing thread.
MovraBool StartDlss(ID3D12Device* device);
MovraBool EvaluateDlss(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                  const UpscaleInputs* inputs);

// FSR 3 / FSR 4 upscaling (fsr_upscale.cpp). The drawing thread. EnableFsr4 decides once
// whether FSR 4 is wished and returns that decision.
MovraBool EnableFsr4(ID3D12Device* device);
MovraBool EvaluateFsr(ID3D12Device* device, ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                 const UpscaleInputs* inputs, float sharpness, bool wish);

// FSR frame generation (fsr_frame_gen.cpp). The swap-chain calls and FinishFgFrame come from the
// presenter; PrepareFrameGen from the drawing thread, ordered by the host's frame.
MovraBool CreateFgSwapChain(IDXGIFactory* factory, ID3D12CommandQueue* queue, HWND window,
                       const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out);
void CloseFgSwapChain();
MovraBool PrepareFrameGen(ID3D12Device* device, const FrameGenInputs* inputs);
void FinishFgFrame();

// DLSS frame generation (dlss_frame_gen.cpp) on the process-wide state, the operations of
// MovraDlssgCall.
MovraBool StartDlssg(IDXGIFactory* factory, ID3D12CommandQueue* queue, HWND window,
                const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out);
void CloseDlssgSwapChain();
void UnloadDlssg();
void BeginDlssgFrame();
MovraBool SetDlssgFrameData(const FrameGenInputs* inputs);
void SetDlssgOptions();
void EndDlssgPresent();

}  // namespace quab2gpu

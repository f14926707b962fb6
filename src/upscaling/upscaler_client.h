// The client of the upscaler plug-in movra-upscalers.dll for frame-generation swap chains. The
// plug-in is looked for once, beside this plug-in; every wrapper reports failure or does nothing
// when it or its frame-generation group is missing, so the presenter keeps its plain swap chain.
#pragma once

#include "d3d12/d3d12_extra.h"


namespace quab2gpu {

// Presenter or frame thread. An FSR frame-generation swap chain for the window; false with
// *swapChain null when the plug-in cannot make one. The caller owns what it hands back.
bool CallFgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                           const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain);
// Frame thread. FSR frame-generation teardown, before the swap chain is released.
void CallFgDestroySwapChain();
// Frame thread. FSR frame-generation hook just before Present.
void CallFgBeforePresent();

// Presenter or frame thread. The same for DLSS frame generation.
bool CallDlssgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                              const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain);
// Frame thread. DLSS frame generation: before the swap chain is released, after it is
// released, just before Present and just after Present.
void DlssgClose();
void DlssgUnload();
void DlssgBeforePresent();
void DlssgAfterPresent();

}  // namespace quab2gpu

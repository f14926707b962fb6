// FSR frame generation. This build does not drive the FidelityFX frame-generation contexts yet:
// no swap chain is made (one line for each try, and the presenter keeps its normal swap chain),
// and without one the per-frame calls do nothing.
#include "features.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

constexpr int kCreateFailed = 1;

}  // namespace

MovraBool CreateFgSwapChain(IDXGIFactory*, ID3D12CommandQueue*, HWND, const DXGI_SWAP_CHAIN_DESC1*,
                       IDXGISwapChain4** out) {
  if (out) *out = nullptr;
  UpscalerLog("fg: frame generation swap chain failed (%d): "
              "amd_fidelityfx_framegeneration_dx12.dll missing?",
              kCreateFailed);
  return false;
}

void CloseFgSwapChain() {}

MovraBool PrepareFrameGen(ID3D12Device*, const FrameGenInputs*) { return false; }

void FinishFgFrame() {}

}  // namespace quab2gpu

// The twelve C exports of movra-upscalers.dll. No C++ exception leaves them: the features
// report failures as false results and log lines.
#include "features.h"
#include "upscaler_log.h"

// Forms the flat C boundary between the host and the feature functions, which hold the state
// between calls; nothing is stored here. Most entries pass their arguments straight through, while
// the DLSS-G steps after swap-chain creation share one entry that picks the step by operation
// number. For FSR frame generation the order is create the swap chain, then prepare and
// before-present once a frame, then destroy.
#define MOVRA_EXPORT extern "C" __declspec(dllexport)

using namespace quab2gpu;

MOVRA_EXPORT int32_t MovraUpscalersVersion() { return MOVRA_UPSCALERS_VERSION; }

MOVRA_EXPORT void MovraUpscalersSetLog(MovraUpscalerLogSink sink) { SetUpscalerLogSink(sink); }

MOVRA_EXPORT MovraBool MovraDlssInit(ID3D12Device* device) { return StartDlss(device); }

MOVRA_EXPORT MovraBool MovraDlssEvaluate(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                                    const UpscaleInputs* inputs) {
  return EvaluateDlss(list, sizes, inputs);
}

// Clears *out first and closes any swap chain still open from an earlier call. On success the
// caller owns the reference in *out.
MOVRA_EXPORT MovraBool MovraFgCreateSwapChain(IDXGIFactory* factory, ID3D12CommandQueue* queue,
                                         HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                         IDXGISwapChain4** out) {
  return CreateFgSwapChain(factory, queue, window, desc, out);
}

// Does nothing when no swap chain is open. Otherwise it drops the generation context, then waits
// for queued presents before destroying the context that paces them.
MOVRA_EXPORT void MovraFgDestroySwapChain() { CloseFgSwapChain(); }

// A second call in the same frame dispatches nothing and returns whether generation is on.
MOVRA_EXPORT MovraBool MovraFgPrepare(ID3D12Device* device, const FrameGenInputs* inputs) {
  return PrepareFrameGen(device, inputs);
}

// Needed every frame, even without a prepare, because it clears the prepared mark that makes later
// prepares return early. If frame 1 prepares and frame 2 does not, frame 2's call here switches
// generation off.
MOVRA_EXPORT void MovraFgBeforePresent() { FinishFgFrame(); }

MOVRA_EXPORT MovraBool MovraDlssgCreateSwapChain(IDXGIFactory* factory, ID3D12CommandQueue* queue,
                                            HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                            IDXGISwapChain4** out) {
  return StartDlssg(factory, queue, window, desc, out);
}

// Only the frame-inputs operation writes *out; an unknown operation does nothing.
MOVRA_EXPORT void MovraDlssgCall(uint32_t operation, const FrameGenInputs* inputs, MovraBool* out) {
  switch (operation) {
    case MOVRA_DLSSG_CLOSE: CloseDlssgSwapChain(); break;
    case MOVRA_DLSSG_UNLOAD: UnloadDlssg(); break;
    case MOVRA_DLSSG_NEW_FRAME: BeginDlssgFrame(); break;
    // The braces scope the local, since later case labels may not jump past its initialisation.
    case MOVRA_DLSSG_SET_FRAME_INPUTS: {
      const MovraBool set = SetDlssgFrameData(inputs);
      if (out) *out = set;
      break;
    }
    case MOVRA_DLSSG_BEFORE_PRESENT: SetDlssgOptions(); break;
    case MOVRA_DLSSG_AFTER_PRESENT: EndDlssgPresent(); break;
    default: break;
  }
}

MOVRA_EXPORT MovraBool MovraFsr3Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                    const UpscaleSizes* sizes, const UpscaleInputs* inputs,
                                    float sharpness) {
  return EvaluateFsr(device, list, sizes, inputs, sharpness, false);
}

MOVRA_EXPORT MovraBool MovraFsr4Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                    const UpscaleSizes* sizes, const UpscaleInputs* inputs,
                                    float sharpness) {
  // When the decision is false, the call below matches MovraFsr3Evaluate exactly.
  const bool wish = EnableFsr4(device);
  return EvaluateFsr(device, list, sizes, inputs, sharpness, wish);
}

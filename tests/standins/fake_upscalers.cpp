// Test fixture, never shipped: stand-ins for movra-upscalers.dll that tell through the log sink
// which export was called with what, so the client's tests see the plug-in from outside. One
// source, built several times: FAKE_VERSION sets what MovraUpscalersVersion answers, and each
// FAKE_NO_<EXPORT> leaves that export out.
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "jovgpu/upscaler_plugin.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION 1
#endif

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

MovraUpscalerLogSink sink = nullptr;

// FAKE_UPSCALERS_QUIET=1 keeps the fake silent (for counting what the client itself allocates).
bool Quiet() {
  char value[4] = {};
  return GetEnvironmentVariableA("FAKE_UPSCALERS_QUIET", value, sizeof value) > 0 &&
         value[0] == '1';
}

void Say(const char* format, ...) {
  if (!sink || Quiet()) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

// What the evaluations and prepares answer: FAKE_UPSCALERS_RESULT=0 makes them fail.
MovraBool Result() {
  char value[4] = {};
  return GetEnvironmentVariableA("FAKE_UPSCALERS_RESULT", value, sizeof value) > 0 &&
                 value[0] == '0'
             ? 0
             : 1;
}

const char* Null(const void* p) { return p ? "set" : "null"; }

// A swap chain that is only its reference count: the tests check it reaches the caller and is
// released by it.
struct FakeSwapChain;
struct FakeVtable {
  HRESULT(STDMETHODCALLTYPE* queryInterface)(FakeSwapChain*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* addRef)(FakeSwapChain*);
  ULONG(STDMETHODCALLTYPE* release)(FakeSwapChain*);
};
struct FakeSwapChain {
  const FakeVtable* vtable;
  LONG references;
};
HRESULT STDMETHODCALLTYPE QueryInterface(FakeSwapChain*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE AddRef(FakeSwapChain* self) { return ++self->references; }
ULONG STDMETHODCALLTYPE Release(FakeSwapChain* self) {
  const ULONG left = --self->references;
  if (left == 0) Say("fake: swap chain released");
  return left;
}
const FakeVtable kVtable = {&QueryInterface, &AddRef, &Release};
FakeSwapChain swapChain = {&kVtable, 0};

MovraBool MakeSwapChain(const char* name, const DXGI_SWAP_CHAIN_DESC1* desc,
                        IDXGISwapChain4** out) {
  Say("fake: %s desc %s", name, Null(desc));
  // FAKE_UPSCALERS_RESULT=0: success without a swap chain, which the client must refuse.
  if (!Result()) return 1;
  swapChain.references = 1;
  *out = reinterpret_cast<IDXGISwapChain4*>(&swapChain);
  return 1;
}

}  // namespace

FAKE_EXPORT int32_t MovraUpscalersVersion() { return FAKE_VERSION; }

#ifndef FAKE_NO_SET_LOG
FAKE_EXPORT void MovraUpscalersSetLog(MovraUpscalerLogSink logSink) { sink = logSink; }
#endif

FAKE_EXPORT MovraBool MovraDlssInit(ID3D12Device* device) {
  Say("fake: MovraDlssInit device %s", Null(device));
  return Result();
}

FAKE_EXPORT MovraBool MovraDlssEvaluate(ID3D12GraphicsCommandList* list, const UpscaleSizes* s,
                                        const UpscaleInputs* inputs) {
  Say("fake: MovraDlssEvaluate list %s %ux%u -> %ux%u quality %u reset %u", Null(list),
      s->renderWidth, s->renderHeight, s->outputWidth, s->outputHeight, s->quality,
      inputs->reset);
  return Result();
}

FAKE_EXPORT MovraBool MovraFsr3Evaluate(ID3D12Device*, ID3D12GraphicsCommandList*,
                                        const UpscaleSizes* s, const UpscaleInputs* inputs,
                                        float sharpness) {
  Say("fake: MovraFsr3Evaluate %ux%u -> %ux%u sharpness %.2f reactive %s", s->renderWidth,
      s->renderHeight, s->outputWidth, s->outputHeight, sharpness, Null(inputs->reactive));
  return Result();
}

#ifndef FAKE_NO_FSR4
FAKE_EXPORT MovraBool MovraFsr4Evaluate(ID3D12Device*, ID3D12GraphicsCommandList*,
                                        const UpscaleSizes* s, const UpscaleInputs*,
                                        float sharpness) {
  Say("fake: MovraFsr4Evaluate %ux%u -> %ux%u sharpness %.2f", s->renderWidth, s->renderHeight,
      s->outputWidth, s->outputHeight, sharpness);
  return Result();
}
#endif

FAKE_EXPORT MovraBool MovraFgCreateSwapChain(IDXGIFactory*, ID3D12CommandQueue*, HWND,
                                             const DXGI_SWAP_CHAIN_DESC1* desc,
                                             IDXGISwapChain4** out) {
  return MakeSwapChain("MovraFgCreateSwapChain", desc, out);
}

FAKE_EXPORT void MovraFgDestroySwapChain() { Say("fake: MovraFgDestroySwapChain"); }

FAKE_EXPORT MovraBool MovraFgPrepare(ID3D12Device*, const FrameGenInputs* inputs) {
  Say("fake: MovraFgPrepare rectangle %u %u %u %u", inputs->rectLeft, inputs->rectTop,
      inputs->rectWidth, inputs->rectHeight);
  return Result();
}

#ifndef FAKE_NO_FG_BEFORE_PRESENT
FAKE_EXPORT void MovraFgBeforePresent() { Say("fake: MovraFgBeforePresent"); }
#endif

FAKE_EXPORT MovraBool MovraDlssgCreateSwapChain(IDXGIFactory*, ID3D12CommandQueue*, HWND,
                                                const DXGI_SWAP_CHAIN_DESC1* desc,
                                                IDXGISwapChain4** out) {
  return MakeSwapChain("MovraDlssgCreateSwapChain", desc, out);
}

#ifndef FAKE_NO_DLSSG_CALL
// Operation 3 answers the low byte of the render width, so a test can set other bits than bit 0.
FAKE_EXPORT void MovraDlssgCall(uint32_t operation, const FrameGenInputs* inputs,
                                MovraBool* out) {
  Say("fake: MovraDlssgCall %u inputs %s", operation, Null(inputs));
  if (operation == MOVRA_DLSSG_SET_FRAME_INPUTS && inputs)
    *out = static_cast<MovraBool>(inputs->renderWidth & 0xFF);
}
#endif

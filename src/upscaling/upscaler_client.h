// The client of the upscaler plug-in movra-upscalers.dll: DLSS, FSR 3, FSR 4 and both kinds of
// frame generation are reached only through these wrappers. The first wrapper called loads the
// plug-in from this module's folder, once per process (it is never unloaded); a plug-in of
// another build, a missing file or a missing export turns into a plain false (or nothing), so
// the callers fall back: FSR 1 for upscaling, the normal swap chain for frame generation. The
// wrappers add no locking: the plug-in runs one call at a time on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "jovgpu/plugin_records.h"

namespace quab2gpu {

// Drawing thread (scene step), before every DLSS evaluation.
bool CallDlssInit(ID3D12Device* device);
// Drawing thread (scene step). The records are read during the call only.
bool CallDlssEvaluate(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                      const UpscaleInputs* inputs);
bool CallFsr3Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                      const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness);
// Through FSR 3 when the plug-in has no FSR 4 export.
bool CallFsr4Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                      const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness);

// Presenter or frame thread. An FSR frame-generation swap chain for the window; false with
// *swapChain null when the plug-in cannot make one (logged on every such call). The caller
// owns what it hands back.
bool CallFgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                           const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain);
// Frame thread. FSR frame-generation teardown, before the swap chain is released.
void CallFgDestroySwapChain();
// Drawing thread (scene step), once a frame.
bool CallFgPrepare(ID3D12Device* device, const FrameGenInputs* inputs);
// Frame thread. FSR frame-generation hook just before Present.
void CallFgBeforePresent();

// Presenter or frame thread. The same for DLSS frame generation.
bool CallDlssgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                              const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain);
// Any of the DLSS-G callers below. One operation of the plug-in's DLSS-G call; only the frame
// inputs operation answers, the others return false.
bool CallDlssg(uint32_t operation, const FrameGenInputs* inputs);
// Frame thread: before the swap chain is released, after it is released, just before Present
// and just after Present.
bool DlssgClose();
bool DlssgUnload();
bool DlssgBeforePresent();
bool DlssgAfterPresent();
// Frame begin, while the swap chain's frame-generation kind is DLSS: a new frame starts.
bool DlssgNewFrame();
// Drawing thread (scene step), once a frame while the kind is DLSS.
bool DlssgSetFrameInputs(const FrameGenInputs* inputs);

// Reads a module's full path into `buffer` of `size` characters as GetModuleFileNameW does:
// the length written, `size` (or more) when the path was cut, 0 on failure.
using ModulePathReader = uint32_t (*)(void* context, wchar_t* buffer, uint32_t size);

// Any thread. The path of `file` in the folder of the module whose path `read` gives: the
// module path is taken with a buffer that grows (from 260 to 32768 characters) until it fits,
// cut after its last backslash and followed by `file`. Empty when the path cannot be had whole
// (still cut at the largest buffer, failed, or without a backslash): a cut path would name
// another folder.
std::wstring PathBesideModule(ModulePathReader read, void* context, const wchar_t* file);

// Any thread. PathBesideModule for the module this code is linked into (the renderer's DLL):
// where its plug-ins are looked for.
std::wstring PathBesideThisModule(const wchar_t* file);

// Any thread. `slot` = the export `name` of a loaded plug-in module, null when it has none.
template <typename Fn>
void BindExport(HMODULE module, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace quab2gpu

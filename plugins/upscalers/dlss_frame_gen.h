// DLSS frame generation through the Streamline interposer found beside the plug-in. The one-time
// start loads it only when its signature verifies, binds its entry points and starts Streamline
// with DLSS-G, Reflex and PC latency; the swap chain is then made through Streamline's proxy of
// the DXGI factory. Per frame the host drives the operations of MovraDlssgCall, in its frame
// order (new frame, scene step, before and after Present). The exports use one process-wide
// StreamlineState; the tests drive their own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "jovgpu/upscaler_plugin.h"
#include "streamline_records.h"

struct IDXGIFactory2;

namespace quab2gpu {

struct StreamlineState {
  bool attempted = false;
  bool ready = false;
  HMODULE interposer = nullptr;
  SlInitFn slInit = nullptr;
  SlShutdownFn slShutdown = nullptr;  // bound, never called
  SlIsFeatureSupportedFn slIsFeatureSupported = nullptr;
  SlSetFeatureLoadedFn slSetFeatureLoaded = nullptr;
  SlSetTagForFrameFn slSetTagForFrame = nullptr;
  SlSetConstantsFn slSetConstants = nullptr;
  SlUpgradeInterfaceFn slUpgradeInterface = nullptr;
  SlGetFeatureFunctionFn slGetFeatureFunction = nullptr;
  SlGetNewFrameTokenFn slGetNewFrameToken = nullptr;
  SlSetD3DDeviceFn slSetD3DDevice = nullptr;
  // Feature functions, asked for once each and cached (null when they cannot be had).
  bool reflexSetOptionsAsked = false, reflexSleepAsked = false, pclSetMarkerAsked = false,
       dlssgSetOptionsAsked = false;
  SlReflexSetOptionsFn reflexSetOptions = nullptr;
  SlReflexSleepFn reflexSleep = nullptr;
  SlPclSetMarkerFn pclSetMarker = nullptr;
  SlDlssgSetOptionsFn dlssgSetOptions = nullptr;
  std::wstring folder;                       // the single plug-in search path
  IDXGIFactory2* upgradedFactory = nullptr;  // after the first upgrade; never released
  bool swapChainOpen = false;
  uint32_t frameIndex = 0;
  SlFrameToken* token = nullptr;
  bool tokenTaken = false;
  bool tagsSet = false;
  uint32_t optionsModeLastSet = 0;
  bool noSleepRead = false, noSleep = false;
  unsigned constantsFailures = 0, tagsFailures = 0, optionsFailures = 0;
};

// The presenter's swap-chain path. The whole start: the interposer in folder (the plug-in's own,
// empty when its path could not be had whole), its signature, the load, then as below.
bool StartDlssg(StreamlineState& state, const std::wstring& folder, IDXGIFactory* factory,
                ID3D12CommandQueue* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                IDXGISwapChain4** out);

// The start past the signature check and the load, with the interposer already loaded: binding,
// Streamline's start, the device, the support check, Reflex, the swap chain. For the tests only;
// the plug-in exports nothing that reaches it.
bool StartDlssgWithInterposer(StreamlineState& state, HMODULE interposer,
                              const std::wstring& folder, IDXGIFactory* factory,
                              ID3D12CommandQueue* queue, HWND window,
                              const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out);

// The operations of MovraDlssgCall (see upscaler_plugin.h for who calls which).
void CloseDlssgSwapChain(StreamlineState& state);
void UnloadDlssg(StreamlineState& state);
void BeginDlssgFrame(StreamlineState& state);
bool SetDlssgFrameData(StreamlineState& state, const FrameGenInputs* inputs);
void SetDlssgOptions(StreamlineState& state);
void EndDlssgPresent(StreamlineState& state);

// slGetFeatureFunction when bound, else 21.
SlResult GetSlFeatureFunction(StreamlineState& state, uint32_t feature, const char* name,
                              void** out);

// Streamline's log callback: the first 40 messages of the process, type 0 ignored.
void StreamlineLogCallback(uint32_t type, const char* message);

// True only when the file carries a valid signature of NVIDIA Corporation (dlssg_signature.cpp).
bool InterposerSignedByNvidia(const std::wstring& path);

}  // namespace quab2gpu

#include "upscaling/upscaler_client.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "common/log.h"

namespace quab2gpu {
namespace {

struct UpscalerPlugin {
  std::once_flag loadOnce;
  HMODULE module = nullptr;
};
UpscalerPlugin& Plugin() {
  static UpscalerPlugin plugin;
  return plugin;
}

// The folder of the module holding this code (the plug-in DLL, or a test executable), with a
// trailing separator: the upscaler plug-in ships beside us, not on the search path.
std::wstring OwnFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&OwnFolder), &self))
    return {};
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring folder(path, length);
  size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

HMODULE LoadPlugin() {
  UpscalerPlugin& plugin = Plugin();
  std::call_once(plugin.loadOnce, [&] {
    std::wstring path = OwnFolder() + L"movra-upscalers.dll";
    // Altered search path: the plug-in's own dependencies resolve from its folder too.
    plugin.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  });
  return plugin.module;
}

// No frame-generation entry of the upscaler plug-in is known to this client, so a plug-in that
// loads still counts as one without the group; the swap chain falls back all the same.
bool HasFrameGenerationGroup() {
  LoadPlugin();
  return false;
}

}  // namespace

bool CallFgCreateSwapChain(IDXGIFactory4*, ID3D12CommandQueue*, HWND, const DXGI_SWAP_CHAIN_DESC1&,
                           IDXGISwapChain1** swapChain) {
  if (swapChain) *swapChain = nullptr;
  if (!HasFrameGenerationGroup())
    LogPrintf("fg: frame generation needs a newer movra-upscalers.dll (with FSR 3)");
  return false;
}

void CallFgDestroySwapChain() { HasFrameGenerationGroup(); }
void CallFgBeforePresent() { HasFrameGenerationGroup(); }

bool CallDlssgCreateSwapChain(IDXGIFactory4*, ID3D12CommandQueue*, HWND,
                              const DXGI_SWAP_CHAIN_DESC1&, IDXGISwapChain1** swapChain) {
  if (swapChain) *swapChain = nullptr;
  if (!HasFrameGenerationGroup())
    LogPrintf("dlssg: DLSS frame generation needs a movra-upscalers.dll built with Streamline");
  return false;
}

void DlssgClose() { HasFrameGenerationGroup(); }
void DlssgUnload() { HasFrameGenerationGroup(); }
void DlssgBeforePresent() { HasFrameGenerationGroup(); }
void DlssgAfterPresent() { HasFrameGenerationGroup(); }

// The DLSS frame-generation frame tokens are not driven yet.
void DlssgNewFrame() {}

}  // namespace quab2gpu

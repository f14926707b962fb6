/*
 * Loads movra-upscalers.dll on first use and turns its C entry points into calls that answer true
 * or false. The wrappers get the entry table from Exports, which loads and binds exactly once.
 * After that the table is only read, so the wrappers need no lock. If the load fails the entries
 * stay null and the wrappers report failure, which lets callers fall back. PathBesideModule builds
 * the full path of a file next to a module and takes its path reader as a parameter.
 */
#include "upscaling/upscaler_client.h"

#include <mutex>

#include "common/log.h"
#include "jovgpu/upscaler_plugin.h"

namespace quab2gpu {
namespace {

// The plug-in's entry points, each null until bound; the table does not change after the load.
// Two groups are all or nothing: FSR frame generation (its four entries) is represented by
// fgCreateSwapChain, DLSS frame generation (its two) by dlssgCreateSwapChain.
struct UpscalerPluginExports {
  MovraDlssInitFn dlssInit = nullptr;
  MovraDlssEvaluateFn dlssEvaluate = nullptr;
  MovraFsrEvaluateFn fsr3Evaluate = nullptr;
  MovraFsrEvaluateFn fsr4Evaluate = nullptr;
  MovraCreateSwapChainFn fgCreateSwapChain = nullptr;
  MovraFgDestroySwapChainFn fgDestroySwapChain = nullptr;
  MovraFgPrepareFn fgPrepare = nullptr;
  MovraFgBeforePresentFn fgBeforePresent = nullptr;
  MovraCreateSwapChainFn dlssgCreateSwapChain = nullptr;
  MovraDlssgCallFn dlssgCall = nullptr;
};

// The flag and the table it protects stay together; code outside the loader should reach the table
// through Exports.
struct UpscalerPlugin {
  std::once_flag loadOnce;
  UpscalerPluginExports exports;
};
UpscalerPlugin& Plugin() {
  static UpscalerPlugin plugin;
  return plugin;
}

// The plug-in's lines, each one line of ours; they carry their own prefixes.
void UpscalerLogSink(const char* text) {
  if (text) LogPrintf("%s", text);
}

// The path of the module that holds this code: any of its functions' addresses names it.
uint32_t ReadOwnModulePath(void*, wchar_t* buffer, uint32_t size) {
  // The handle is borrowed: the flag leaves the reference count alone, so there is nothing to free
  // afterwards. Returning 0 tells PathBesideModule that there is no path.
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ReadOwnModulePath), &self))
    return 0;
  return GetModuleFileNameW(self, buffer, size);
}

void LoadUpscalerPlugin(UpscalerPluginExports& table) {
  // Cleared first, so that each early return below leaves a table of null entries.
  table = {};
  const std::wstring path = PathBesideThisModule(L"movra-upscalers.dll");
  if (path.empty()) {
    LogPrintf("upscale: the path of this module cannot be had whole: movra-upscalers.dll not "
              "loaded (DLSS and FSR 3 off; FSR 1 instead)");
    return;
  }
  // Altered search path: the plug-in's own imports (the vendor loaders) resolve from its folder.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    LogPrintf("upscale: movra-upscalers.dll not found (DLSS and FSR 3 off; FSR 1 instead)");
    return;
  }
  // Only these two entries are bound before the build check. The others pass records whose layout
  // must agree on both sides, so they stay null when the version differs.
  MovraUpscalersVersionFn version = nullptr;
  MovraUpscalersSetLogFn setLog = nullptr;
  BindExport(module, "MovraUpscalersVersion", version);
  BindExport(module, "MovraUpscalersSetLog", setLog);
  // The module stays loaded either way: it is never freed.
  if (!version || version() != MOVRA_UPSCALERS_VERSION || !setLog) {
    LogPrintf("upscale: movra-upscalers.dll is from another build: ignored");
    return;
  }
  // Installed before the working entries are bound, so that messages from their very first calls
  // reach the log.
  setLog(&UpscalerLogSink);
  BindExport(module, "MovraDlssInit", table.dlssInit);
  BindExport(module, "MovraDlssEvaluate", table.dlssEvaluate);
  BindExport(module, "MovraFsr3Evaluate", table.fsr3Evaluate);
  BindExport(module, "MovraFsr4Evaluate", table.fsr4Evaluate);
  BindExport(module, "MovraFgCreateSwapChain", table.fgCreateSwapChain);
  BindExport(module, "MovraFgDestroySwapChain", table.fgDestroySwapChain);
  BindExport(module, "MovraFgPrepare", table.fgPrepare);
  BindExport(module, "MovraFgBeforePresent", table.fgBeforePresent);
  BindExport(module, "MovraDlssgCreateSwapChain", table.dlssgCreateSwapChain);
  BindExport(module, "MovraDlssgCall", table.dlssgCall);
  // One missing entry disables the whole group. Only the representative is cleared, so callers
  // must test fgCreateSwapChain and not the entry they are about to call.
  if (!table.fgCreateSwapChain || !table.fgDestroySwapChain || !table.fgPrepare ||
      !table.fgBeforePresent)
    table.fgCreateSwapChain = nullptr;
  if (!table.dlssgCall) table.dlssgCreateSwapChain = nullptr;
  LogPrintf("upscale: movra-upscalers.dll loaded");
}

// Every wrapper starts here: whichever is called first loads the plug-in.
const UpscalerPluginExports& Exports() {
  // Threads that arrive during the first load wait for it to finish. A load that failed also
  // counts as done and is not tried again.
  UpscalerPlugin& plugin = Plugin();
  std::call_once(plugin.loadOnce, [&] { LoadUpscalerPlugin(plugin.exports); });
  return plugin.exports;
}

// Succeeds only when the plug-in reports success and also hands over an object. IDXGISwapChain4
// derives from IDXGISwapChain1, so the pointer converts without a query.
bool CreateThrough(MovraCreateSwapChainFn create, IDXGIFactory4* factory,
                   ID3D12CommandQueue* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1& desc,
                   IDXGISwapChain1** swapChain) {
  IDXGISwapChain4* made = nullptr;
  const bool ok = create(factory, queue, window, &desc, &made) != 0;
  if (ok && made) {
    *swapChain = made;  // the plug-in's reference passes to the caller
    return true;
  }
  // An object that came with a reported failure still carries a reference, which would leak if it
  // were not released here.
  if (made) made->Release();
  return false;
}

}  // namespace

// Returns an empty string if the path cannot be had whole, never a shortened one. The buffer
// starts at 260 characters and doubles up to 16640; the next step would be 33280 and is held to
// 32768.
std::wstring PathBesideModule(ModulePathReader read, void* context, const wchar_t* file) {
  constexpr uint32_t kLongestPath = 32768;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const uint32_t size = static_cast<uint32_t>(path.size());
    const uint32_t n = read(context, path.data(), size);
    if (n == 0) return {};
    // GetModuleFileNameW returns the buffer size when it cuts the path off, so only a smaller
    // count proves a whole path. The count leaves out the terminator, so resizing to it gives the
    // exact text.
    if (n < size) {
      path.resize(n);
      break;
    }
    if (size >= kLongestPath) return {};
    path.resize(size * 2 > kLongestPath ? kLongestPath : size * 2);
  }
  const size_t slash = path.find_last_of(L'\\');
  // Without a folder the bare file name would be left to the system's search order, so the result
  // is empty instead.
  if (slash == std::wstring::npos) return {};
  // Keeps the backslash: "C:\App\host.dll" becomes "C:\App\" before the file name is added.
  path.resize(slash + 1);
  return path + file;
}

std::wstring PathBesideThisModule(const wchar_t* file) {
  return PathBesideModule(&ReadOwnModulePath, nullptr, file);
}

// A missing entry and a refusal by the plug-in both come back as false; the caller cannot tell
// them apart.
bool CallDlssInit(ID3D12Device* device) {
  const auto& table = Exports();
  return table.dlssInit && table.dlssInit(device) != 0;
}

bool CallDlssEvaluate(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                      const UpscaleInputs* inputs) {
  const auto& table = Exports();
  return table.dlssEvaluate && table.dlssEvaluate(list, sizes, inputs) != 0;
}

bool CallFsr3Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                      const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness) {
  const auto& table = Exports();
  return table.fsr3Evaluate && table.fsr3Evaluate(device, list, sizes, inputs, sharpness) != 0;
}

bool CallFsr4Evaluate(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                      const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness) {
  const auto& table = Exports();
  // FSR 3 stands in only when the plug-in has no FSR 4 entry. If FSR 4 is there but fails, the
  // failure is returned and FSR 3 is not tried.
  if (!table.fsr4Evaluate) return CallFsr3Evaluate(device, list, sizes, inputs, sharpness);
  return table.fsr4Evaluate(device, list, sizes, inputs, sharpness) != 0;
}

bool CallFgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                           const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain) {
  // Cleared before the first possible failure, so the caller does not keep an old pointer after
  // false.
  if (swapChain) *swapChain = nullptr;
  const auto& table = Exports();
  if (!table.fgCreateSwapChain) {
    LogPrintf("fg: frame generation needs a newer movra-upscalers.dll (with FSR 3)");
    return false;
  }
  // A null result pointer is refused before the plug-in is called, so no swap chain is made that
  // nobody could receive.
  return swapChain &&
         CreateThrough(table.fgCreateSwapChain, factory, queue, window, desc, swapChain);
}

void CallFgDestroySwapChain() {
  const auto& table = Exports();
  // Testing the representative is enough: the loader leaves it set only when the other three
  // entries of the group are there.
  if (table.fgCreateSwapChain) table.fgDestroySwapChain();
}

bool CallFgPrepare(ID3D12Device* device, const FrameGenInputs* inputs) {
  const auto& table = Exports();
  return table.fgCreateSwapChain && table.fgPrepare(device, inputs) != 0;
}

void CallFgBeforePresent() {
  const auto& table = Exports();
  if (table.fgCreateSwapChain) table.fgBeforePresent();
}

bool CallDlssgCreateSwapChain(IDXGIFactory4* factory, ID3D12CommandQueue* queue, HWND window,
                              const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** swapChain) {
  if (swapChain) *swapChain = nullptr;
  const auto& table = Exports();
  if (!table.dlssgCreateSwapChain) {
    LogPrintf("dlssg: DLSS frame generation needs a movra-upscalers.dll built with Streamline");
    return false;
  }
  return swapChain &&
         CreateThrough(table.dlssgCreateSwapChain, factory, queue, window, desc, swapChain);
}

// The one entry serves all DLSS frame generation operations and answers through `cell`. It starts
// at 0, so an operation that writes nothing reads as false. Only the lowest bit counts: 3 is true
// and 2 is false.
bool CallDlssg(uint32_t operation, const FrameGenInputs* inputs) {
  const auto& table = Exports();
  if (!table.dlssgCreateSwapChain) return false;
  MovraBool cell = 0;
  table.dlssgCall(operation, inputs, &cell);
  return (cell & 1) != 0;
}

// The operations below differ only in their code. Setting the frame inputs is the one that passes
// a record; the rest pass null.
bool DlssgClose() { return CallDlssg(MOVRA_DLSSG_CLOSE, nullptr); }
bool DlssgUnload() { return CallDlssg(MOVRA_DLSSG_UNLOAD, nullptr); }
bool DlssgNewFrame() { return CallDlssg(MOVRA_DLSSG_NEW_FRAME, nullptr); }
bool DlssgSetFrameInputs(const FrameGenInputs* inputs) {
  return CallDlssg(MOVRA_DLSSG_SET_FRAME_INPUTS, inputs);
}
bool DlssgBeforePresent() { return CallDlssg(MOVRA_DLSSG_BEFORE_PRESENT, nullptr); }
bool DlssgAfterPresent() { return CallDlssg(MOVRA_DLSSG_AFTER_PRESENT, nullptr); }

}  // namespace quab2gpu

// The four C exports of movra-nr.dll. No C++ exception leaves them: failures are false results
// and log lines.
#include <windows.h>

#include <cstring>
#include <string>

#include "jovgpu/nr_plugin.h"
#include "nr_feature.h"
#include "plugin_folder.h"

#define MOVRA_EXPORT extern "C" __declspec(dllexport)

using namespace quab2gpu;

namespace {

// Built by the first export that needs it and never deleted, so no destructor runs when the
// process ends; what is still held then is given back only through MovraNrShutdown.
NrFeature& Plugin() {
  static NrFeature* feature = new NrFeature;  // left to the process's end
  return *feature;
}

template <typename Fn>
void Bind(HMODULE module, const char* name, Fn& slot) {
  // GetProcAddress answers null for an absent name and the slot then holds null, which is what
  // LoadRuntime tests for.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loads nvngx_dlssnr.dll from the plug-in's folder and binds its exports; false with one line.
bool LoadRuntime(const NrFeature& feature, const std::wstring& folder, NgxRuntime& runtime) {
  runtime = {};
  if (folder.empty()) {
    // A cut module path would name another folder.
    feature.Log("the path of movra-nr.dll cannot be had whole: DLSS 5 off");
    return false;
  }
  const std::wstring path = folder + L"\\nvngx_dlssnr.dll";
  // Asked before the load, so that an absent file gets its own line, apart from a file that is
  // there but does not load.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    feature.Log("nvngx_dlssnr.dll not found beside tq5.exe: DLSS 5 off (it comes with the game: "
                "reinstall or update)");
    return false;
  }
  // The full path lets the first flag search the DLL's own folder for its dependencies. On success
  // the module handle is dropped without a FreeLibrary, which keeps the bound pointers valid.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    feature.Log("nvngx_dlssnr.dll could not be loaded (Windows error %lu)", GetLastError());
    return false;
  }
  Bind(module, "NVSDK_NGX_D3D12_Init_Ext", runtime.initExt);
  Bind(module, "NVSDK_NGX_D3D12_CreateFeature", runtime.createFeature);
  Bind(module, "NVSDK_NGX_D3D12_EvaluateFeature", runtime.evaluateFeature);
  Bind(module, "NVSDK_NGX_D3D12_ReleaseFeature", runtime.releaseFeature);
  // Picks the first absent export in this order; the two shutdown exports bound below are optional
  // and do not count.
  const char* missing = !runtime.initExt           ? "NVSDK_NGX_D3D12_Init_Ext"
                        : !runtime.createFeature   ? "NVSDK_NGX_D3D12_CreateFeature"
                        : !runtime.evaluateFeature ? "NVSDK_NGX_D3D12_EvaluateFeature"
                        : !runtime.releaseFeature  ? "NVSDK_NGX_D3D12_ReleaseFeature"
                                                   : nullptr;
  Bind(module, "NVSDK_NGX_D3D12_Shutdown1", runtime.shutdown1);
  Bind(module, "NVSDK_NGX_D3D12_Shutdown", runtime.shutdown);
  if (missing) {
    feature.Log("nvngx_dlssnr.dll has no %s export (not a DLSS 5 runtime?)", missing);
    // Once the library is let go its function pointers may lead nowhere, so the table is cleared
    // with it.
    FreeLibrary(module);
    runtime = {};
    return false;
  }
  return true;
}

}  // namespace

MOVRA_EXPORT int32_t MovraNrVersion() { return MOVRA_NR_VERSION; }

MOVRA_EXPORT MovraNrBool MovraNrInit(const NrInitDesc* desc) {
  NrFeature& feature = Plugin();
  // After a success a repeated call answers 1 without reading the record: another device or log
  // sink is taken up only by a new start after MovraNrShutdown.
  if (feature.ready()) return 1;
  if (!desc) return 0;
  // The record first: the load's lines go to its sink.
  feature.Keep(*desc);
  const std::wstring folder = PluginFolder();
  NgxRuntime runtime;
  if (!LoadRuntime(feature, folder, runtime)) return 0;
  return feature.Start(*desc, folder, OwnNgxEntryLayer(), runtime) ? 1 : 0;
}

MOVRA_EXPORT MovraNrBool MovraNrEvaluate(const NrInputs* inputs) {
  // Only the null record is caught here; Evaluate itself refuses while no start has succeeded.
  return inputs && Plugin().Evaluate(*inputs) ? 1 : 0;
}

// A second call finds the ready flag cleared and the blocks null, and does nothing.
MOVRA_EXPORT void MovraNrShutdown() { Plugin().Shutdown(); }

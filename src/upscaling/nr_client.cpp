/*
 * Loads the optional movra-nr.dll from beside this module and forwards frames to it. LoadNrPlugin
 * makes one attempt and remembers the outcome in a single NrPlugin; CallNrEvaluate and
 * CallNrShutdown do nothing unless that attempt succeeded. A failure here is logged and turns
 * neural rendering off, and the caller goes on without it.
 */
#include "upscaling/nr_client.h"

#include <cstdio>

#include "common/log.h"
#include "jovgpu/nr_plugin.h"
#include "upscaling/upscaler_client.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kErrorModNotFound = 126;  // ERROR_MOD_NOT_FOUND
constexpr int kFailureLines = 3;

// The drawing thread's own: plain values, set once by the first load.
struct NrPlugin {
  bool attempted = false;
  bool ready = false;
  MovraNrInitFn init = nullptr;
  MovraNrEvaluateFn evaluate = nullptr;
  MovraNrShutdownFn shutdown = nullptr;
  // Failed evaluations logged so far; it stops at kFailureLines, so a plugin that fails every
  // frame does not flood the log.
  int failures = 0;
};

NrPlugin& Plugin() {
  static NrPlugin plugin;
  return plugin;
}

bool Load(NrPlugin& plugin, ID3D12Device* device, ID3D12CommandQueue* queue) {
  const std::wstring path = PathBesideThisModule(L"movra-nr.dll");
  if (path.empty()) {
    LogPrintf("nr: the path of this module cannot be had whole: movra-nr.dll not loaded: neural "
              "rendering off");
    return false;
  }
  // With a full path, this flag makes Windows look for the DLL's own dependencies in the DLL's
  // folder.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    // Read before GetFileAttributesW, which can overwrite the last error.
    const DWORD error = GetLastError();
    const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    LogPrintf("%s", NrLoadFailureLine(error, exists).c_str());
    return false;
  }
  MovraNrVersionFn version = nullptr;
  BindExport(module, "MovraNrVersion", version);
  BindExport(module, "MovraNrInit", plugin.init);
  BindExport(module, "MovraNrEvaluate", plugin.evaluate);
  BindExport(module, "MovraNrShutdown", plugin.shutdown);
  // MovraNrShutdown is optional and so not tested here; CallNrShutdown checks it for null.
  if (!version || !plugin.init || !plugin.evaluate) {
    LogPrintf("nr: movra-nr.dll does not export MovraNrVersion / MovraNrInit / MovraNrEvaluate: "
              "ignored");
    return false;
  }
  // Compared before init, so no structure is passed to a plugin built for another version.
  const int32_t theirs = version();
  if (theirs != MOVRA_NR_VERSION) {
    LogPrintf("nr: movra-nr.dll is for plugin version %d, this renderer has %d: ignored",
              static_cast<int>(theirs), MOVRA_NR_VERSION);
    return false;
  }
  NrInitDesc desc{};
  desc.version = 1;
  desc.device = device;
  desc.queue = queue;
  desc.log = &NrLogSink;
  if (plugin.init(&desc) == 0) {
    LogPrintf("nr: movra-nr.dll could not start (see its lines above): neural rendering off");
    return false;
  }
  LogPrintf("nr: movra-nr.dll ready");
  return true;
}

}  // namespace

std::string NrLoadFailureLine(uint32_t error, bool exists) {
  // Windows gives error 126 both for a missing DLL and for a missing dependency; whether the file
  // exists tells them apart.
  if (error == kErrorModNotFound && !exists)
    return "nr: movra-nr.dll not found beside the renderer: neural rendering off";
  char line[192];
  std::snprintf(line, sizeof line,
                "nr: movra-nr.dll could not be loaded (Windows error %lu%s): neural rendering off",
                static_cast<unsigned long>(error),
                error == kErrorModNotFound ? ": a DLL it needs is missing" : "");
  return line;
}

void NrLogSink(const char* text) {
  // The text is an argument, not the format, so a percent sign in it is printed as it is.
  if (text) LogPrintf("nr: %s", text);
}

bool LoadNrPlugin(ID3D12Device* device, ID3D12CommandQueue* queue) {
  NrPlugin& plugin = Plugin();
  if (plugin.attempted) return plugin.ready;
  plugin.attempted = true;
  plugin.ready = Load(plugin, device, queue);
  return plugin.ready;
}

bool CallNrEvaluate(const NrInputs* inputs) {
  NrPlugin& plugin = Plugin();
  if (!plugin.ready) return false;
  // The plugin returns 0 for failure, as its init does.
  if (plugin.evaluate(inputs) != 0) return true;
  if (plugin.failures < kFailureLines) {
    ++plugin.failures;
    LogPrintf("nr: the plugin's pass failed this frame (frame kept as it was)");
  }
  return false;
}

void CallNrShutdown() {
  NrPlugin& plugin = Plugin();
  if (plugin.shutdown && plugin.ready) plugin.shutdown();
  // attempted stays true, so a later LoadNrPlugin returns false and does not load again.
  plugin.ready = false;
}

}  // namespace quab2gpu

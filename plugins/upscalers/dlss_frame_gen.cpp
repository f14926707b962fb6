// DLSS frame generation. This build has no Streamline start: the first swap-chain request says
// why DLSS-G is unavailable, later ones answer false without a line, and with no swap chain open
// the per-frame operations do nothing.
#include <string>

#include "features.h"
#include "plugin_folder.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

struct DlssgStart {
  bool attempted = false;
};
DlssgStart& Start() {
  static DlssgStart start;
  return start;
}

}  // namespace

MovraBool StartDlssg(IDXGIFactory*, ID3D12CommandQueue* queue, HWND, const DXGI_SWAP_CHAIN_DESC1*,
                IDXGISwapChain4** out) {
  if (out) *out = nullptr;
  DlssgStart& start = Start();
  if (!queue || start.attempted) return false;
  start.attempted = true;
  const std::wstring folder = PluginFolder();
  const bool present =
      !folder.empty() &&
      GetFileAttributesW((folder + L"\\sl.interposer.dll").c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!present)
    UpscalerLog("dlssg: sl.interposer.dll not found beside the renderer: DLSS frame generation "
                "unavailable");
  else
    UpscalerLog("dlssg: this movra-upscalers.dll has no Streamline start yet: DLSS frame "
                "generation unavailable");
  return false;
}

void CloseDlssgSwapChain() {}
void UnloadDlssg() {}
void BeginDlssgFrame() {}
MovraBool SetDlssgFrameData(const FrameGenInputs*) { return false; }
void SetDlssgOptions() {}
void EndDlssgPresent() {}

}  // namespace quab2gpu

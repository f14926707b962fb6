// DLSS super resolution. This build links no NGX entry layer, so the start fails as it does on a
// machine without an NVIDIA RTX GPU: one line, then false from every call without further lines.
#include "features.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

// NGX's plain failure: a result whose top 12 bits are 0xBAD.
constexpr uint32_t kNgxFail = 0xBAD00000u;

struct DlssStart {
  bool attempted = false;
  bool available = false;
};
DlssStart& Start() {
  static DlssStart start;
  return start;
}

}  // namespace

MovraBool StartDlss(ID3D12Device*) {
  DlssStart& start = Start();
  if (start.attempted) return start.available;
  start.attempted = true;
  UpscalerLog("dlss: NGX init failed (%08X): not an NVIDIA RTX GPU or driver, or nvngx_dlss.dll "
              "missing",
              kNgxFail);
  return false;
}

MovraBool EvaluateDlss(ID3D12GraphicsCommandList*, const UpscaleSizes*, const UpscaleInputs*) {
  return Start().available;
}

}  // namespace quab2gpu

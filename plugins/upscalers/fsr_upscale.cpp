// FSR 3 / FSR 4 upscaling. This build has no FidelityFX loader linked in, so the first context
// cannot be made: the evaluation logs the new context, its creation failure, and FSR stays off
// for the process, as with a missing provider DLL.
#include <cstring>

#include "features.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

// The result a failed creation reports here.
constexpr int kCreateFailed = 1;

struct FsrState {
  bool disabled = false;
  bool hdrSeen = false;
  bool fsr4Decided = false;
  bool fsr4Wish = false;
  bool fsr4MissingLogged = false;
};
FsrState& State() {
  static FsrState state;
  return state;
}

}  // namespace

MovraBool EnableFsr4(ID3D12Device*) {
  FsrState& s = State();
  if (s.fsr4Decided) return s.fsr4Wish;
  char value[4] = {};
  const DWORD n = GetEnvironmentVariableA("MOVRA_FSR4", value, sizeof value);
  s.fsr4Wish = n > 0 && value[0] == '1';
  s.fsr4Decided = true;
  UpscalerLog("fsr: FSR 4 %s", s.fsr4Wish ? "enabled (MOVRA_FSR4=1)"
                                          : "off by default, using FSR 3 (MOVRA_FSR4=1 to try it)");
  return s.fsr4Wish;
}

MovraBool EvaluateFsr(ID3D12Device*, ID3D12GraphicsCommandList*, const UpscaleSizes* sizes,
                 const UpscaleInputs* inputs, float, bool wish) {
  FsrState& s = State();
  if (s.disabled || !sizes || !inputs) return false;
  s.hdrSeen = s.hdrSeen || sizes->hdr != 0;
  UpscalerLog("%s: new context (first context): %ux%u -> %ux%u", wish ? "fsr4" : "fsr3",
              sizes->renderWidth, sizes->renderHeight, sizes->outputWidth, sizes->outputHeight);
  if (wish && !s.fsr4MissingLogged) {
    s.fsr4MissingLogged = true;
    UpscalerLog("fsr4: this GPU and driver list no FSR 4 version; using FSR 3");
  }
  UpscalerLog("fsr3: create failed (%d): amd_fidelityfx_*_dx12.dll missing?", kCreateFailed);
  s.disabled = true;
  return false;
}

}  // namespace quab2gpu

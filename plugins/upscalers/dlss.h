// DLSS super resolution over the NGX layer: NGX starts once, the DLSS feature is made for the
// current sizes and made again when bytes 0 to 21 of UpscaleSizes change, and it is evaluated
// once a frame on the caller's command list. The exports use one process-wide DlssState over
// SystemNgxLayer(); the tests drive their own state over a scripted layer.
#pragma once

#include <cstdint>
#include <string>

#include "jovgpu/plugin_records.h"
#include "ngx_layer.h"

namespace quab2gpu {

// The DLSS feature and the 24 bytes of the UpscaleSizes it was made for.
struct DlssFeature {
  NgxFeature* handle = nullptr;
  UpscaleSizes sizes = {};
};

struct DlssState {
  bool attempted = false;
  bool available = false;
  ID3D12Device* device = nullptr;  // the first call's, not referenced
  std::wstring folder;             // the plug-in's own folder
  NgxParameters* block = nullptr;  // the capability block, used for every creation and evaluation
  DlssFeature feature;
  unsigned evaluateFailures = 0;
};

// NGX's quality value for UpscaleSizes::quality (0 DLAA ... 4 ultra performance; above: balanced).
int32_t NgxQualityFor(uint32_t quality);

// The drawing thread. Starts NGX on the first call (folder: the plug-in's own folder, empty when
// its path could not be had whole) and answers whether DLSS is usable; later calls only answer.
bool StartDlss(DlssState& state, NgxLayer& ngx, ID3D12Device* device, const std::wstring& folder);

// The drawing thread. Makes or re-makes the feature as the sizes need and evaluates it on list.
bool EvaluateDlss(DlssState& state, NgxLayer& ngx, ID3D12GraphicsCommandList* list,
                  const UpscaleSizes* sizes, const UpscaleInputs* inputs);

// NGX's log callback: forwards the first 40 messages of the process as "ngx: %s".
void DlssNgxLogCallback(const char* message, int level, int component);

}  // namespace quab2gpu

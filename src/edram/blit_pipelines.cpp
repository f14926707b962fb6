#include "edram/blit_pipelines.h"

#include "common/config.h"
#include "common/environment.h"
#include "d3d12/d3d12_extra.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

bool Supported(ID3D12Device* device, DXGI_FORMAT format, uint32_t samples) {
  D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {};
  levels.Format = format;
  levels.SampleCount = samples;
  if (FAILED(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels,
                                         sizeof(levels))))
    return false;
  return levels.NumQualityLevels >= 1;
}

}  // namespace

uint32_t SupportedSampleCount(uint32_t samples) {
  if (samples < 2) return 1;
  static const bool temporalMsaa = EnvironmentSet("MOVRA_TEMPORAL_MSAA");
  const uint32_t upscaler = GetConfig().upscaler;
  if ((upscaler == kUpscalerFsr3 || upscaler == kUpscalerDlss || upscaler == kUpscalerFsr4) &&
      !temporalMsaa)
    return 1;
  ID3D12Device* device = RendererState().device;
  if (device == nullptr) return 1;
  uint32_t count = samples < 8 ? samples : 8;
  while (true) {
    if (Supported(device, DXGI_FORMAT_R8G8B8A8_UNORM, count) &&
        Supported(device, DXGI_FORMAT_D24_UNORM_S8_UINT, count))
      return count;
    if (count <= 3) return 1;
    count /= 2;
  }
}

}  // namespace quab2gpu

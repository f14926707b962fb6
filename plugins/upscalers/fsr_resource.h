// FidelityFX resource records for the resources jovgpu-movra hands the FSR exports.
#pragma once

#include <d3d12.h>

#include "ffx_api.h"

namespace quab2gpu {

// Any export's thread. The FidelityFX surface format of a DXGI format; 0 (unknown) for formats
// the runtime has no code for.
uint32_t FfxSurfaceFormat(DXGI_FORMAT format);

// Any export's thread. The record of `resource` (read from its description) in `state`; null
// gives an empty record that carries only the state. No reference is taken.
FfxResource DescribeFfxResource(ID3D12Resource* resource, uint32_t state);

}  // namespace quab2gpu

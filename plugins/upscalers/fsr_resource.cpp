#include "fsr_resource.h"

#include <cstdint>

namespace quab2gpu {
namespace {

// DXGI format (1 to 91) → FidelityFX surface format; entries left out are 0 (unknown). Depth
// formats map to the format their depth plane is read as.
struct FormatPair {
  uint8_t dxgi;
  uint8_t ffx;
};
constexpr FormatPair kFormats[] = {
    {1, 1},   // R32G32B32A32_TYPELESS
    {2, 3},   // R32G32B32A32_FLOAT
    {3, 2},   // R32G32B32A32_UINT
    {6, 5},   // R32G32B32_FLOAT
    {9, 30},  // R16G16B16A16_TYPELESS
    {10, 4},  // R16G16B16A16_FLOAT
    {15, 31}, // R32G32_TYPELESS
    {16, 6},  // R32G32_FLOAT
    {19, 37}, // R32G8X24_TYPELESS: its depth plane, R32_TYPELESS
    {20, 28}, // D32_FLOAT_S8X24_UINT: R32_FLOAT
    {21, 28}, // R32_FLOAT_X8X24_TYPELESS
    {23, 32}, // R10G10B10A2_TYPELESS
    {24, 17}, // R10G10B10A2_UNORM
    {26, 16}, // R11G11B10_FLOAT
    {27, 9},  // R8G8B8A8_TYPELESS
    {28, 10}, // R8G8B8A8_UNORM
    {29, 12}, // R8G8B8A8_UNORM_SRGB
    {31, 11}, // R8G8B8A8_SNORM
    {33, 33}, // R16G16_TYPELESS
    {34, 18}, // R16G16_FLOAT
    {36, 19}, // R16G16_UINT
    {38, 20}, // R16G16_SINT
    {39, 37}, // R32_TYPELESS
    {40, 28}, // D32_FLOAT: R32_FLOAT
    {41, 28}, // R32_FLOAT
    {42, 8},  // R32_UINT
    {48, 36}, // R8G8_TYPELESS
    {49, 26}, // R8G8_UNORM
    {50, 27}, // R8G8_UINT
    {53, 34}, // R16_TYPELESS
    {54, 21}, // R16_FLOAT
    {55, 23}, // D16_UNORM: R16_UNORM
    {56, 23}, // R16_UNORM
    {57, 22}, // R16_UINT
    {58, 24}, // R16_SNORM
    {60, 35}, // R8_TYPELESS
    {61, 25}, // R8_UNORM
    {62, 7},  // R8_UINT
    {67, 29}, // R9G9B9E5_SHAREDEXP
    {87, 14}, // B8G8R8A8_UNORM
    {90, 13}, // B8G8R8A8_TYPELESS
    {91, 15}, // B8G8R8A8_UNORM_SRGB
};

uint32_t Usage(const D3D12_RESOURCE_DESC& desc) {
  uint32_t usage = FFX_USAGE_READ_ONLY;
  switch (desc.Format) {
    case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
      usage = FFX_USAGE_DEPTH_TARGET | FFX_USAGE_STENCIL_TARGET;
      break;
    case DXGI_FORMAT_D32_FLOAT:
    case DXGI_FORMAT_D16_UNORM: usage = FFX_USAGE_DEPTH_TARGET; break;
    default: break;
  }
  if (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) usage |= FFX_USAGE_UAV;
  return usage;
}

}  // namespace

uint32_t FfxSurfaceFormat(DXGI_FORMAT format) {
  for (const FormatPair& pair : kFormats)
    if (pair.dxgi == static_cast<uint32_t>(format)) return pair.ffx;
  return FFX_SURFACE_FORMAT_UNKNOWN;
}

FfxResource DescribeFfxResource(ID3D12Resource* resource, uint32_t state) {
  FfxResource record = {};
  record.state = state;
  if (!resource) return record;
  D3D12_RESOURCE_DESC desc;
  resource->GetDesc(&desc);
  record.resource = resource;
  FfxResourceDescription& out = record.description;
  switch (desc.Dimension) {
    case D3D12_RESOURCE_DIMENSION_BUFFER:
      out.type = FFX_RESOURCE_BUFFER;
      break;
    case D3D12_RESOURCE_DIMENSION_TEXTURE1D: out.type = FFX_RESOURCE_TEXTURE1D; break;
    case D3D12_RESOURCE_DIMENSION_TEXTURE3D: out.type = FFX_RESOURCE_TEXTURE3D; break;
    default:
      out.type = desc.DepthOrArraySize == 6 ? FFX_RESOURCE_TEXTURE_CUBE : FFX_RESOURCE_TEXTURE2D;
      break;
  }
  out.format = FfxSurfaceFormat(desc.Format);
  // A buffer's byte size past 4 GiB does not fit the record's width: it is held at the most.
  out.width = desc.Width > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(desc.Width);
  out.height = desc.Height;
  out.depth = desc.DepthOrArraySize;
  out.mipCount = desc.MipLevels;
  out.usage = Usage(desc);
  return record;
}

}  // namespace quab2gpu

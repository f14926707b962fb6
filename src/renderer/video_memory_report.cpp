/*
 * Collects the renderer's texture memory into one set of figures and logs it as a single line.
 * Sizes come from asking the device what each resource's description would occupy, while the
 * adapter total comes from DXGI. A failed query counts as 0, so the report still appears.
 */
#include "renderer/video_memory_report.h"

#include <wrl/client.h>

#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "d3d12/resource_desc.h"
#include "uploads/cube_volume_textures.h"
#include "uploads/resolved_textures.h"

namespace quab2gpu {
namespace {

// Shifting drops the remainder, so 1.5 MiB prints as 1.
unsigned long long MiB(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

// The D3D12 headers differ by compiler: one form returns the LUID, the other fills an out
// parameter.
LUID AdapterLuid(ID3D12Device* device) {
  LUID luid{};
#if defined(_MSC_VER)
  luid = device->GetAdapterLuid();
#else
  device->GetAdapterLuid(&luid);
#endif
  return luid;
}

}  // namespace

std::string VideoMemoryLine(const VideoMemoryFigures& f) {
  char line[512];
  // Arguments must follow the format's order, with %llu for the MiB values and %zu for the counts.
  std::snprintf(line, sizeof line,
                "renderer: video memory %llu MB; resolved %llu MB in %zu, spares %llu MB, cubes "
                "%llu MB in %zu, volumes %llu MB in %zu, mip chains %llu MB in %zu, bindless %zu",
                MiB(f.localInUse), MiB(f.resolvedBytes), f.resolvedImages, MiB(f.spareBytes),
                MiB(f.cubeBytes), f.cubes, MiB(f.volumeBytes), f.volumes, MiB(f.mipChainBytes),
                f.mipChains, f.bindless);
  return line;
}

uint64_t ResourceAllocationSize(ID3D12Device* device, ID3D12Resource* resource) {
  if (device == nullptr || resource == nullptr) return 0;
  const D3D12_RESOURCE_ALLOCATION_INFO info = AllocationInfo(device, ResourceDesc(resource));
  // A description the device refuses comes back as UINT64_MAX: it would swamp the sum.
  return info.SizeInBytes == UINT64_MAX ? 0 : info.SizeInBytes;
}

// DXGI reports this process's usage, which includes allocations the other figures do not list.
uint64_t AdapterLocalMemoryInUse(ID3D12Device* device) {
  if (device == nullptr) return 0;
  const LUID luid = AdapterLuid(device);
  Microsoft::WRL::ComPtr<IDXGIFactory4> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) return 0;
  Microsoft::WRL::ComPtr<IDXGIAdapter3> adapter;
  if (FAILED(factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(&adapter)))) return 0;
  DXGI_QUERY_VIDEO_MEMORY_INFO info{};
  if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) return 0;
  return info.CurrentUsage;
}

VideoMemoryFigures GatherVideoMemory(ID3D12Device* device, size_t bindless) {
  VideoMemoryFigures figures;
  const auto sizeOf = [device](ID3D12Resource* resource) {
    return ResourceAllocationSize(device, resource);
  };
  figures.localInUse = AdapterLocalMemoryInUse(device);
  {
    // Held only while the resolved images are walked; the cube, volume and mip-chain maps are read
    // after its release.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    ForEachResolvedImage([&](const ResolvedImage& image) {
      AddResolvedImageMemory(image, sizeOf, figures);
      ++figures.resolvedImages;
    });
  }
  figures.cubeBytes = TextureMapMemory(CubeTextures(), sizeOf);
  // Counts every map entry, whereas the byte sum skips entries without a resource.
  figures.cubes = CubeTextures().size();
  figures.volumeBytes = TextureMapMemory(VolumeTextures(), sizeOf);
  figures.volumes = VolumeTextures().size();
  const auto& chains = ResolveMipChains();
  figures.mipChainBytes = TextureMapMemory(chains, sizeOf);
  figures.mipChains = chains.size();
  figures.bindless = bindless;
  return figures;
}

void LogVideoMemory(ID3D12Device* device, size_t bindless) {
  LogPrintf("%s", VideoMemoryLine(GatherVideoMemory(device, bindless)).c_str());
}

}  // namespace quab2gpu

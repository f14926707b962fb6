// The video-memory line of the texture report: the adapter's local memory in use, and the memory
// of the GPU images the renderer keeps besides its 2D textures (resolved images with their spare
// textures, cube, volume and mip-chain textures) with the texture views in use.
//
// Threads: the frame-recording thread, inside the frame begin's texture accounting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "edram/resolved_images.h"

namespace quab2gpu {

struct VideoMemoryFigures {
  uint64_t localInUse = 0;     // bytes of the adapter's local segment group in use
  uint64_t resolvedBytes = 0;  // the resolved images' textures and packed depths
  size_t resolvedImages = 0;
  uint64_t spareBytes = 0;     // the resolved images' earlier textures, kept for reuse
  uint64_t cubeBytes = 0;
  size_t cubes = 0;
  uint64_t volumeBytes = 0;
  size_t volumes = 0;
  uint64_t mipChainBytes = 0;
  size_t mipChains = 0;
  size_t bindless = 0;         // views of the texture descriptor table
};

// "renderer: video memory ..." of these figures, every size in whole MiB (rounded down).
std::string VideoMemoryLine(const VideoMemoryFigures& figures);

// Adds one resolved image's memory: its texture and packed depth to resolvedBytes, the resources
// of its earlier textures to spareBytes. `sizeOf(ID3D12Resource*)` gives 0 for null.
template <typename SizeOf>
void AddResolvedImageMemory(const ResolvedImage& image, SizeOf sizeOf,
                            VideoMemoryFigures& figures) {
  figures.resolvedBytes += sizeOf(image.resource.Get()) + sizeOf(image.packedDepth.Get());
  for (const ResolvedImage& spare : image.previousTargets)
    figures.spareBytes += sizeOf(spare.resource.Get()) + sizeOf(spare.packedDepth.Get());
}

// The memory of a texture map's entries that hold a resource (key to an entry with `resource`).
template <typename Map, typename SizeOf>
uint64_t TextureMapMemory(const Map& textures, SizeOf sizeOf) {
  uint64_t bytes = 0;
  for (const auto& [key, entry] : textures)
    if (entry.resource) bytes += sizeOf(entry.resource.Get());
  return bytes;
}

// Any thread. The device's allocation size for the resource's description; 0 for null, or when
// the device cannot size it.
uint64_t ResourceAllocationSize(ID3D12Device* device, ID3D12Resource* resource);

// Any thread. The current usage of node 0's local segment group of the device's adapter, in
// bytes; 0 when the adapter or its figures cannot be had.
uint64_t AdapterLocalMemoryInUse(ID3D12Device* device);

// Frame-recording thread, TextureLock held (ResolvedImageLock is taken here, after it): the
// figures of the renderer's images on `device`, with `bindless` texture views.
VideoMemoryFigures GatherVideoMemory(ID3D12Device* device, size_t bindless);

// Frame-recording thread, TextureLock held: logs the line of GatherVideoMemory.
void LogVideoMemory(ID3D12Device* device, size_t bindless);

}  // namespace quab2gpu

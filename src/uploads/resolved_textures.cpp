/*
 * Answers a texture fetch with the GPU image that a resolve left at its base address.
 * ResolvedImageTexture holds ResolvedImageLock while FindUnderLock gathers resource pointers,
 * sizes and serials into a Found, then drops the lock. With fewer than two levels the single
 * texture is returned as it is; otherwise MipChainKey picks an entry of ResolveMipChains, and
 * AssembleMipChain returns its texture, recording new copies when the entry is out of date. The
 * chain map has no lock of its own, so callers must hold TextureLock throughout.
 */
#include "uploads/resolved_textures.h"

#include <wrl/client.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "command_processor/draw_context.h"
#include "common/switches.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/resolved_images.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kFormat8888 = 6;  // folded "8888"
constexpr uint32_t kWideResolveWidth = 1280;
// PIXEL_SHADER_RESOURCE | NON_PIXEL_SHADER_RESOURCE: where resolved images and chains rest.
constexpr D3D12_RESOURCE_STATES kImageRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);

// Rounds up to a multiple of 32: 360 becomes 384, while 640 and 0 stay as they are.
uint32_t Align32(uint32_t value) { return (value + 31) & ~31u; }


// The barrier batch around the copies: every level's image between its rest and COPY_SOURCE,
// the chain between its rest and COPY_DEST; `into` true goes to the copy states.
void RecordChainBarriers(CommandRecorder& recorder, const std::vector<MipChainLevel>& levels,
                         ID3D12Resource* chain, bool into) {
  D3D12_RESOURCE_BARRIER barriers[17];
  uint32_t count = 0;
  for (const MipChainLevel& level : levels) {
    barriers[count++] =
        into ? TransitionBarrier(level.resource, kImageRest, D3D12_RESOURCE_STATE_COPY_SOURCE)
             : TransitionBarrier(level.resource, D3D12_RESOURCE_STATE_COPY_SOURCE, kImageRest);
  }
  barriers[count++] = into ? TransitionBarrier(chain, kImageRest, D3D12_RESOURCE_STATE_COPY_DEST)
                           : TransitionBarrier(chain, D3D12_RESOURCE_STATE_COPY_DEST, kImageRest);
  recorder.ResourceBarrier(count, barriers);
}

// What the step needs of the base image and the chain's levels, read under ResolvedImageLock.
struct Found {
  ID3D12Resource* texture = nullptr;  // the plain result
  uint32_t format = 0;
  std::vector<MipChainLevel> levels;  // at least two when a chain is to be assembled
  uint32_t hostWidth = 0, hostHeight = 0;
};

// ResolvedImageLock held.
Found FindUnderLock(DrawContext& context, const TextureFetch& fetch) {
  Found found;
  const ResolvedImage* image = FindUsableResolvedImageLocked(fetch.baseAddress());
  if (image == nullptr || image->resource == nullptr) return found;
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  // Set before the kind of texture is chosen, so a packed depth result counts as well as a colour
  // one.
  if (image->lastResolvedFrame == static_cast<int64_t>(FrameCounter()) &&
      width >= kWideResolveWidth)
    context.sampledResolvedScene = true;
  if (image->format == kResolveFormatDepth && image->packedDepth != nullptr &&
      FoldTextureFormat(fetch.format()) == kFormat8888) {
    found.texture = image->packedDepth.Get();
    found.format = kResolveFormatRgba8;
    return found;
  }
  found.texture = image->resource.Get();
  found.format = image->format;
  if (fetch.maxLevel() == 0 || fetch.mipAddress() == 0) return found;

  // The chain covers only the part that the image and the fetch share.
  const uint32_t chainWidth = std::min(image->width, width);
  const uint32_t chainHeight = std::min(image->rows, height);
  const uint32_t texelBytes = image->format == kResolveFormatRgba8 ? 4 : 8;
  std::vector<MipChainLevel> levels;
  levels.push_back({image->resource.Get(), image->hostWidth, image->hostHeight, image->serial});
  uint64_t address = fetch.mipAddress();
  for (uint32_t level = 1; level <= fetch.maxLevel(); ++level) {
    uint32_t levelWidth = chainWidth >> level;
    uint32_t levelHeight = chainHeight >> level;
    // Levels stop once both sides have shifted to zero. For 64x16, level 5 is 2x0 and is raised to
    // 2x1, level 6 becomes 1x1, and level 7 is 0x0 and ends the loop.
    if (levelWidth == 0 && levelHeight == 0) break;
    levelWidth = std::max(levelWidth, 1u);
    levelHeight = std::max(levelHeight, 1u);
    // The sum is kept in 64 bits so that running past the 32-bit address space ends the chain
    // instead of wrapping to a low address.
    if (address > 0xFFFFFFFFu) break;
    const ResolvedImage* next = FindUsableResolvedImageLocked(static_cast<uint32_t>(address));
    // The first level without a matching image ends the chain, since a chain cannot have a gap;
    // the levels already found are kept.
    if (next == nullptr || next->resource == nullptr || next->format != image->format ||
        next->width < levelWidth || next->rows < levelHeight)
      break;
    // One texture twice in a batch would be two transitions from the same state.
    const bool repeated = std::any_of(levels.begin(), levels.end(), [&](const MipChainLevel& l) {
      return l.resource == next->resource.Get();
    });
    if (repeated) break;
    levels.push_back({next->resource.Get(), next->hostWidth, next->hostHeight, next->serial});
    // Levels are looked for one after another in guest memory, each side padded to 32 texels. A
    // 640x360 level at 4 bytes takes 640 x 384 x 4 = 983040 bytes, so the next is sought 0xF0000
    // further on.
    address += uint64_t{Align32(levelHeight)} * Align32(levelWidth) * texelBytes;
  }
  if (levels.size() < 2) return found;
  // Host size scaled by the share of the image the chain covers: an image 1280 wide held at 2560
  // host texels and fetched at 640 gives 2560 x 640 / 1280 = 1280. The inner max avoids dividing
  // by zero, the outer one keeps a side of at least one.
  found.hostWidth =
      std::max<uint32_t>(static_cast<uint32_t>(uint64_t{image->hostWidth} * chainWidth /
                                               std::max(image->width, 1u)),
                         1u);
  found.hostHeight =
      std::max<uint32_t>(static_cast<uint32_t>(uint64_t{image->hostHeight} * chainHeight /
                                               std::max(image->rows, 1u)),
                         1u);
  found.levels = std::move(levels);
  return found;
}

}  // namespace

std::unordered_map<uint64_t, TextureEntry>& ResolveMipChains() {
  static std::unordered_map<uint64_t, TextureEntry> chains;
  return chains;
}

uint64_t MipChainKey(uint32_t baseAddress, uint32_t format, uint32_t hostWidth,
                     uint32_t hostHeight, uint32_t levels) {
  // A level count below 16 stays clear of the shifted height, and a height below 16384 stays clear
  // of the shifted width, so the three do not mix before they are multiplied.
  const uint64_t sizes =
      (uint64_t{hostHeight} << 4) ^ uint64_t{levels} ^ (uint64_t{hostWidth} << 18);
  return (uint64_t{baseAddress & 0xFFFFF000u} << 32) ^ uint64_t{format} ^ (sizes * 0x9E3779B1u);
}

uint64_t MipChainSignature(const std::vector<MipChainLevel>& levels) {
  // Folding the serials in one after another makes their order count, and the number of levels
  // goes in first as the starting value.
  uint64_t signature = levels.size();
  for (const MipChainLevel& level : levels)
    signature = (signature ^ level.serial) * 0x100000001B3ull;
  return signature;
}

ID3D12Resource* AssembleMipChain(DrawContext& context, uint64_t key,
                                 const std::vector<MipChainLevel>& levels, uint32_t hostWidth,
                                 uint32_t hostHeight, uint32_t format) {
  TextureEntry& entry = ResolveMipChains()[key];
  const uint64_t frame = FrameCounter();
  const uint64_t signature = MipChainSignature(levels);
  static Switch perFrame("MOVRA_MIP_CHAIN_PER_FRAME");
  if (entry.resource != nullptr) {
    // With the switch on the signature is not compared, so the chain is copied again in each new
    // frame that uses it, even if no image changed.
    if (perFrame.on ? entry.checkedFrame == frame : entry.contentKey == signature)
      return entry.resource.Get();
  }
  entry.checkedFrame = frame;
  entry.contentKey = signature;
  const uint32_t count = static_cast<uint32_t>(levels.size());
  const bool keep = entry.resource != nullptr && entry.width == hostWidth &&
                    entry.height == hostHeight && entry.dxgiFormat == format &&
                    ResourceDesc(entry.resource.Get()).MipLevels == count;
  if (!keep) {
    // The GPU may still sample the old chain: released after the slot's fence.
    if (entry.resource != nullptr) DeferRelease(std::move(entry.resource));
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    D3D12_RESOURCE_DESC desc =
        Texture2DDesc(hostWidth, hostHeight, static_cast<DXGI_FORMAT>(format));
    desc.MipLevels = static_cast<UINT16>(count);
    ComPtr<ID3D12Resource> chain;
    // Created in the rest state, so the first barrier batch names the right state for a new chain
    // and a kept one alike.
    const HRESULT hr = RendererState().device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, kImageRest, nullptr, IID_PPV_ARGS(&chain));
    if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(mip chain)", hr);
    CountResourceCreated("mip chain");
    entry.resource = std::move(chain);
    entry.width = hostWidth;
    entry.height = hostHeight;
    entry.dxgiFormat = format;
  }

  ID3D12Resource* chain = entry.resource.Get();
  CommandRecorder& recorder = CurrentRecorder(context);
  RecordChainBarriers(recorder, levels, chain, true);
  for (uint32_t k = 0; k < count; ++k) {
    const MipChainLevel& level = levels[k];
    rec::Copy copy{};
    copy.dst.pResource = chain;
    copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    copy.dst.SubresourceIndex = k;
    copy.src.pResource = level.resource;
    copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    copy.src.SubresourceIndex = 0;
    copy.hasBox = 1;
    // Level k is filled from the top left corner of its image. With hostWidth 2560, level 2 is at
    // most 640 wide, and less if the source image is narrower; a box reaching past either texture
    // would make the copy invalid.
    copy.box = {0,
                0,
                0,
                std::min(std::max(hostWidth >> k, 1u), level.hostWidth),
                std::min(std::max(hostHeight >> k, 1u), level.hostHeight),
                1};
    recorder.Append(kOpCopy, copy);
  }
  RecordChainBarriers(recorder, levels, chain, false);
  return chain;
}

ID3D12Resource* ResolvedImageTexture(DrawContext& context, const TextureFetch& fetch,
                                     uint32_t& dxgiFormat) {
  Found found;
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    found = FindUnderLock(context, fetch);
  }
  if (found.texture == nullptr) return nullptr;
  dxgiFormat = found.format;
  if (found.levels.size() < 2) return found.texture;
  const uint64_t key =
      MipChainKey(fetch.baseAddress(), found.format, found.hostWidth, found.hostHeight,
                  static_cast<uint32_t>(found.levels.size()));
  return AssembleMipChain(context, key, found.levels, found.hostWidth, found.hostHeight,
                          found.format);
}

}  // namespace quab2gpu

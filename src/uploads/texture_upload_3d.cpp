// Volume textures: every slice of a guest 3D texture decoded to RGBA8 and copied in one go into
// a host 3D texture of one level.
//
// The decoder makes at most kMaxDecodedTexels texels (64 MiB), far under the upload ring's 2 GiB
// cap, so a volume larger than that is refused with a line before anything is read, and the
// ring is never asked for more than it can hold. A failed decode or a full ring records nothing:
// the texture keeps its state and data and the frame's check is forgotten.
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/resource_desc.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "uploads/cube_volume_textures.h"
#include "uploads/pre_pieces_uploads.h"
#include "uploads/texture_entry.h"
#include "uploads/texture_lock.h"
#include "uploads/texture_uploads.h"
#include "uploads/upload_ring.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr D3D12_RESOURCE_STATES kRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);
constexpr uint32_t kFormatRgba8 = 28;
constexpr uint32_t kTooLargeLines = 4;

Switch& NoVolumeTextures() {
  static Switch* off = new Switch("MOVRA_NO_3D_TEXTURES");  // lives with the process
  return *off;
}

// TextureLock held. The depth of `resource` (its DepthOrArraySize), 0 for none.
uint32_t DepthOf(ID3D12Resource* resource) {
  return resource == nullptr ? 0 : ResourceDesc(resource).DepthOrArraySize;
}

// TextureLock held: the whole upload of one 3D fetch.
ID3D12Resource* UploadVolumeLocked(DrawContext& context, const TextureFetch& fetch,
                                   uint32_t& dxgiFormat) {
  const uint32_t folded = FoldTextureFormat(fetch.format());
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  const uint32_t depth = fetch.dimension() == kTexture3D ? fetch.depthMinusOne() + 1 : 1;
  if (depth > kLargestVolumeDepth || width > kLargestVolumeSide ||
      height > kLargestVolumeSide || NoVolumeTextures().on || !IsDecodableFormat(folded) ||
      fetch.dimension() != kTexture3D) {
    TextureLabel(context, "3D texture not supported", fetch);
    return nullptr;
  }
  const uint64_t texels = uint64_t{width} * height * depth;
  if (texels > kMaxDecodedTexels) {
    static std::atomic<uint32_t> lines{0};
    if (lines.fetch_add(1, std::memory_order_relaxed) < kTooLargeLines)
      LogPrintf("renderer: 3D texture %08X %ux%ux%u is larger than an upload decodes (%llu "
                "texels); sampled as empty",
                fetch.baseAddress(), width, height, depth,
                static_cast<unsigned long long>(kMaxDecodedTexels));
    TextureLabel(context, "3D texture too large", fetch);
    return nullptr;
  }

  TextureEntry& entry = VolumeTextures()[VolumeTextureKey(fetch, folded)];
  const uint64_t frame = FrameCounter();
  if (entry.resource != nullptr && entry.checkedFrame == frame) {
    dxgiFormat = entry.dxgiFormat;
    return entry.resource.Get();
  }
  entry.checkedFrame = frame;
  dxgiFormat = kFormatRgba8;

  if (GuestBase() == nullptr) {
    TextureLabel(context, "no guest memory", fetch);
    entry.checkedFrame = ~0ull;
    return nullptr;
  }
  const TextureSwitches switches = CurrentTextureSwitches();
  size_t readable = 0;
  const uint8_t* bytes =
      GuestTextureSpan(fetch.physicalAddress(), TextureByteSize(fetch, switches), readable);
  const uint64_t key = (bytes == nullptr ? 0 : GuardedContentHash(bytes, readable, 256)) ^
                       ((uint64_t{fetch.words[3]} << 7) & 0xFFF00) ^
                       (uint64_t{(fetch.words[1] >> 6) & 3} << 44);
  if (entry.resource != nullptr && key == entry.contentKey) return entry.resource.Get();

  std::vector<uint8_t> pixels;
  if (!DecodeGuestLevel(fetch, switches, pixels) || pixels.size() < texels * 4) {
    TextureLabel(context, "decode failed", fetch);
    entry.checkedFrame = ~0ull;
    return nullptr;
  }
  const uint32_t rowPitch = static_cast<uint32_t>(RoundUp(uint64_t{width} * 4, 256));
  const uint64_t offset = RingAlloc(uint64_t{depth} * rowPitch * height, 512);
  if (offset == kRingFull) {
    TextureLabel(context, "upload ring full (3D)", fetch);
    entry.checkedFrame = ~0ull;
    return nullptr;
  }
  uint8_t* ring = CurrentFrameSlot().ringBase + offset;
  const size_t row = size_t{width} * 4;
  for (uint32_t z = 0; z < depth; ++z)
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(ring + (uint64_t{z} * height + y) * rowPitch,
                  pixels.data() + (size_t{z} * height + y) * row, row);

  if (entry.resource == nullptr || entry.width != width || entry.height != height ||
      DepthOf(entry.resource.Get()) != depth) {
    if (entry.resource != nullptr) DeferRelease(std::move(entry.resource));
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE3D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = static_cast<UINT16>(depth);
    desc.MipLevels = 1;
    desc.Format = static_cast<DXGI_FORMAT>(kFormatRgba8);
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    ComPtr<ID3D12Resource> volume;
    const HRESULT hr = RendererState().device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, kRest, nullptr, IID_PPV_ARGS(&volume));
    if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(3D)", hr);
    CountResourceCreated("3D texture");
    entry.resource = std::move(volume);
    entry.width = width;
    entry.height = height;
    entry.dxgiFormat = kFormatRgba8;
  }

  ID3D12Resource* volume = entry.resource.Get();
  CommandRecorder::Barrier(context, volume, kRest, D3D12_RESOURCE_STATE_COPY_DEST);
  rec::Copy copy{};
  copy.dst.pResource = volume;
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy.dst.SubresourceIndex = 0;
  copy.src.pResource = CurrentFrameSlot().uploadRing.Get();
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.src.PlacedFootprint.Offset = offset;
  copy.src.PlacedFootprint.Footprint = {static_cast<DXGI_FORMAT>(kFormatRgba8), width, height,
                                        depth, rowPitch};
  CurrentRecorder(context).Append(kOpCopy, copy);
  CommandRecorder::Barrier(context, volume, D3D12_RESOURCE_STATE_COPY_DEST, kRest);
  entry.contentKey = key;
  return volume;
}

}  // namespace

// Guarded by TextureLock. Entries never move (node-based map) and never leave it.
std::unordered_map<uint64_t, TextureEntry>& VolumeTextures() {
  static auto* map = new std::unordered_map<uint64_t, TextureEntry>;  // lives with the process
  return *map;
}

uint64_t VolumeTextureKey(const TextureFetch& fetch, uint32_t folded) {
  const uint64_t depth = fetch.dimension() == kTexture3D ? fetch.depthMinusOne() + 1 : 1;
  return TextureKey2D(fetch, folded) | (depth << 52);
}

bool FindVolumeTextureEntry(uint64_t key, CubeVolumeEntryView& out) {
  std::lock_guard<std::mutex> hold(TextureLock);
  auto it = VolumeTextures().find(key);
  if (it == VolumeTextures().end()) return false;
  out = ViewOfEntry(it->second);
  return true;
}

ID3D12Resource* Upload3DTexture(DrawContext& context, const TextureFetch& fetch,
                                uint32_t& dxgiFormat, uint8_t& swizzleInShader) {
  swizzleInShader = 0;
  std::lock_guard<std::mutex> hold(TextureLock);
  // A piece records its copies and barriers on the run's pre-pieces list.
  const PrePiecesUploads bind(CurrentRecordingState(context));
  return UploadVolumeLocked(context, fetch, dxgiFormat);
}

}  // namespace quab2gpu

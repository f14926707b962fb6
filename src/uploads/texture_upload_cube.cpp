// Cube textures: six faces of a guest texture (with their mips) decoded to RGBA8 into the six
// slices of one host texture, or assembled from the resolved images of its faces.
//
// A cube made of resolves keeps its faces' format and host resolution; once no face is resolved
// any more it stays as it is for kCubeFrameKeep frames (a game that re-renders its environment
// map only now and then), then goes back to guest memory. Its content key is cleared whenever it
// is assembled, so an upload from memory never mistakes the resolved faces for guest bytes it
// uploaded before.
//
// The guest path takes its ring space and fills every face level before it records anything, so
// a full ring records nothing: the texture keeps its state and data, and the frame's check is
// forgotten so the next draw tries again.
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/png_writer.h"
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
#include "uploads/cube_volume_textures.h"
#include "uploads/pre_pieces_uploads.h"
#include "uploads/texture_entry.h"
#include "uploads/texture_lock.h"
#include "uploads/texture_uploads.h"
#include "uploads/upload_ring.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr D3D12_RESOURCE_STATES kRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);
constexpr uint32_t kFaces = 6;
constexpr uint32_t kMaxCubeLevels = 8;  // 2048 down to 32: levels above 16 texels
constexpr uint32_t kFormatRgba8 = 28;

struct CubeSwitches {
  Switch oldCubeFaces{"MOVRA_OLD_CUBE_FACES"};
  Switch noCubeKeep{"MOVRA_NO_CUBE_KEEP"};
  Switch noCubeMips{"MOVRA_NO_CUBE_MIPS"};
  Switch cubeYSwap{"MOVRA_CUBE_Y_SWAP"};
};

CubeSwitches& Switches() {
  static CubeSwitches* switches = new CubeSwitches;  // switches live for the process
  return *switches;
}

// What the copies need of one face's resolved image, read under ResolvedImageLock.
struct Face {
  ID3D12Resource* resource = nullptr;  // kept alive by the image or the deferred releases
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
};

// TextureLock held; takes ResolvedImageLock. The faces whose resolved images can stand in for
// them: an image exists, is not depth, and covers the side both ways. Returns how many count.
uint32_t FindResolvedFaces(const TextureFetch& fetch, uint32_t side, uint32_t stride,
                           Face (&faces)[kFaces]) {
  uint32_t counted = 0;
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  for (uint32_t i = 0; i < kFaces; ++i) {
    faces[i] = Face{};
    const uint64_t address = uint64_t{fetch.baseAddress()} + uint64_t{i} * stride;
    if (address > 0xFFFFFFFFu) break;
    const ResolvedImage* image = FindUsableResolvedImageLocked(static_cast<uint32_t>(address));
    if (image == nullptr || image->resource == nullptr || image->format == kResolveFormatDepth ||
        image->width < side || image->rows < side)
      continue;
    faces[i] = {image->resource.Get(), image->format,   image->width,
                image->rows,           image->hostWidth, image->hostHeight};
    ++counted;
  }
  return counted;
}

// Makes entry.resource a cube of side x side texels (six slices) with `levels` levels in
// `format`, resting in the shader-resource state: the one it has when it fits, else a new one
// (the old one released after the frame's fence; a failed creation ends the process).
void PrepareCube(TextureEntry& entry, uint32_t side, uint32_t format, uint32_t levels) {
  if (entry.resource != nullptr && entry.width == side && entry.height == side &&
      entry.dxgiFormat == format && ResourceDesc(entry.resource.Get()).MipLevels == levels)
    return;
  if (entry.resource != nullptr) DeferRelease(std::move(entry.resource));
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(side, side, static_cast<DXGI_FORMAT>(format));
  desc.DepthOrArraySize = kFaces;
  desc.MipLevels = static_cast<UINT16>(levels);
  ComPtr<ID3D12Resource> cube;
  const HRESULT hr = RendererState().device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, kRest, nullptr, IID_PPV_ARGS(&cube));
  if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(cube)", hr);
  CountResourceCreated("cube");
  entry.resource = std::move(cube);
  entry.width = side;
  entry.height = side;
  entry.dxgiFormat = format;
  entry.contentKey = 0;
}

// The faces of format F between their rest and COPY_SOURCE and the cube between its rest and
// COPY_DEST, in one batch; `into` true goes to the copy states.
void RecordFaceBarriers(CommandRecorder& recorder, const Face (&faces)[kFaces], uint32_t format,
                        ID3D12Resource* cube, bool into) {
  D3D12_RESOURCE_BARRIER barriers[kFaces + 1];
  uint32_t count = 0;
  barriers[count++] = into ? TransitionBarrier(cube, kRest, D3D12_RESOURCE_STATE_COPY_DEST)
                           : TransitionBarrier(cube, D3D12_RESOURCE_STATE_COPY_DEST, kRest);
  for (const Face& face : faces) {
    if (face.resource == nullptr || face.format != format) continue;
    barriers[count++] =
        into ? TransitionBarrier(face.resource, kRest, D3D12_RESOURCE_STATE_COPY_SOURCE)
             : TransitionBarrier(face.resource, D3D12_RESOURCE_STATE_COPY_SOURCE, kRest);
  }
  recorder.ResourceBarrier(count, barriers);
}

// The cube of resolved faces: the format of the first face that counts, the host size scaled
// from the first face of that format with a host size, one level, each face of that format
// copied into its slice.
ID3D12Resource* AssembleFromFaces(DrawContext& context, TextureEntry& entry,
                                  const Face (&faces)[kFaces], uint32_t side) {
  uint32_t format = 0;
  for (const Face& face : faces)
    if (face.resource != nullptr) {
      format = face.format;
      break;
    }
  uint32_t w = side, h = side;
  for (const Face& face : faces) {
    if (face.resource == nullptr || face.format != format || face.hostWidth == 0 ||
        face.width == 0)
      continue;
    w = static_cast<uint32_t>(std::lround(static_cast<double>(face.hostWidth) * side / face.width));
    h = static_cast<uint32_t>(std::lround(static_cast<double>(face.hostHeight) * side / face.rows));
    break;
  }
  // The slices of a cube are square: a face scaled unevenly is copied into the larger square.
  const uint32_t hostSide = std::clamp(std::max(w, h), 1u, 16384u);
  entry.fromResolves = 1;
  entry.resolvedFrame = FrameCounter();
  PrepareCube(entry, hostSide, format, 1);
  entry.contentKey = 0;

  ID3D12Resource* cube = entry.resource.Get();
  CommandRecorder& recorder = CurrentRecorder(context);
  RecordFaceBarriers(recorder, faces, format, cube, true);
  const bool ySwap = Switches().cubeYSwap.on;
  for (uint32_t i = 0; i < kFaces; ++i) {
    const Face& face = faces[i];
    if (face.resource == nullptr || face.format != format) continue;
    const uint32_t slice = ySwap && (i == 2 || i == 3) ? 5 - i : i;
    rec::Copy copy{};
    copy.dst.pResource = cube;
    copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    copy.dst.SubresourceIndex = slice;  // one level: slice i is subresource i
    copy.src.pResource = face.resource;
    copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    copy.src.SubresourceIndex = 0;
    copy.hasBox = 1;
    copy.box = {0, 0, 0, std::min(face.hostWidth, hostSide), std::min(face.hostHeight, hostSide),
                1};
    recorder.Append(kOpCopy, copy);
  }
  RecordFaceBarriers(recorder, faces, format, cube, false);
  return cube;
}

// Fetch of one face level as a 2D texture: the level's base, dimension 2D, and for the smaller
// levels their side and no pitch.
TextureFetch FaceLevelFetch(const TextureFetch& fetch, uint32_t address, uint32_t level,
                            uint32_t side) {
  TextureFetch face = fetch;
  face.words[1] = (face.words[1] & 0xFFFu) | (address & 0xFFFFF000u);
  face.words[5] = (face.words[5] & ~(3u << 9)) | (kTexture2D << 9);
  if (level > 0) {
    const uint32_t s = (side >> level) - 1;
    face.words[2] = (face.words[2] & 0xFC000000u) | s | (s << 13);
    face.words[0] &= ~(0x1FFu << 22);
  }
  face.packedX = -1;
  return face;
}

// The cube's content key over the guest bytes of every face level.
uint64_t CubeContentKey(const TextureFetch& fetch, uint32_t stride, uint32_t levels,
                        const uint64_t* levelAddress, const uint32_t* levelStride) {
  size_t readable = 0;
  const uint8_t* base = GuestTextureSpan(fetch.physicalAddress(), uint64_t{kFaces} * stride,
                                         readable);
  uint64_t key = base == nullptr ? 0 : GuardedContentHash(base, readable, 256);
  key ^= uint64_t{levels} << 52;
  key ^= (uint64_t{fetch.words[3]} << 7) & 0xFFF00;
  key ^= uint64_t{(fetch.words[1] >> 6) & 3} << 44;
  if (levels > 1) {
    const uint32_t last = levels - 1;
    const uint64_t bytes = uint64_t{kFaces} * levelStride[last] +
                           (levelAddress[last] - levelAddress[1]);
    const uint8_t* mips =
        GuestTextureSpan(static_cast<uint32_t>(levelAddress[1]), bytes, readable);
    key ^= (mips == nullptr ? 0 : GuardedContentHash(mips, readable, 256)) * 31;
  }
  return key;
}

// Writes face `i` of level 0 to "out/cube/%08X_face%u_stride%X.png" under MOVRA_DUMP_CUBES.
void DumpFace(const TextureFetch& fetch, uint32_t i, uint32_t stride, uint32_t side,
              const std::vector<uint8_t>& pixels) {
  if (!EnvironmentSet("MOVRA_DUMP_CUBES")) return;
  std::error_code error;
  std::filesystem::create_directories("out/cube", error);
  if (error) return;
  char file[64];
  std::snprintf(file, sizeof file, "out/cube/%08X_face%u_stride%X.png", fetch.baseAddress(), i,
                stride);
  WritePng(file, side, side, pixels.data());
}

// The cube from guest memory: every face level decoded (a level that cannot be decoded is black
// and transparent) and staged in one ring allocation, then copied into its subresource.
ID3D12Resource* UploadFromMemory(DrawContext& context, TextureEntry& entry,
                                 const TextureFetch& fetch, uint32_t side, uint32_t stride,
                                 uint32_t levels) {
  const TextureSwitches switches = CurrentTextureSwitches();
  uint64_t levelAddress[kMaxCubeLevels];
  uint32_t levelStride[kMaxCubeLevels];
  levelAddress[0] = fetch.baseAddress();
  levelStride[0] = stride;
  for (uint32_t k = 1; k < levels; ++k) {
    levelAddress[k] = k == 1 ? uint64_t{fetch.mipAddress()}
                             : levelAddress[k - 1] + uint64_t{kFaces} * levelStride[k - 1];
    levelStride[k] = FaceStride(FaceLevelFetch(fetch, fetch.baseAddress(), k, side), switches);
  }
  // Levels past the 32-bit address space cannot be read: the cube keeps the ones before them.
  while (levels > 1 && levelAddress[levels - 1] + uint64_t{kFaces} * levelStride[levels - 1] >
                           0x100000000ull)
    --levels;

  const uint64_t key = CubeContentKey(fetch, stride, levels, levelAddress, levelStride);
  if (entry.resource != nullptr && key == entry.contentKey) return entry.resource.Get();

  const uint64_t rowPitch = RoundUp(uint64_t{side} * 4, 256);
  const uint64_t faceBytes = RoundUp(rowPitch * side, 512);
  const uint64_t ringBytes = 12 * faceBytes;
  const uint64_t base = RingAlloc(ringBytes, 512);
  if (base == kRingFull) {
    TextureLabel(context, "upload ring full (cube)", fetch);
    return nullptr;
  }

  struct Staged {
    uint64_t offset;
    uint32_t side;
    uint32_t rowPitch;
  };
  std::vector<Staged> staged(size_t{kFaces} * levels);
  uint8_t* ring = CurrentFrameSlot().ringBase;
  uint64_t smaller = base + kFaces * faceBytes;  // levels 1 and up follow the six level 0 faces
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < kFaces; ++i) {
    for (uint32_t k = 0; k < levels; ++k) {
      const uint32_t s = side >> k;
      const uint32_t pitch = static_cast<uint32_t>(RoundUp(uint64_t{s} * 4, 256));
      Staged& at = staged[size_t{i} * levels + k];
      at.side = s;
      at.rowPitch = pitch;
      if (k == 0) {
        at.offset = base + i * faceBytes;
      } else {
        at.offset = smaller;
        smaller += RoundUp(uint64_t{pitch} * s, 512);
      }
      const uint32_t address = static_cast<uint32_t>(levelAddress[k] + uint64_t{i} * levelStride[k]);
      const TextureFetch level = FaceLevelFetch(fetch, address, k, side);
      const size_t bytes = size_t{s} * s * 4;
      if (!DecodeGuestLevel(level, switches, pixels) || pixels.size() < bytes)
        pixels.assign(bytes, 0);
      if (k == 0) DumpFace(fetch, i, stride, side, pixels);
      for (uint32_t y = 0; y < s; ++y)
        std::memcpy(ring + at.offset + uint64_t{y} * pitch, pixels.data() + size_t{y} * s * 4,
                    size_t{s} * 4);
    }
  }

  entry.fromResolves = 0;
  PrepareCube(entry, side, kFormatRgba8, levels);
  ID3D12Resource* cube = entry.resource.Get();
  CommandRecorder::Barrier(context, cube, kRest, D3D12_RESOURCE_STATE_COPY_DEST);
  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12Resource* ringBuffer = CurrentFrameSlot().uploadRing.Get();
  for (uint32_t i = 0; i < kFaces; ++i) {
    for (uint32_t k = 0; k < levels; ++k) {
      const Staged& at = staged[size_t{i} * levels + k];
      rec::Copy copy{};
      copy.dst.pResource = cube;
      copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      copy.dst.SubresourceIndex = k + i * levels;
      copy.src.pResource = ringBuffer;
      copy.src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      copy.src.PlacedFootprint.Offset = at.offset;
      copy.src.PlacedFootprint.Footprint = {static_cast<DXGI_FORMAT>(kFormatRgba8), at.side,
                                            at.side, 1, at.rowPitch};
      recorder.Append(kOpCopy, copy);
    }
  }
  CommandRecorder::Barrier(context, cube, D3D12_RESOURCE_STATE_COPY_DEST, kRest);
  entry.contentKey = key;
  return cube;
}

// TextureLock held: the whole upload of one cube fetch.
ID3D12Resource* UploadCubeLocked(DrawContext& context, const TextureFetch& fetch,
                                 uint32_t& dxgiFormat) {
  CubeSwitches& s = Switches();
  if (fetch.widthMinusOne() != fetch.heightMinusOne() ||
      fetch.widthMinusOne() >= kLargestCubeSide) {
    TextureLabel(context, "cube not square or too large", fetch);
    return nullptr;
  }
  const uint32_t side = fetch.widthMinusOne() + 1;
  const uint32_t folded = FoldTextureFormat(fetch.format());
  TextureEntry& entry = CubeTextures()[CubeTextureKey(fetch, folded)];
  const uint64_t frame = FrameCounter();
  if (entry.resource != nullptr && entry.checkedFrame == frame) {
    dxgiFormat = entry.dxgiFormat;
    return entry.resource.Get();
  }
  entry.checkedFrame = frame;

  const uint32_t stride = FaceStride(fetch, CurrentTextureSwitches());
  Face faces[kFaces];
  const bool faceFormat = s.oldCubeFaces.on || !StartsWithBlockName(TextureFormatName(folded));
  if (faceFormat && FindResolvedFaces(fetch, side, stride, faces) > 0) {
    ID3D12Resource* cube = AssembleFromFaces(context, entry, faces, side);
    dxgiFormat = entry.dxgiFormat;
    return cube;
  }

  if (entry.resource != nullptr && entry.fromResolves != 0 && !s.noCubeKeep.on &&
      frame - entry.resolvedFrame < kCubeFrameKeep) {
    dxgiFormat = entry.dxgiFormat;
    return entry.resource.Get();
  }
  if (!IsDecodableFormat(folded)) {
    TextureLabel(context, "cube format not decodable", fetch);
    return nullptr;
  }
  if (GuestBase() == nullptr) {
    TextureLabel(context, "no guest memory", fetch);
    entry.checkedFrame = ~0ull;
    return nullptr;
  }
  ID3D12Resource* cube =
      UploadFromMemory(context, entry, fetch, side, stride, CubeMipLevels(fetch, s.noCubeMips.on));
  if (cube == nullptr) {
    entry.checkedFrame = ~0ull;  // nothing recorded: the next draw tries again
    return nullptr;
  }
  dxgiFormat = entry.dxgiFormat;
  return cube;
}

}  // namespace

// Guarded by TextureLock. Entries never move (node-based map) and never leave it.
std::unordered_map<uint64_t, TextureEntry>& CubeTextures() {
  static auto* map = new std::unordered_map<uint64_t, TextureEntry>;  // lives with the process
  return *map;
}

uint64_t CubeTextureKey(const TextureFetch& fetch, uint32_t folded) {
  return TextureKey2D(fetch, folded);
}

uint32_t CubeMipLevels(const TextureFetch& fetch, bool noCubeMips) {
  const uint32_t side = fetch.widthMinusOne() + 1;
  if (noCubeMips || fetch.mipAddress() == 0 || !fetch.tiled() || (side & (side - 1)) != 0 ||
      fetch.maxLevel() == 0 || side - 1 < 33)
    return 1;
  uint32_t levels = 0;
  while (levels <= fetch.maxLevel() && levels < kMaxCubeLevels && (side >> levels) > 16)
    ++levels;
  return std::max(levels, 1u);
}

CubeVolumeEntryView ViewOfEntry(const TextureEntry& e) {
  CubeVolumeEntryView out;
  out.texture.resource = e.resource.Get();
  out.texture.contentKey = e.contentKey;
  out.texture.checkedFrame = e.checkedFrame;
  out.texture.width = e.width;
  out.texture.height = e.height;
  out.texture.dxgiFormat = e.dxgiFormat;
  out.fromResolves = e.fromResolves;
  out.resolvedFrame = e.resolvedFrame;
  if (e.resource != nullptr) {
    const D3D12_RESOURCE_DESC desc = ResourceDesc(e.resource.Get());
    out.texture.mipLevels = desc.MipLevels;
    out.arraySize = desc.DepthOrArraySize;
  }
  return out;
}

bool FindCubeTextureEntry(uint64_t key, CubeVolumeEntryView& out) {
  std::lock_guard<std::mutex> hold(TextureLock);
  auto it = CubeTextures().find(key);
  if (it == CubeTextures().end()) return false;
  out = ViewOfEntry(it->second);
  return true;
}

ID3D12Resource* UploadCubeTexture(DrawContext& context, const TextureFetch& fetch,
                                  uint32_t& dxgiFormat, uint8_t& swizzleInShader) {
  swizzleInShader = 0;
  std::lock_guard<std::mutex> hold(TextureLock);
  // A piece records its copies and barriers on the run's pre-pieces list.
  const PrePiecesUploads bind(CurrentRecordingState(context));
  return UploadCubeLocked(context, fetch, dxgiFormat);
}

}  // namespace quab2gpu

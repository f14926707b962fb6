// Cube and volume textures from guest memory, always decoded on the CPU to RGBA8: one host
// texture per guest texture in a map of each kind, checked at most once a frame against a
// content key over the guest bytes and uploaded again through the frame's ring when it changed.
// A cube whose faces were resolved (games render environment maps face by face) is assembled
// from the resolved images instead, and kept for 180 frames after the last frame that found
// them. UploadCubeTexture and Upload3DTexture are declared in uploads/texture_uploads.h.
//
// Threads: drawing threads; each upload runs whole under TextureLock (uploads/texture_lock.h),
// and the cube takes ResolvedImageLock after it to read its faces' images.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "uploads/texture_upload_2d.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

constexpr uint32_t kCubeFrameKeep = 180;  // frames a cube made of resolves outlives its faces
constexpr uint32_t kLargestCubeSide = 2048;
constexpr uint32_t kLargestVolumeSide = 2048;
constexpr uint32_t kLargestVolumeDepth = 256;

// Any thread. The keys of the cube and volume maps: base page, folded format and sizes (a
// cube's side from the 2D layout of word 2; a volume's width, height and depth from the 3D one).
uint64_t CubeTextureKey(const TextureFetch& fetch, uint32_t folded);
uint64_t VolumeTextureKey(const TextureFetch& fetch, uint32_t folded);

// Any thread. The levels of a cube uploaded from guest memory: 1, unless the mips are not
// switched off (MOVRA_NO_CUBE_MIPS, passed in), the fetch has a mip address, is tiled, its side
// is a power of two above 33 and its maxLevel is not 0; then every level whose side is greater
// than 16, at most maxLevel + 1 of them.
uint32_t CubeMipLevels(const TextureFetch& fetch, bool noCubeMips);

// Any thread, takes TextureLock (tests). What the cube or volume entry of a key holds;
// false when the map has no such entry. mipLevels and arraySize (6 for a cube, the depth of a
// volume) are those of the texture.
struct CubeVolumeEntryView {
  Texture2DEntryView texture;
  uint8_t fromResolves = 0;
  uint64_t resolvedFrame = 0;
  uint32_t arraySize = 0;
};
bool FindCubeTextureEntry(uint64_t key, CubeVolumeEntryView& out);
// TextureLock held. The view of one entry.
struct TextureEntry;
CubeVolumeEntryView ViewOfEntry(const TextureEntry& entry);
bool FindVolumeTextureEntry(uint64_t key, CubeVolumeEntryView& out);

// TextureLock held, or no drawing thread running (the frame begin's reports). The maps by
// their keys; entries never move and never leave them.
std::unordered_map<uint64_t, TextureEntry>& CubeTextures();
std::unordered_map<uint64_t, TextureEntry>& VolumeTextures();

}  // namespace quab2gpu

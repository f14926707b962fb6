// The 2D texture upload's parts: the keys of a fetch, the bytes its change check hashes, the
// choice between a GPU-native upload and the CPU decode, the failure text, the upload timer and
// what tests and reports read of the texture map. Upload2DTexture itself is declared in
// uploads/texture_uploads.h.
//
// Threads: drawing threads. The per-thread texture cache needs no lock; the shared one (filled
// only while parallel draw pieces are configured, searched only by piece threads) takes its own
// reader-writer lock, never under TextureLock. Everything else of an upload runs under
// TextureLock (uploads/texture_lock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "xenos/texture_fetch.h"

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;
struct TextureEntry;

// Caller holds TextureLock. The 2D textures by their texture key; the frame begin's eviction
// erases idle entries, the uploads make and change them.
std::unordered_map<uint64_t, TextureEntry>& Texture2DMap();

// What a fetch key finds in the texture caches of a frame (16 plain bytes).
struct TextureCacheValue {
  ID3D12Resource* resource;  // not owned: the entry holds it through the frame's fence
  uint32_t dxgiFormat;
  uint8_t native;
};
static_assert(sizeof(TextureCacheValue) == 16);

// Any thread. The fetch key: the texture key folded with the layout words (word 0 and the
// swizzle of word 3) and the endian mode, so that one guest texture seen through different
// constants keys apart. `folded` is FoldTextureFormat of the fetch's format.
uint64_t TextureFetchKey(const TextureFetch& fetch, uint32_t folded);
// Any thread. The texture key: base page, folded format and size, without layout or swizzle.
uint64_t TextureKey2D(const TextureFetch& fetch, uint32_t folded);

// Any thread. Bytes from a tiled level 0's base up to the end of the last element the decode
// and the untiling read: the tiled addresses of the surface padded to whole 32 x 32-element
// tiles. For 1- and 2-byte elements they reach past the padded size (the bank and pipe bits of
// a tiled address), which TextureByteSize does not count. 0 for a format without a block size.
uint64_t TiledReachBytes(const TextureFetch& fetch);

// What the change check hashes: where, how many bytes, and every how many bytes ContentHash
// samples a word.
struct SampledHash {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t stride = 4;
};
// Drawing thread, after the set-up gave the guest base. The change check's bytes of `fetch`
// (level 0 `width` x `height`): from the host address of its base, the largest of height x
// max(width, pitch x 32) / 2, TextureByteSize, TiledReachBytes for a tiled fetch, and 64; clamped
// to the 512 MiB physical view and to the readable run there. Stride 4 up to 64 KiB, 64 up to
// 512 KiB, else 256; a linear fetch is sampled at 4 unless the live switch
// MOVRA_LINEAR_SAMPLED_HASH is on. False without guest memory.
bool SampledHashParams(const TextureFetch& fetch, uint32_t width, uint32_t height,
                       SampledHash& out);
// The stride rule alone: `length` bytes of a tiled (or, with linearSampled, linear) surface.
uint64_t SampledHashStride(uint64_t length, bool tiled, bool linearSampled);

// Drawing thread. Queues the texture's bytes to be hashed ahead by the content-hash workers at
// the frame's end, unless the live switch MOVRA_NO_TEXTURE_PREHASH or MOVRA_NO_TEXTURE_AHEAD is
// on. Caller holds TextureLock or not (the job list's lock comes after it).
void QueueTexturePrehash(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride);

// Drawing thread. Writes "<reason> (type T dim D format F)" into context.textureFailure, F the
// folded format. Also used by the cube and volume uploads.
void TextureLabel(DrawContext& context, const char* reason, const TextureFetch& fetch);

// The switches that decide how a 2D texture goes up.
struct UploadKindSwitches {
  bool noNativeBc = false;   // MOVRA_NO_NATIVE_BC
  bool noNativeR16 = false;  // MOVRA_NO_NATIVE_R16
  bool traced = false;       // dumping the traced frame: everything decoded on the CPU
};
// Any thread. The UploadKind of a folded format at level 0 size width x height: 0 (CPU decode
// to RGBA8) for the BC kinds when a side is not a multiple of 4 or MOVRA_NO_NATIVE_BC is on, for
// "16" when MOVRA_NO_NATIVE_R16 is on, and for everything in a dumped traced frame.
uint32_t ChooseUploadKind(uint32_t folded, uint32_t width, uint32_t height,
                          const UploadKindSwitches& switches);

// Drawing thread: one upload's timer. With MOVRA_PERF set at load, an upload of more than 2 ms
// logs "perf: texture %08X %s %ux%u %s took %.1f ms" when the timer ends.
class ReportTextureTime {
 public:
  ReportTextureTime(const TextureFetch& fetch, uint32_t width, uint32_t height, bool isNew);
  ~ReportTextureTime();
  ReportTextureTime(const ReportTextureTime&) = delete;
  ReportTextureTime& operator=(const ReportTextureTime&) = delete;

 private:
  int64_t start_ = 0;  // 0: not timing
  uint32_t address_;
  uint32_t format_;
  uint32_t width_;
  uint32_t height_;
  bool isNew_;
};

// Reading guest texture bytes in place, shared with the cube and volume uploads. Drawing
// threads, after the set-up gave the guest base.
// The host address of guest physical address `physical` and, in `readable`, how many of the
// `bytes` from there can be read: clamped to the 512 MiB physical view and to the readable run.
// Null without guest memory.
const uint8_t* GuestTextureSpan(uint32_t physical, uint64_t bytes, size_t& readable);
// ContentHash of bytes read in place; a page that faults under it gives 0.
uint64_t GuardedContentHash(const uint8_t* data, uint64_t length, uint64_t stride);
// The 2D level `fetch` describes decoded to RGBA8 (DecodeTextureAt; every slice of a 3D fetch,
// DecodeVolumeTextureAt) from guest memory read in place, up to the farthest byte its decode
// reads; false when it cannot be read or decoded, or would make more than kMaxDecodedTexels.
bool DecodeGuestLevel(const TextureFetch& fetch, const TextureSwitches& switches,
                      std::vector<uint8_t>& out);

// Drawing thread: Upload2DTexture without the test hook (uploads/texture_uploads.h).
ID3D12Resource* Upload2DTextureFromGuest(DrawContext& context, const TextureFetch& fetch,
                                         uint32_t& dxgiFormat, uint8_t& native);

// Any thread (tests and reports). How many Upload2DTexture calls went past the thread's cache
// and took TextureLock, how many uploads (first or after a change) recorded their copies, and
// how many calls the thread's or the shared cache answered (a texture already looked at in
// the frame). Counted with relaxed increments since the process started.
uint64_t Texture2DLockedCalls();
uint64_t Texture2DUploads();
uint64_t Texture2DCacheHits();

// Any thread, takes TextureLock (tests). A copy of the 2D entry of a texture key's fields that
// tests look at; false when the map has no such entry.
struct Texture2DEntryView {
  ID3D12Resource* resource = nullptr;
  uint64_t contentKey = 0;
  uint64_t checkedFrame = 0;
  uint32_t unchangedChecks = 0;
  uint32_t changeCount = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dxgiFormat = 0;
  uint8_t native = 0;
  uint32_t mipLevels = 0;
};
bool FindTexture2DEntry(uint64_t textureKey, Texture2DEntryView& out);

}  // namespace quab2gpu

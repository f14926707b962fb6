// The texture heap: textures placed into 128 MiB heaps of our own, their blocks reused by best fit
// once the GPU can no longer touch them, with committed resources for textures too large or too
// strictly aligned for a heap, and when MOVRA_COMMITTED_TEXTURES is on; and the texture memory
// budget the frame begin's eviction keeps to.
//
// Locking: the heap has no lock of its own. CreateTextureResource, ReleaseTexture and
// TextureMemorySize require the caller to hold TextureLock (uploads/texture_lock.h), as the
// texture uploads and the eviction pass do around them. ReturnFreedTextureBlocks, which the frame
// begin runs, takes TextureLock itself, so its caller must not hold it.
#pragma once

#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

constexpr uint64_t kTextureHeapSize = 0x8000000;        // 128 MiB a heap
constexpr uint64_t kTextureBlockAlignment = 0x10000;    // 64 KiB: block offsets and sizes
constexpr uint64_t kDefaultTextureBudget = 0x40000000;  // 1 GiB
// A freed block is placeable again at the frame begin whose frame counter is above its release
// frame + this: six frames after the release, three more than a slot's fence guarantees.
constexpr uint64_t kTextureBlockReuseFrames = 5;

// A piece of a texture heap. `heap` numbers the heaps in the order they were made.
struct TextureBlock {
  uint32_t heap = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The placement decisions over plain values: best fit from the free blocks, splitting a larger
// one, else a bump through the newest heap; freed blocks wait in a queue until they are old
// enough. Adjacent free blocks are not merged. No lock; see the file comment for who holds one.
class TextureBlockAllocator {
 public:
  struct Take {
    TextureBlock block;
    bool newHeap = false;  // the caller makes heap number block.heap before it uses the block
  };

  // `need`: a multiple of kTextureBlockAlignment, from kTextureBlockAlignment to
  // kTextureHeapSize. An exact-size free block first (last freed first), else the smallest
  // larger one, whose rest stays free; else the next `need` bytes of the newest heap, or of a
  // new one when they do not fit.
  Take Allocate(uint64_t need);
  // A block that is free at once (a placement that failed on it).
  void PushFree(const TextureBlock& block);
  // A block released in frame `frame`; it waits in the queue.
  void QueueFree(uint64_t frame, const TextureBlock& block);
  // Frame begin: moves each queued block whose frame + kTextureBlockReuseFrames is below
  // `frame` to the free blocks, oldest first. Returns how many moved.
  size_t ReturnQueued(uint64_t frame);

  // For the reports and the tests.
  uint32_t HeapCount() const { return heapCount_; }
  uint64_t BumpOffset() const { return bump_; }
  size_t FreeBlocksOfSize(uint64_t size) const;
  size_t QueuedBlocks() const { return pending_.size(); }

 private:
  struct PendingFree {
    uint64_t frame;
    TextureBlock block;
  };
  // Block size to its free blocks, the last pushed on top. A size may stay with no blocks.
  std::map<uint64_t, std::vector<TextureBlock>> free_;
  std::deque<PendingFree> pending_;  // in release order
  uint32_t heapCount_ = 0;
  uint64_t bump_ = kTextureHeapSize;  // full: the first bump makes the first heap
};

// Where a released texture goes: the release frame (the renderer's frame counter) and a list
// that releases it later; null means the current frame slot's deferred releases, taken through
// DeferRelease under their lock, since other drawing threads retire resources there too.
struct TextureRetirement {
  uint64_t frame = 0;
  std::vector<Microsoft::WRL::ComPtr<IUnknown>>* deferredReleases = nullptr;
};

// The Direct3D 12 side of the allocator over one device. The process has one (the functions
// below); tests make their own over a device of theirs.
class TextureHeap {
 public:
  explicit TextureHeap(ID3D12Device* device) : device_(device) {}
  TextureHeap(const TextureHeap&) = delete;
  TextureHeap& operator=(const TextureHeap&) = delete;

  // The device of later creations and size queries, for a heap made before its device existed.
  void UseDevice(ID3D12Device* device) { device_ = device; }

  // CreateTextureResource on this heap's device; what `out` held leaves through Release first.
  void Create(Microsoft::WRL::ComPtr<ID3D12Resource>& out, const D3D12_RESOURCE_DESC* desc,
              D3D12_RESOURCE_STATES initialState, const char* name,
              const TextureRetirement& retirement);
  // ReleaseTexture with the given frame and release list.
  void Release(Microsoft::WRL::ComPtr<ID3D12Resource>& texture,
               const TextureRetirement& retirement);
  void ReturnFreed(uint64_t frame) { blocks_.ReturnQueued(frame); }
  uint64_t MemorySize(ID3D12Resource* texture);

  // The block a placed texture sits in; false for a committed one (or one not made here).
  bool PlacedBlock(ID3D12Resource* texture, TextureBlock* block) const;
  ID3D12Heap* Heap(uint32_t index) const { return heaps_[index].Get(); }
  const TextureBlockAllocator& Blocks() const { return blocks_; }

 private:
  ID3D12Device* device_;  // not AddRef'ed: it outlives the heap
  TextureBlockAllocator blocks_;
  std::vector<Microsoft::WRL::ComPtr<ID3D12Heap>> heaps_;  // never released
  std::unordered_map<ID3D12Resource*, TextureBlock> placed_;
};

// Caller holds TextureLock; needs the started renderer's device. Makes a texture of `desc` in
// `initialState` into `out`: placed in a texture heap when it can be, else committed. What `out`
// held is released first as ReleaseTexture releases it. A failure to make a heap or a committed
// texture ends the process ("renderer: <call> failed (<hr>)"), so on return the texture exists.
// Every creation is counted: "texture heap" for a heap, `name` for the texture.
void CreateTextureResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out,
                           const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                           const char* name);

// Caller holds TextureLock; frame-recording threads. Takes the texture out of `texture` (which
// becomes null) into the current frame slot's deferred releases; a placed texture's block waits
// to be reused. A null reference does nothing.
void ReleaseTexture(Microsoft::WRL::ComPtr<ID3D12Resource>& texture);

// Frame begin, caller without TextureLock (taken here): blocks released more than five frames
// ago become placeable again.
void ReturnFreedTextureBlocks();

// Caller holds TextureLock. The texture heaps made so far.
uint32_t TextureHeapCount();

// Caller holds TextureLock. The memory a texture takes: its block's size when placed here, else
// the device's allocation size for its description.
uint64_t TextureMemorySize(ID3D12Resource* texture);

// Texture memory accounting and eviction over a texture map (key to an entry with a `resource`
// and a `checkedFrame`, the frame it was last drawn with; ~0 while its last upload failed, which
// counts as just used). The frame begin runs it every 64th frame with TextureLock held; the
// templates take the map, how to size a resource and how to release one, so tests run them over
// a map of their own.
constexpr uint64_t kTextureAccountingPeriod = 64;
constexpr uint64_t kTextureIdleFrames = 300;  // an entry idle longer than this may be evicted

struct TextureCandidate {
  uint64_t lastUse = 0;
  uint64_t key = 0;
  uint64_t size = 0;
};

struct TextureAccounting {
  uint64_t total = 0;                       // bytes of every entry that holds a resource
  std::vector<TextureCandidate> candidates;  // entries idle for more than kTextureIdleFrames
};

// A texture last drawn at `lastUse` may be evicted at frame `frame`.
inline bool TextureIdle(uint64_t lastUse, uint64_t frame) {
  return lastUse != ~0ull && lastUse < frame && frame - lastUse > kTextureIdleFrames;
}

// Caller holds TextureLock. Sizes every entry holding a resource with `sizeOf(resource)` and
// notes the idle ones.
template <typename Map, typename SizeOf>
TextureAccounting AccountTextures(const Map& textures, uint64_t frame, SizeOf sizeOf) {
  TextureAccounting accounting;
  for (const auto& [key, entry] : textures) {
    if (!entry.resource) continue;
    const uint64_t size = sizeOf(entry.resource);
    accounting.total += size;
    if (TextureIdle(entry.checkedFrame, frame))
      accounting.candidates.push_back({entry.checkedFrame, key, size});
  }
  return accounting;
}

// Caller holds TextureLock. While the total is above `budget`, evicts the candidates oldest last
// use first (ties by key, so the order does not depend on the map's): `release(entry.resource)`,
// then the entry leaves the map. Lowers the total; returns how many were evicted. Candidates that
// cannot bring the total under the budget are all evicted and the rest stays.
template <typename Map, typename Release>
size_t EvictOldestTextures(Map& textures, TextureAccounting& accounting, uint64_t budget,
                           Release release) {
  if (accounting.total <= budget) return 0;
  std::sort(accounting.candidates.begin(), accounting.candidates.end(),
            [](const TextureCandidate& a, const TextureCandidate& b) {
              return a.lastUse != b.lastUse ? a.lastUse < b.lastUse : a.key < b.key;
            });
  size_t evicted = 0;
  for (const TextureCandidate& candidate : accounting.candidates) {
    if (accounting.total <= budget) break;
    auto it = textures.find(candidate.key);
    if (it == textures.end()) continue;
    release(it->second.resource);
    textures.erase(it);
    accounting.total -= candidate.size;
    ++evicted;
  }
  return evicted;
}

// Any thread. The texture memory budget in bytes: MOVRA_TEXTURE_BUDGET_MB (decimal megabytes)
// × 2^20, read at each call, or 1 GiB when unset or empty. A value that is not a decimal number
// is logged and gives 1 GiB; one too large for 64 bits of bytes is logged and gives the largest
// that fits.
uint64_t TextureBudgetMb();
// The same over the variable's text; null for unset.
uint64_t TextureBudgetFrom(const char* text);

}  // namespace quab2gpu

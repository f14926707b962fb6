/*
 * Creates textures inside large shared heaps and recycles their memory once it is old enough.
 * Create gets a block from TextureBlockAllocator, makes a heap when told to, and records the block
 * under the texture's address; a texture that cannot be placed becomes a committed resource.
 * Release removes the record, queues the block with its release frame and passes the reference to
 * a deferred list, and ReturnFreed later makes the block available again. The free functions apply
 * this to one process-wide heap, whose maps and queue depend on TextureLock. The texture budget is
 * parsed from an environment variable at the end.
 */
#include "uploads/texture_heap.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/switches.h"
#include "d3d12/resource_desc.h"
#include "renderer/device_failures.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "uploads/texture_lock.h"

namespace quab2gpu {
namespace {

// The bytes a texture of this allocation takes in a heap, or 0 when it cannot be placed: larger
// than a heap (the device answers UINT64_MAX for a description it refuses), empty, or aligned
// more strictly than a heap's blocks.
uint64_t PlacedNeed(const D3D12_RESOURCE_ALLOCATION_INFO& info) {
  // Testing the size first also keeps the rounding below from wrapping on UINT64_MAX.
  if (info.SizeInBytes == 0 || info.SizeInBytes > kTextureHeapSize) return 0;
  if (info.Alignment > kTextureBlockAlignment) return 0;
  // Rounds up to whole 64 KiB blocks: 0x12345 becomes 0x20000. The heap size is itself a multiple,
  // so the result still fits a heap.
  return (info.SizeInBytes + kTextureBlockAlignment - 1) & ~(kTextureBlockAlignment - 1);
}

// Never destroyed: textures may still be released while the process runs its exit handlers.
TextureHeap& ProcessHeap() {
  static TextureHeap* heap = new TextureHeap(nullptr);
  return *heap;
}

// The renderer's device: set once when it starts, before the first texture is made.
TextureHeap& ProcessHeapOnDevice() {
  TextureHeap& heap = ProcessHeap();
  heap.UseDevice(RendererState().device);
  return heap;
}

TextureRetirement CurrentRetirement() {
  return TextureRetirement{FrameCounter(), nullptr};
}

}  // namespace

TextureBlockAllocator::Take TextureBlockAllocator::Allocate(uint64_t need) {
  // The index operator leaves an empty list behind for a size not seen before, which is why the
  // search below skips empty lists.
  std::vector<TextureBlock>& exact = free_[need];
  if (!exact.empty()) {
    Take take{exact.back(), false};
    exact.pop_back();
    return take;
  }
  // The map is ordered by size, so the first list with a block holds the smallest one that is
  // larger than the need.
  for (auto it = free_.upper_bound(need); it != free_.end(); ++it) {
    if (it->second.empty()) continue;
    const TextureBlock found = it->second.back();
    it->second.pop_back();
    // Taking 0x10000 from a block of 0x30000 at offset 0x40000 leaves 0x20000 free at offset
    // 0x50000.
    if (found.size > need)
      free_[found.size - need].push_back({found.heap, found.offset + need, found.size - need});
    return Take{{found.heap, found.offset, need}, false};
  }
  Take take;
  // With the bump at 0x7FF0000, a need of 0x20000 would end at 0x8010000, past the heap's end, so
  // it starts a new heap at offset 0.
  if (bump_ + need > kTextureHeapSize) {
    ++heapCount_;
    bump_ = 0;
    take.newHeap = true;
  }
  take.block = {heapCount_ - 1, bump_, need};
  bump_ += need;
  return take;
}

void TextureBlockAllocator::PushFree(const TextureBlock& block) {
  free_[block.size].push_back(block);
}

void TextureBlockAllocator::QueueFree(uint64_t frame, const TextureBlock& block) {
  pending_.push_back({frame, block});
}

size_t TextureBlockAllocator::ReturnQueued(uint64_t frame) {
  size_t moved = 0;
  // Stopping at the first young block relies on blocks being queued in frame order. One released
  // in frame 10 moves at frame 16, since 10 + 5 < 16.
  while (!pending_.empty() && pending_.front().frame + kTextureBlockReuseFrames < frame) {
    PushFree(pending_.front().block);
    pending_.pop_front();
    ++moved;
  }
  return moved;
}

size_t TextureBlockAllocator::FreeBlocksOfSize(uint64_t size) const {
  auto it = free_.find(size);
  return it == free_.end() ? 0 : it->second.size();
}

void TextureHeap::Create(Microsoft::WRL::ComPtr<ID3D12Resource>& out,
                         const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                         const char* name, const TextureRetirement& retirement) {
  static Switch committedTextures("MOVRA_COMMITTED_TEXTURES");
  // The old texture may still be read by frames in flight, and its block with it.
  Release(out, retirement);

  const uint64_t need = PlacedNeed(AllocationInfo(device_, *desc));
  if (!committedTextures.on && need != 0) {
    const TextureBlockAllocator::Take take = blocks_.Allocate(need);
    if (take.newHeap) {
      D3D12_HEAP_DESC heapDesc{};
      heapDesc.SizeInBytes = kTextureHeapSize;
      heapDesc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
      heapDesc.Alignment = kTextureBlockAlignment;
      // Limiting the heap to plain textures suits hardware of resource heap tier 1, which cannot
      // mix these resource classes in one heap.
      heapDesc.Flags = D3D12_HEAP_FLAG_DENY_BUFFERS | D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES;
      Microsoft::WRL::ComPtr<ID3D12Heap> heap;
      const HRESULT hr = device_->CreateHeap(&heapDesc, IID_PPV_ARGS(&heap));
      if (FAILED(hr)) RendererCreationFailed("CreateHeap(textures)", hr);
      CountResourceCreated("texture heap");
      // The allocator numbers heaps by count, so each newHeap answer must append exactly one heap
      // for block.heap to index this list correctly.
      heaps_.push_back(std::move(heap));
    }
    const TextureBlock& block = take.block;
    const HRESULT hr =
        device_->CreatePlacedResource(heaps_[block.heap].Get(), block.offset, desc, initialState,
                                      nullptr, IID_PPV_ARGS(&out));
    if (SUCCEEDED(hr) && out) {
      // Assigns over an existing record because a destroyed texture's address can come back; a
      // plain insert would keep the old block.
      placed_.insert_or_assign(out.Get(), block);
      CountResourceCreated(name);
      return;
    }
    out.Reset();
    // No texture came to exist in this block, so it skips the queue; the texture falls through to
    // a committed resource.
    blocks_.PushFree(block);
  }

  D3D12_HEAP_PROPERTIES heapProperties{};
  heapProperties.Type = D3D12_HEAP_TYPE_DEFAULT;
  const HRESULT hr = device_->CreateCommittedResource(
      &heapProperties, D3D12_HEAP_FLAG_NONE, desc, initialState, nullptr, IID_PPV_ARGS(&out));
  if (FAILED(hr)) RendererCreationFailed(name, hr);
  // A placed texture dropped without ReleaseTexture may have left its record under this address.
  placed_.erase(out.Get());
  CountResourceCreated(name);
}

void TextureHeap::Release(Microsoft::WRL::ComPtr<ID3D12Resource>& texture,
                          const TextureRetirement& retirement) {
  if (!texture) return;
  auto it = placed_.find(texture.Get());
  if (it != placed_.end()) {
    // The block is queued, not freed, because frames in flight may still read the texture's
    // memory.
    blocks_.QueueFree(retirement.frame, it->second);
    placed_.erase(it);
  }
  // Building the list's ComPtr from the raw pointer adds a reference, so the Reset below does not
  // destroy the texture.
  if (retirement.deferredReleases != nullptr)
    retirement.deferredReleases->emplace_back(texture.Get());
  else
    DeferRelease(texture);
  texture.Reset();
}

uint64_t TextureHeap::MemorySize(ID3D12Resource* texture) {
  auto it = placed_.find(texture);
  // The block size includes the rounding to 64 KiB, so the accounting sees what the texture really
  // occupies.
  if (it != placed_.end()) return it->second.size;
  const D3D12_RESOURCE_DESC desc = ResourceDesc(texture);
  return AllocationInfo(device_, desc).SizeInBytes;
}

bool TextureHeap::PlacedBlock(ID3D12Resource* texture, TextureBlock* block) const {
  auto it = placed_.find(texture);
  if (it == placed_.end()) return false;
  *block = it->second;
  return true;
}

void CreateTextureResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out,
                           const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                           const char* name) {
  ProcessHeapOnDevice().Create(out, desc, initialState, name, CurrentRetirement());
}

void ReleaseTexture(Microsoft::WRL::ComPtr<ID3D12Resource>& texture) {
  if (!texture) return;
  ProcessHeap().Release(texture, CurrentRetirement());
}

void ReturnFreedTextureBlocks() {
  // TextureLock is a std::mutex, which a thread must not lock twice.
  std::lock_guard<std::mutex> hold(TextureLock);
  ProcessHeap().ReturnFreed(FrameCounter());
}

uint32_t TextureHeapCount() { return ProcessHeap().Blocks().HeapCount(); }

uint64_t TextureMemorySize(ID3D12Resource* texture) {
  return ProcessHeapOnDevice().MemorySize(texture);
}

uint64_t TextureBudgetFrom(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultTextureBudget;
  // The largest count that survives the final shift by 20 bits: 2^44 - 1.
  constexpr uint64_t kLargestMegabytes = UINT64_MAX >> 20;
  uint64_t megabytes = 0;
  bool digits = true;
  bool tooLarge = false;
  for (const char* at = text; *at != '\0' && digits; ++at) {
    if (*at < '0' || *at > '9') {
      // A sign, a space or a unit suffix ends up here too, so "512MB" gives the default.
      digits = false;
      break;
    }
    const uint64_t digit = static_cast<uint64_t>(*at - '0');
    // Tests before multiplying, so megabytes never passes the limit or wraps. The scan goes on
    // after an overflow, so a later non-digit still gives the default.
    if (megabytes > (kLargestMegabytes - digit) / 10)
      tooLarge = true;
    else
      megabytes = megabytes * 10 + digit;
  }
  if (!digits) {
    LogPrintf("renderer: MOVRA_TEXTURE_BUDGET_MB \"%s\" is no decimal number of megabytes: "
              "the budget stays 1024 MB",
              text);
    return kDefaultTextureBudget;
  }
  if (tooLarge) {
    LogPrintf("renderer: MOVRA_TEXTURE_BUDGET_MB %s is too large: the budget is %llu MB", text,
              static_cast<unsigned long long>(kLargestMegabytes));
    megabytes = kLargestMegabytes;
  }
  // "512" gives 536870912 bytes. "0" is accepted and gives a budget of zero, under which every
  // idle texture is a candidate to evict.
  return megabytes << 20;
}

uint64_t TextureBudgetMb() { return TextureBudgetFrom(std::getenv("MOVRA_TEXTURE_BUDGET_MB")); }

}  // namespace quab2gpu

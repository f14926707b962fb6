// The three frame slots: the per-frame resource sets of the frames in flight. A frame records
// into the current slot; the frame end moves to the next one (index + 1 mod 3).
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

constexpr uint32_t kFrameSlotCount = 3;
constexpr uint32_t kSlotViewDescriptors = 8192;  // a slot's area of the view heap

// One upload the frame made into its ring, cached by the uploads' own key.
struct UploadCacheEntry {
  uint64_t offset = 0;
  uint64_t size = 0;
};
static_assert(sizeof(UploadCacheEntry) == 16);

struct PooledList {
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;
};

struct FrameSlot {
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12Resource> uploadRing;  // upload heap, GENERIC_READ
  uint8_t* ringBase = nullptr;                        // mapped once for the ring's life
  uint64_t ringSize = 0;
  std::atomic<uint64_t> ringUsed{0};  // bump offset of the next allocation
  std::unordered_map<uint64_t, UploadCacheEntry> uploadCache;
  uint32_t viewBase = 0;
  std::atomic<uint32_t> viewCount{0};  // views taken from the slot's area this frame
  uint64_t fenceValue = 0;  // frame-fence value of the slot's last frame; 0 before the first
  std::vector<Microsoft::WRL::ComPtr<IUnknown>> deferredReleases;
  bool timestampsPending = false;
  std::vector<PooledList> pooledLists;
  uint64_t pooledUsed = 0;
};

FrameSlot& FrameSlotAt(uint32_t index);
// The slot the current frame records into; it changes only at the frame end.
uint32_t CurrentSlotIndex();
void AdvanceFrameSlot();
inline FrameSlot& CurrentFrameSlot() { return FrameSlotAt(CurrentSlotIndex()); }

// Any drawing thread. Takes `count` consecutive views of the current slot's area: true with
// the heap index of the first in `first`, or false, taking nothing, when fewer than `count` are
// left. `used` (may be null) gets the count taken before this call either way.
bool TakeSlotViews(uint32_t count, uint32_t& first, uint32_t* used = nullptr);

// Any thread. Moves the reference into the current slot's deferred releases, under a lock of
// their own, so drawing threads that retire resources at the same time (surfaces, resolved
// images) do not race on the list; it is released after the slot's fence.
void DeferRelease(Microsoft::WRL::ComPtr<IUnknown> object);
// Frame begin, with the slot's fence passed: releases the slot's deferred references in the
// order they were retired, under the same lock; the list keeps its capacity.
void ReleaseDeferredReleases(FrameSlot& slot);

}  // namespace quab2gpu

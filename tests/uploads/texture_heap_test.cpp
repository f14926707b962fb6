/*
 * Checks where textures are put in GPU memory and when that memory is used again. The allocator
 * runs first on plain numbers, then inside a TextureHeap over a device that records what it is
 * asked to create, then on the real device with texels copied in and read back. Child processes
 * cover creations that end the process and the process-wide heap, which also needs TextureLock. A
 * released block is queued under its release frame and can be handed out only after blocks are
 * returned at that frame plus six, so most tests read offsets to tell reuse from fresh space. The
 * last tests cover the memory budget and the eviction of idle textures.
 */
#include "uploads/texture_heap.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"
#include "presenter/device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_housekeeping.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "support/child_process.h"
#include "support/counting_resource.h"
#include "support/d3d12_readback.h"
#include "support/forwarding_device.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"
#include "support/text_lines.h"
#include "uploads/texture_lock.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::ForwardingDevice;
using quab2gpu::kTextureHeapSize;
using quab2gpu::TextureBlock;
using quab2gpu::TextureBlockAllocator;
using quab2gpu::TextureHeap;
using quab2gpu::TextureRetirement;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// ---- The allocator over plain values. ----

struct BlockCase {
  const char* name;
  std::vector<uint64_t> freeSizes;  // pushed in this order, laid end to end in heap 0 from 0
  uint64_t need;
  uint64_t offset;  // of the block handed out; UINT64_MAX: a bump
  // Maps a block size to the number of free blocks of exactly that size expected afterwards. Sizes
  // left out are not checked.
  std::map<uint64_t, size_t> freeAfter;
};

// Allocating 8 MiB first puts the bump position past the free blocks, so an offset below 8 MiB
// proves that the block came from the free ones. In "smallest larger block" the free blocks start
// at 0, 1 MiB and 1.25 MiB; a need of 128 KiB takes the 256 KiB one at 1 MiB and leaves 128 KiB of
// it free.
TEST(TextureBlockAllocator, BestFitTakesTheSmallestFittingBlockAndLeavesItsRestFree) {
  const BlockCase cases[] = {
      {"exact size first", {256 * kKiB, 192 * kKiB}, 192 * kKiB, 256 * kKiB, {{256 * kKiB, 1}}},
      {"192 KiB from a 256 KiB block",
       {256 * kKiB},
       192 * kKiB,
       0,
       {{64 * kKiB, 1}, {256 * kKiB, 0}}},
      {"smallest larger block",
       {1 * kMiB, 256 * kKiB, 512 * kKiB},
       128 * kKiB,
       1 * kMiB,
       {{128 * kKiB, 1}, {256 * kKiB, 0}, {512 * kKiB, 1}, {1 * kMiB, 1}}},
      {"smaller blocks are passed over",
       {64 * kKiB, 128 * kKiB},
       192 * kKiB,
       UINT64_MAX,
       {{64 * kKiB, 1}, {128 * kKiB, 1}}},
      {"adjacent blocks are not merged",
       {64 * kKiB, 64 * kKiB},
       128 * kKiB,
       UINT64_MAX,
       {{64 * kKiB, 2}}},
      {"last freed of a size first",
       {64 * kKiB, 64 * kKiB},
       64 * kKiB,
       64 * kKiB,
       {{64 * kKiB, 1}}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextureBlockAllocator blocks;
    // A heap whose first 8 MiB the free blocks were cut from.
    ASSERT_TRUE(blocks.Allocate(8 * kMiB).newHeap);
    uint64_t at = 0;
    for (uint64_t size : c.freeSizes) {
      // PushFree makes a block available at once, without the frame wait of QueueFree. The order
      // of the pushes matters for blocks of equal size: the last one pushed is handed out first.
      blocks.PushFree({0, at, size});
      at += size;
    }
    const TextureBlockAllocator::Take take = blocks.Allocate(c.need);
    // Even a bump needs no new heap here, because 120 MiB are left after the first 8 MiB.
    EXPECT_FALSE(take.newHeap);
    EXPECT_EQ(take.block.heap, 0u);
    EXPECT_EQ(take.block.size, c.need);
    // A bumped block starts where the first 8 MiB end, since nothing else was bumped in between.
    EXPECT_EQ(take.block.offset, c.offset == UINT64_MAX ? 8 * kMiB : c.offset);
    for (const auto& [size, count] : c.freeAfter)
      EXPECT_EQ(blocks.FreeBlocksOfSize(size), count) << size;
  }
}

TEST(TextureBlockAllocator, TheRestOfASplitBlockIsFreeBehindThePieceTaken) {
  TextureBlockAllocator blocks;
  blocks.Allocate(1 * kMiB);
  blocks.PushFree({0, 0, 256 * kKiB});
  const TextureBlock taken = blocks.Allocate(192 * kKiB).block;
  EXPECT_EQ(taken.offset, 0u);
  // The bump position is at 1 MiB, so an offset of 192 KiB can only be the rest of the split 256
  // KiB block.
  const TextureBlock rest = blocks.Allocate(64 * kKiB).block;
  EXPECT_EQ(rest.heap, 0u);
  EXPECT_EQ(rest.offset, 192 * kKiB);
  EXPECT_EQ(rest.size, 64 * kKiB);
}

TEST(TextureBlockAllocator, BumpsThroughAHeapAndMakesANewOneWhenTheRestIsTooSmall) {
  TextureBlockAllocator blocks;
  EXPECT_EQ(blocks.HeapCount(), 0u);
  const TextureBlockAllocator::Take first = blocks.Allocate(1 * kMiB);
  EXPECT_TRUE(first.newHeap);
  EXPECT_EQ(first.block.heap, 0u);
  EXPECT_EQ(first.block.offset, 0u);
  // The second megabyte starts where the first ended, at 0x100000, which is 1 MiB.
  const TextureBlockAllocator::Take second = blocks.Allocate(1 * kMiB);
  EXPECT_FALSE(second.newHeap);
  EXPECT_EQ(second.block.offset, 0x100000u);
  // The two blocks before took 2 MiB, and this one takes 125 MiB, which puts the bump position at
  // 127 MiB of 128.
  blocks.Allocate(kTextureHeapSize - 3 * kMiB);  // 1 MiB left in heap 0
  const TextureBlockAllocator::Take tooBig = blocks.Allocate(2 * kMiB);
  EXPECT_TRUE(tooBig.newHeap);
  EXPECT_EQ(tooBig.block.heap, 1u);
  EXPECT_EQ(tooBig.block.offset, 0u);
  // Heap 0's last megabyte is not handed out again.
  const TextureBlockAllocator::Take small = blocks.Allocate(1 * kMiB);
  // The request would fit in heap 0's last megabyte, yet it lands behind the 2 MiB block in heap
  // 1. Bumping goes on in the newest heap, and the rest of the one before does not become a free
  // block.
  EXPECT_FALSE(small.newHeap);
  EXPECT_EQ(small.block.heap, 1u);
  EXPECT_EQ(small.block.offset, 2 * kMiB);
  EXPECT_EQ(blocks.HeapCount(), 2u);
}

TEST(TextureBlockAllocator, AWholeHeapFitsOnlyAHeapWithNothingBumped) {
  TextureBlockAllocator fresh;
  const TextureBlockAllocator::Take whole = fresh.Allocate(kTextureHeapSize);
  EXPECT_TRUE(whole.newHeap);
  EXPECT_EQ(whole.block.offset, 0u);
  // The bump position may equal the heap size: the heap is then full, and the end itself is a
  // valid position.
  EXPECT_EQ(fresh.BumpOffset(), kTextureHeapSize);

  TextureBlockAllocator used;
  // A single 64 KiB block is enough to keep a whole-heap request out of heap 0.
  used.Allocate(64 * kKiB);
  const TextureBlockAllocator::Take next = used.Allocate(kTextureHeapSize);
  EXPECT_TRUE(next.newHeap);
  EXPECT_EQ(next.block.heap, 1u);
  EXPECT_EQ(next.block.offset, 0u);
}

TEST(TextureBlockAllocator, AFreedBlockWaitsSixFrameBeginsInReleaseOrder) {
  TextureBlockAllocator blocks;
  const TextureBlock first = blocks.Allocate(256 * kKiB).block;
  const TextureBlock second = blocks.Allocate(256 * kKiB).block;
  // The number is the frame of the release. The block queued at 10 is due at 16 and the one queued
  // at 12 is due at 18.
  blocks.QueueFree(10, first);
  blocks.QueueFree(12, second);
  for (uint64_t frame = 11; frame <= 15; ++frame) {
    // ReturnQueued gives the number of blocks it moved to the free ones. Through frame 15 that is
    // none, because the first block is due at 10 + 6.
    EXPECT_EQ(blocks.ReturnQueued(frame), 0u) << frame;
    EXPECT_EQ(blocks.FreeBlocksOfSize(256 * kKiB), 0u) << frame;
  }
  EXPECT_EQ(blocks.ReturnQueued(16), 1u);
  EXPECT_EQ(blocks.QueuedBlocks(), 1u);
  // Both the free block and the bump position could serve this request. Getting the first block's
  // offset shows that free blocks are tried before bumping.
  const TextureBlockAllocator::Take reused = blocks.Allocate(256 * kKiB);
  EXPECT_FALSE(reused.newHeap);
  EXPECT_EQ(reused.block.offset, first.offset);
  // Frame 17 is only five after the second block's release, so it stays queued although the first
  // one has already gone.
  EXPECT_EQ(blocks.ReturnQueued(17), 0u);
  EXPECT_EQ(blocks.ReturnQueued(18), 1u);
  EXPECT_EQ(blocks.Allocate(256 * kKiB).block.offset, second.offset);
  EXPECT_EQ(blocks.QueuedBlocks(), 0u);
}

// ---- A stand-in device: allocation sizes, heaps and placements of its own. ----

// A device child whose references are counted; it deletes itself at the last release.
template <class Interface>
class OwnedChild : public movratest::StandInChild<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // All these interfaces lie on one inheritance chain, so the same pointer answers for each of
    // them. Any other interface is refused with a null result, as COM requires.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D12Object) ||
        riid == __uuidof(ID3D12DeviceChild) || riid == __uuidof(ID3D12Pageable) ||
        riid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member is gone once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  ULONG References() const { return references_; }

 protected:
  // Protected, so outside code cannot delete the object or put it on the stack and has to go
  // through Release. Virtual, so that the delete in Release runs the derived class's destructor.
  virtual ~OwnedChild() = default;

 private:
  // Starts at 1 for the creator's own reference, which StandInDevice::Hand drops after the caller
  // has got one.
  std::atomic<ULONG> references_{1};
};

class StandInHeap final : public OwnedChild<ID3D12Heap> {
 public:
  explicit StandInHeap(const D3D12_HEAP_DESC& desc) : desc_(desc) {}
  D3D12_HEAP_DESC* STDMETHODCALLTYPE GetDesc(D3D12_HEAP_DESC* result) override {
    *result = desc_;
    return result;
  }

 private:
  D3D12_HEAP_DESC desc_;
};

class StandInResource final
    : public movratest::StandInResource<OwnedChild<ID3D12Resource>> {
 public:
  explicit StandInResource(const D3D12_RESOURCE_DESC& desc) : desc_(desc) {}
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* result) override {
    *result = desc_;
    return result;
  }

 private:
  D3D12_RESOURCE_DESC desc_;
};

// Over Wine's device, it answers the texture heap's four calls itself. A "texture" here is a
// buffer-like description whose Width is its allocation size in bytes and whose Alignment (0 for
// 64 KiB) is its alignment; a Width of 0 gets the answer a device gives a description it refuses.
class StandInDevice : public ForwardingDevice {
 public:
  using ForwardingDevice::ForwardingDevice;

  // The arguments of one CreatePlacedResource call. The heap pointer is held without a reference
  // and is used only to compare heaps.
  struct Placement {
    ID3D12Heap* heap;
    uint64_t offset;
    D3D12_RESOURCE_STATES state;
    bool clearValue;
  };
  struct Committed {
    D3D12_HEAP_PROPERTIES heap;
    D3D12_HEAP_FLAGS flags;
    D3D12_RESOURCE_STATES state;
    bool clearValue;
  };

  // A test sets one of these three to a failure code to make the matching creation fail. The call
  // is still recorded, so the lists below count attempts, not successes.
  HRESULT heapResult = S_OK;
  HRESULT placedResult = S_OK;
  HRESULT committedResult = S_OK;
  std::vector<D3D12_HEAP_DESC> heaps;
  std::vector<Placement> placements;
  std::vector<Committed> committed;
  // Counts the size questions put to the device, which shows whether a size came from the heap's
  // own records or from a new query.
  uint32_t allocationQueries = 0;

#if defined(_MSC_VER) || !defined(_WIN32)
  // The method's ABI has two forms, one that returns the structure and one that writes it through
  // a pointer. Both go to Answer, so the tests see the same results with either.
  D3D12_RESOURCE_ALLOCATION_INFO STDMETHODCALLTYPE
  GetResourceAllocationInfo(UINT mask, UINT count, const D3D12_RESOURCE_DESC* descs) override {
    return Answer(mask, count, descs);
  }
#else
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(
      D3D12_RESOURCE_ALLOCATION_INFO* result, UINT mask, UINT count,
      const D3D12_RESOURCE_DESC* descs) override {
    *result = Answer(mask, count, descs);
    return result;
  }
#endif
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid,
                                       void** out) override {
    // Recorded before the failure check, so a refused heap shows up here too.
    heaps.push_back(*desc);
    if (FAILED(heapResult)) return Fail(out, heapResult);
    return Hand(new StandInHeap(*desc), riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap* heap, UINT64 offset,
                                                 const D3D12_RESOURCE_DESC* desc,
                                                 D3D12_RESOURCE_STATES state,
                                                 const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                 void** out) override {
    // Recorded before the failure check: a test can see that placement was tried before the
    // texture became a committed one.
    placements.push_back({heap, offset, state, clear != nullptr});
    if (FAILED(placedResult)) return Fail(out, placedResult);
    return Hand(new StandInResource(*desc), riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap,
                                                    D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                    void** out) override {
    committed.push_back({*heap, flags, state, clear != nullptr});
    if (FAILED(committedResult)) return Fail(out, committedResult);
    return Hand(new StandInResource(*desc), riid, out);
  }

 private:
  // Gives the Width back unrounded. When 100 KiB ends up in a 128 KiB block, the rounding is
  // therefore the heap's work and not the device's. The two checks hold the heap to asking about
  // one description at a time with node mask 0.
  D3D12_RESOURCE_ALLOCATION_INFO Answer(UINT mask, UINT count, const D3D12_RESOURCE_DESC* descs) {
    ++allocationQueries;
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(count, 1u);
    // D3D12 reports a size of UINT64_MAX for a description it refuses. That is larger than any
    // heap, so the texture cannot be placed.
    if (descs[0].Width == 0) return {UINT64_MAX, 0x10000};
    return {descs[0].Width, descs[0].Alignment != 0 ? descs[0].Alignment : 0x10000};
  }
  // Clears the out pointer as D3D12 does on failure, so the caller does not go on with a stale
  // one.
  static HRESULT Fail(void** out, HRESULT hr) {
    if (out != nullptr) *out = nullptr;
    return hr;
  }
  template <class Object>
  static HRESULT Hand(Object* object, REFIID riid, void** out) {
    // QueryInterface adds the caller's reference and the Release after it drops the one from
    // construction, which leaves the caller as sole owner. If the interface is not supported, that
    // Release takes the count to 0 and frees the object.
    const HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }
};

// Describes a texture whose Width carries a byte count, which has this meaning only for
// StandInDevice. RoundTrip also starts from it for real buffers, where Width is a byte count
// anyway.
D3D12_RESOURCE_DESC Sized(uint64_t bytes, uint64_t alignment = 0) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Alignment = alignment;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  return desc;
}

constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;

// A texture heap over the stand-in, with the frame and release list its releases go to.
class StandInHeapTest : public ::testing::Test {
 protected:
  // Taking the counts and dropping them clears what earlier tests left, so the exact maps compared
  // later hold only this test's creations.
  void SetUp() override { quab2gpu::TakeResourceCountsByKind(); }

  ComPtr<ID3D12Resource> Make(uint64_t bytes, uint64_t alignment = 0) {
    ComPtr<ID3D12Resource> texture;
    const D3D12_RESOURCE_DESC desc = Sized(bytes, alignment);
    // Creation needs a retirement as well, because a texture that the reference still holds is
    // released through it.
    heap_.Create(texture, &desc, kCopyDest, "texture", Retirement());
    return texture;
  }
  TextureRetirement Retirement() { return {frame_, &deferred_}; }
  // The offset in heap 0 of a texture placed there, UINT64_MAX for a committed one.
  uint64_t Offset(ID3D12Resource* texture) const {
    TextureBlock block;
    // Only the offset is returned, so a block in another heap would look the same. Tests that use
    // this stay within the first heap or expect a committed texture.
    return heap_.PlacedBlock(texture, &block) ? block.offset : UINT64_MAX;
  }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // deferred textures go before the heap, and the heap before the device it points to.
  StandInDevice device_{quab2gpu::GetDevice()};
  TextureHeap heap_{&device_};
  uint64_t frame_ = 100;
  std::vector<ComPtr<IUnknown>> deferred_;
};

TEST_F(StandInHeapTest, PlacesTexturesInHeapsOfOneHundredTwentyEightMiBForTextures) {
  ComPtr<ID3D12Resource> first = Make(100 * kKiB);  // rounds up to 128 KiB
  ComPtr<ID3D12Resource> second = Make(1 * kMiB);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(device_.heaps.size(), 1u);
  const D3D12_HEAP_DESC& made = device_.heaps[0];
  EXPECT_EQ(made.SizeInBytes, 0x8000000u);
  EXPECT_EQ(made.Properties.Type, D3D12_HEAP_TYPE_DEFAULT);
  EXPECT_EQ(made.Alignment, 0x10000u);
  // 0x44 is D3D12's flag value for heaps that allow only textures that are neither render targets
  // nor depth buffers.
  EXPECT_EQ(static_cast<uint32_t>(made.Flags), 0x44u);
  ASSERT_EQ(device_.placements.size(), 2u);
  EXPECT_EQ(device_.placements[0].heap, heap_.Heap(0));
  EXPECT_EQ(device_.placements[0].offset, 0u);
  // The second texture starts at 128 KiB, not at 100 KiB, because the first one's size was rounded
  // up to two 64 KiB units.
  EXPECT_EQ(device_.placements[1].offset, 128 * kKiB);
  EXPECT_EQ(device_.placements[1].state, kCopyDest);
  EXPECT_FALSE(device_.placements[1].clearValue);
  EXPECT_TRUE(device_.committed.empty());
  // For a placed texture this is the size of its block, not the 100 KiB that the device answered.
  EXPECT_EQ(heap_.MemorySize(first.Get()), 128 * kKiB);
  EXPECT_EQ(quab2gpu::TakeResourceCountsByKind(),
            (std::map<std::string, uint32_t>{{"texture", 2}, {"texture heap", 1}}));
}

struct PlacementCase {
  const char* name;
  uint64_t bytes;
  uint64_t alignment;
  bool placed;
};

// Both limits are inclusive on the placed side: a texture that fills a heap exactly is placed,
// while one more byte commits it. The refused description has a Width of 0, for which the device
// answers UINT64_MAX.
TEST_F(StandInHeapTest, TexturesTooLargeOrTooStrictlyAlignedAreCommitted) {
  const PlacementCase cases[] = {
      {"a whole heap", kTextureHeapSize, 0, true},
      {"one byte over a heap", kTextureHeapSize + 1, 0, false},
      {"64 KiB alignment", 64 * kKiB, 0x10000, true},
      {"4 MiB alignment", 64 * kKiB, 0x400000, false},
      {"a description the device refuses", 0, 0, false},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one heap, so the records are cleared to count each case alone. Only counts
    // are compared for the placed cases: the whole-heap texture fills the first heap, and the
    // later 64 KiB one goes to another.
    device_.placements.clear();
    device_.committed.clear();
    ComPtr<ID3D12Resource> texture = Make(c.bytes, c.alignment);
    ASSERT_TRUE(texture);
    EXPECT_EQ(device_.placements.size(), c.placed ? 1u : 0u);
    ASSERT_EQ(device_.committed.size(), c.placed ? 0u : 1u);
    if (!c.placed) {
      EXPECT_EQ(device_.committed[0].heap.Type, D3D12_HEAP_TYPE_DEFAULT);
      EXPECT_EQ(device_.committed[0].flags, D3D12_HEAP_FLAG_NONE);
      EXPECT_EQ(device_.committed[0].state, kCopyDest);
      EXPECT_FALSE(device_.committed[0].clearValue);
      EXPECT_EQ(Offset(texture.Get()), UINT64_MAX);
    }
  }
}

TEST_F(StandInHeapTest, TheCommittedSwitchCommitsEveryTextureUntilItIsTurnedOff) {
  {
    // The switch is on only for this scope. The textures made in it go to the device one by one,
    // and no heap is created for them.
    movratest::LiveSwitchOn committed("MOVRA_COMMITTED_TEXTURES");
    ComPtr<ID3D12Resource> a = Make(64 * kKiB);
    ComPtr<ID3D12Resource> b = Make(1 * kMiB);
    EXPECT_EQ(device_.committed.size(), 2u);
    EXPECT_TRUE(device_.heaps.empty());
    EXPECT_EQ(quab2gpu::TakeResourceCountsByKind(),
              (std::map<std::string, uint32_t>{{"texture", 2}}));
    heap_.Release(a, Retirement());
    EXPECT_EQ(heap_.Blocks().QueuedBlocks(), 0u);  // nothing of a committed one to reuse
  }
  ComPtr<ID3D12Resource> c = Make(64 * kKiB);
  // Still two, so the third texture was not committed. It is the first one placed and gets offset
  // 0 of a heap made only now.
  EXPECT_EQ(device_.committed.size(), 2u);
  EXPECT_EQ(device_.placements.size(), 1u);
  EXPECT_EQ(Offset(c.Get()), 0u);
}

TEST_F(StandInHeapTest, AFailedPlacementFallsBackToCommittedAndLeavesItsBlockFree) {
  device_.placedResult = E_OUTOFMEMORY;
  ComPtr<ID3D12Resource> texture = Make(192 * kKiB);
  ASSERT_TRUE(texture);
  EXPECT_EQ(device_.placements.size(), 1u);
  EXPECT_EQ(device_.committed.size(), 1u);
  EXPECT_EQ(Offset(texture.Get()), UINT64_MAX);
  // The block goes straight to the free ones without the six-frame wait, since no texture was ever
  // made in it for the GPU to use.
  EXPECT_EQ(heap_.Blocks().FreeBlocksOfSize(192 * kKiB), 1u);
  device_.placedResult = S_OK;
  ComPtr<ID3D12Resource> next = Make(192 * kKiB);
  EXPECT_EQ(Offset(next.Get()), 0u);
  // Still 192 KiB, so the second texture took the freed block and no new space was bumped.
  EXPECT_EQ(heap_.Blocks().BumpOffset(), 192 * kKiB);
}

TEST_F(StandInHeapTest, AReleasedTextureIsDeferredAndItsBlockComesBackSixFramesLater) {
  ComPtr<ID3D12Resource> texture = Make(256 * kKiB);
  ID3D12Resource* raw = texture.Get();
  heap_.Release(texture, Retirement());
  EXPECT_FALSE(texture);
  ASSERT_EQ(deferred_.size(), 1u);
  EXPECT_EQ(deferred_[0].Get(), static_cast<IUnknown*>(raw));
  // The raw pointer is still valid here only because the release list holds the last reference.
  EXPECT_EQ(static_cast<StandInResource*>(raw)->References(), 1u);  // the release list's
  EXPECT_EQ(heap_.MemorySize(raw), 256 * kKiB);  // no longer placed: the device's answer
  // One query was made when the texture was created and one by the MemorySize call just above.
  EXPECT_EQ(device_.allocationQueries, 2u);

  // Five frame begins later it is still in use by the GPU's frames.
  for (uint64_t frame = frame_ + 1; frame <= frame_ + 5; ++frame) {
    heap_.ReturnFreed(frame);
    EXPECT_EQ(heap_.Blocks().FreeBlocksOfSize(256 * kKiB), 0u) << frame;
  }
  // The released block is still queued, so this texture is bumped to the space behind it.
  ComPtr<ID3D12Resource> meanwhile = Make(256 * kKiB);
  EXPECT_EQ(Offset(meanwhile.Get()), 256 * kKiB);
  // The release was at frame 100, so frame 106 is the first that gives the block back.
  heap_.ReturnFreed(frame_ + 6);
  ComPtr<ID3D12Resource> reused = Make(256 * kKiB);
  EXPECT_EQ(Offset(reused.Get()), 0u);
  EXPECT_EQ(device_.heaps.size(), 1u);

  // Releasing an empty reference is allowed and adds nothing to the release list.
  ComPtr<ID3D12Resource> none;
  heap_.Release(none, Retirement());
  EXPECT_EQ(deferred_.size(), 1u);
}

// A texture made into a reference that still holds one: the old one leaves as a release does, so
// frames in flight keep it and its block is reused once they are done.
TEST_F(StandInHeapTest, ReplacingAPlacedTextureReleasesItAndItsBlock) {
  ComPtr<ID3D12Resource> texture = Make(512 * kKiB);
  ID3D12Resource* old = texture.Get();
  const D3D12_RESOURCE_DESC desc = Sized(1 * kMiB);
  heap_.Create(texture, &desc, kCopyDest, "texture", Retirement());
  ASSERT_TRUE(texture);
  EXPECT_NE(texture.Get(), old);
  ASSERT_EQ(deferred_.size(), 1u);
  EXPECT_EQ(deferred_[0].Get(), static_cast<IUnknown*>(old));
  // The new texture cannot take the old one's place. The old block, from 0 to 512 KiB, is only
  // queued, so the new one starts right behind it.
  EXPECT_EQ(Offset(texture.Get()), 512 * kKiB);
  EXPECT_EQ(heap_.Blocks().QueuedBlocks(), 1u);
  heap_.ReturnFreed(frame_ + 6);
  EXPECT_EQ(Offset(Make(512 * kKiB).Get()), 0u);
}

TEST_F(StandInHeapTest, ACommittedTexturesSizeIsTheDevicesAllocationSize) {
  device_.placedResult = E_FAIL;
  ComPtr<ID3D12Resource> texture = Make(100 * kKiB);
  // The size stays at 100 KiB, while a placed texture of this size would report its 128 KiB block.
  EXPECT_EQ(heap_.MemorySize(texture.Get()), 100 * kKiB);
}

// ---- Wine's device: placed textures that hold their data side by side in one heap. ----

D3D12_RESOURCE_DESC Rgba8(uint32_t width, uint32_t height) {
  return quab2gpu::Texture2DDesc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM);
}

// Owns a command list, an allocator and a fence for each test. The list is created open for
// recording and RoundTrip closes it without a reset, so a test can call RoundTrip once.
class WineHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(device_, nullptr);
    ASSERT_HRESULT_SUCCEEDED(
        device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                        allocator_.Get(), nullptr,
                                                        IID_PPV_ARGS(&list_)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)));
  }

  ComPtr<ID3D12Resource> Make(uint32_t width, uint32_t height) {
    ComPtr<ID3D12Resource> texture;
    const D3D12_RESOURCE_DESC desc = Rgba8(width, height);
    heap_.Create(texture, &desc, kCopyDest, "texture", {frame_, &deferred_});
    return texture;
  }
  uint64_t Offset(ID3D12Resource* texture) const {
    TextureBlock block;
    return heap_.PlacedBlock(texture, &block) ? block.offset : UINT64_MAX;
  }

  // Fills each texture (square, in COPY_DEST) with its own byte value through an upload buffer,
  // then copies all of them back; returns each one's texels.
  std::vector<std::vector<uint8_t>> RoundTrip(const std::vector<ID3D12Resource*>& textures,
                                              const std::vector<uint8_t>& values) {
    // Holds two buffers for each texture: the upload buffer at 2 * i and the readback buffer at 2
    // * i + 1. It keeps them alive until the GPU has finished, because a command list takes no
    // references of its own.
    std::vector<ComPtr<ID3D12Resource>> buffers;
    std::vector<uint32_t> widths;
    for (size_t i = 0; i < textures.size(); ++i) {
      const uint32_t width = static_cast<uint32_t>(ResourceDesc(textures[i]).Width);
      // D3D12 wants the rows of a texture in a buffer to start at multiples of 256 bytes. A row of
      // 64 texels takes 64 * 4 = 256 bytes and just meets that.
      const uint32_t pitch = movratest::ReadbackRowPitch(width);
      const uint64_t bytes = uint64_t{pitch} * width;
      ComPtr<ID3D12Resource> upload;
      D3D12_HEAP_PROPERTIES heap{};
      heap.Type = D3D12_HEAP_TYPE_UPLOAD;
      D3D12_RESOURCE_DESC desc = Sized(bytes);
      // The next three lines turn the texture description into a buffer's: D3D12 accepts a buffer
      // only with an unknown format and a row-major layout.
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Format = DXGI_FORMAT_UNKNOWN;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      EXPECT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
          IID_PPV_ARGS(&upload)));
      void* mapped = nullptr;
      EXPECT_HRESULT_SUCCEEDED(upload->Map(0, nullptr, &mapped));
      if (mapped != nullptr) std::memset(mapped, values[i], bytes);
      upload->Unmap(0, nullptr);
      ComPtr<ID3D12Resource> readback;
      EXPECT_HRESULT_SUCCEEDED(movratest::CreateReadbackBuffer(device_, bytes, &readback));
      D3D12_TEXTURE_COPY_LOCATION texture{textures[i], D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX,
                                          {}};
      texture.SubresourceIndex = 0;
      D3D12_TEXTURE_COPY_LOCATION source{upload.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT,
                                         {}};
      source.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, width, width, 1, pitch};
      list_->CopyTextureRegion(&texture, 0, 0, 0, &source, nullptr);
      buffers.push_back(upload);
      buffers.push_back(readback);
      widths.push_back(width);
    }
    // Reading back starts only after the copies into all the textures have been recorded. If two
    // textures shared memory, the later fill would overwrite the earlier one and its texels would
    // come back wrong.
    for (size_t i = 0; i < textures.size(); ++i) {
      D3D12_RESOURCE_BARRIER barrier{};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Transition.pResource = textures[i];
      barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      // A texture has to leave COPY_DEST before it can be the source of a copy. The barrier also
      // makes the copy wait for the fill.
      barrier.Transition.StateBefore = kCopyDest;
      barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
      list_->ResourceBarrier(1, &barrier);
      const uint32_t pitch = movratest::ReadbackRowPitch(widths[i]);
      D3D12_TEXTURE_COPY_LOCATION texture{textures[i], D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX,
                                          {}};
      texture.SubresourceIndex = 0;
      D3D12_TEXTURE_COPY_LOCATION target{buffers[2 * i + 1].Get(),
                                         D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
      target.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, widths[i], widths[i], 1,
                                          pitch};
      list_->CopyTextureRegion(&target, 0, 0, 0, &texture, nullptr);
    }
    EXPECT_HRESULT_SUCCEEDED(list_->Close());
    ID3D12CommandList* lists[] = {list_.Get()};
    ID3D12CommandQueue* queue = quab2gpu::GetCommandQueue();
    queue->ExecuteCommandLists(1, lists);
    // The fence starts at 0, so the value 1 is reached only when the copies submitted before the
    // signal are done.
    EXPECT_HRESULT_SUCCEEDED(queue->Signal(fence_.Get(), 1));
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_HRESULT_SUCCEEDED(fence_->SetEventOnCompletion(1, done));
    // The wait is limited to ten seconds, so a GPU that does not finish fails the test instead of
    // hanging it.
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    CloseHandle(done);

    std::vector<std::vector<uint8_t>> texels;
    for (size_t i = 0; i < textures.size(); ++i) {
      const uint32_t pitch = movratest::ReadbackRowPitch(widths[i]);
      std::vector<uint8_t> rows;
      uint8_t* mapped = nullptr;
      D3D12_RANGE range{0, size_t{pitch} * widths[i]};
      EXPECT_HRESULT_SUCCEEDED(
          buffers[2 * i + 1]->Map(0, &range, reinterpret_cast<void**>(&mapped)));
      if (mapped != nullptr) {
        // Copies only width * 4 bytes of each row and leaves out any padding up to the pitch, so
        // the result can be compared with a plain array of texels.
        for (uint32_t y = 0; y < widths[i]; ++y)
          rows.insert(rows.end(), mapped + size_t{y} * pitch,
                      mapped + size_t{y} * pitch + size_t{widths[i]} * 4);
        // The empty range tells D3D12 that the CPU wrote nothing to the buffer.
        D3D12_RANGE none{0, 0};
        buffers[2 * i + 1]->Unmap(0, &none);
      }
      texels.push_back(std::move(rows));
    }
    return texels;
  }

  ID3D12Device* device_ = quab2gpu::GetDevice();
  TextureHeap heap_{device_};
  uint64_t frame_ = 1;
  std::vector<ComPtr<IUnknown>> deferred_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
};

TEST_F(WineHeapTest, PlacedTexturesSitSideBySideInOneHeapAndKeepTheirTexels) {
  ComPtr<ID3D12Resource> small = Make(256, 256);   // 256 KiB
  ComPtr<ID3D12Resource> large = Make(512, 512);   // 1 MiB
  ComPtr<ID3D12Resource> third = Make(64, 64);     // 16 KiB: one 64 KiB block
  EXPECT_EQ(Offset(small.Get()), 0u);
  EXPECT_EQ(Offset(large.Get()), 256 * kKiB);
  // The blocks follow one another without gaps: 256 * 256 * 4 bytes is 256 KiB and 512 * 512 * 4
  // bytes is 1 MiB, so the third texture starts at 1.25 MiB.
  EXPECT_EQ(Offset(third.Get()), 256 * kKiB + 1 * kMiB);
  EXPECT_EQ(heap_.MemorySize(third.Get()), 64 * kKiB);
  const D3D12_HEAP_DESC made = HeapDesc(heap_.Heap(0));
  EXPECT_EQ(made.SizeInBytes, kTextureHeapSize);
  EXPECT_EQ(static_cast<uint32_t>(made.Flags), 0x44u);

  const std::vector<std::vector<uint8_t>> texels =
      RoundTrip({small.Get(), large.Get(), third.Get()}, {0x11, 0x5A, 0xC3});
  ASSERT_EQ(texels.size(), 3u);
  EXPECT_EQ(texels[0], std::vector<uint8_t>(256 * 256 * 4, 0x11));
  EXPECT_EQ(texels[1], std::vector<uint8_t>(512 * 512 * 4, 0x5A));
  EXPECT_EQ(texels[2], std::vector<uint8_t>(64 * 64 * 4, 0xC3));
}

TEST_F(WineHeapTest, AReleasedBlockIsPlacedAgainAfterSixFramesAndTheSwitchCommits) {
  ComPtr<ID3D12Resource> first = Make(256, 256);
  heap_.Release(first, {frame_, &deferred_});
  ComPtr<ID3D12Resource> early = Make(256, 256);
  // The first block was released in this same frame, so the new texture goes behind it.
  EXPECT_EQ(Offset(early.Get()), 256 * kKiB);
  heap_.ReturnFreed(frame_ + 6);
  ComPtr<ID3D12Resource> reused = Make(256, 256);
  EXPECT_EQ(Offset(reused.Get()), 0u);

  movratest::LiveSwitchOn committed("MOVRA_COMMITTED_TEXTURES");
  ComPtr<ID3D12Resource> own = Make(256, 256);
  ASSERT_TRUE(own);
  EXPECT_EQ(Offset(own.Get()), UINT64_MAX);
  EXPECT_EQ(heap_.MemorySize(own.Get()), 256 * kKiB);  // the device's allocation size
  // Three textures were placed, but only two blocks of 256 KiB were bumped: the third took the
  // returned one, and the committed texture used no heap space.
  EXPECT_EQ(heap_.Blocks().BumpOffset(), 512 * kKiB);
}

// ---- Fatal creations, in a child: heap (0) or committed texture (1). ----

MOVRA_CHILD(TextureHeapFailure) {
  StandInDevice device(quab2gpu::GetDevice());
  // The argument chooses which creation fails. The other one keeps succeeding, so the message can
  // come from only one place.
  if (std::atoi(argv[0]) == 0)
    device.heapResult = E_OUTOFMEMORY;
  else
    device.committedResult = E_OUTOFMEMORY;
  TextureHeap heap(&device);
  std::vector<ComPtr<IUnknown>> deferred;
  ComPtr<ID3D12Resource> texture;
  // 64 KiB can be placed and leads to CreateHeap. A size of 0 is refused by the device and leads
  // straight to the committed creation, without a heap.
  const D3D12_RESOURCE_DESC desc = Sized(std::atoi(argv[0]) == 0 ? 64 * kKiB : 0);
  heap.Create(texture, &desc, kCopyDest, "texture", {1, &deferred});
  // Reached only if Create returns. The parent expects exit code 1, so a failure that is not fatal
  // shows up as 0.
  return 0;
}

// 8007000E is E_OUTOFMEMORY in hexadecimal. The second line carries the name "texture" that the
// child passed to Create, while a heap failure has a text of its own.
TEST(TextureHeapFailure, HeapAndCommittedCreationFailuresAreFatalWithTheirNames) {
  const char* const lines[] = {
      "FATAL: renderer: CreateHeap(textures) failed (8007000E)",
      "FATAL: renderer: texture failed (8007000E)",
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const movratest::ChildResult child =
        movratest::RunChild("TextureHeapFailure", {std::to_string(i)});
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(child.err), "FATAL: "),
              std::vector<std::string>{lines[i]});
  }
}

// ---- The process's heap, through the frame begin's housekeeping. ----

// Prints the offset of each texture of the sequence: made, released, then made again after each
// frame begin.
MOVRA_CHILD(ProcessTextureHeap) {
  // Static, because the renderer state keeps the device's address after this function has
  // returned.
  static StandInDevice device(quab2gpu::GetDevice());
  quab2gpu::RendererState().device = &device;
  const D3D12_RESOURCE_DESC desc = Sized(256 * kKiB);
  // The lock is held around the calls that create and release textures. It is let go for the
  // housekeeping, which takes it itself: std::mutex is not recursive, so holding it there would
  // deadlock.
  std::unique_lock<std::mutex> texturesHeld(quab2gpu::TextureLock);
  ComPtr<ID3D12Resource> texture;
  quab2gpu::CreateTextureResource(texture, &desc, kCopyDest, "texture");
  quab2gpu::ReleaseTexture(texture);
  std::printf("deferred %zu\n", quab2gpu::CurrentFrameSlot().deferredReleases.size());
  for (int opening = 1; opening <= 6; ++opening) {
    quab2gpu::AdvanceFrameCounter();
    texturesHeld.unlock();
    quab2gpu::RunFrameHousekeeping(quab2gpu::CurrentSlotIndex());
    texturesHeld.lock();
    ComPtr<ID3D12Resource> probe;
    quab2gpu::CreateTextureResource(probe, &desc, kCopyDest, "texture");
    std::printf("opening %d: offset %llu\n", opening,
                static_cast<unsigned long long>(device.placements.back().offset));
    // The probe is queued under the frame just opened, so it is not due within these six openings,
    // and the next probe cannot take its block.
    quab2gpu::ReleaseTexture(probe);
  }
  return 0;
}

// Each probe up to the fifth opening gets fresh space one block further on: 262144 is 256 KiB,
// 524288 is 512 KiB and so on. At the sixth the block released before the first opening is due,
// and the offset drops back to 0.
TEST(ProcessTextureHeap, TheFrameBeginGivesAReleasedBlockBackAtItsSixthOpening) {
  const movratest::ChildResult child = movratest::RunChild("ProcessTextureHeap");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out),
            (std::vector<std::string>{"deferred 1", "opening 1: offset 262144",
                                      "opening 2: offset 524288", "opening 3: offset 786432",
                                      "opening 4: offset 1048576", "opening 5: offset 1310720",
                                      "opening 6: offset 0"}));
}

// Four drawing threads make and release textures of three sizes under TextureLock while the
// frame thread opens frames, whose housekeeping takes the lock to give blocks back. Prints the
// number of times a new texture overlapped a live one.
MOVRA_CHILD(ConcurrentTextureHeap) {
  static StandInDevice device(quab2gpu::GetDevice());
  quab2gpu::RendererState().device = &device;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  // The threads use this map and the overlap count only while holding TextureLock, so neither
  // needs a lock of its own.
  std::map<std::pair<ID3D12Heap*, uint64_t>, uint64_t> live;  // (heap, offset) -> size
  int overlaps = 0;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<ComPtr<ID3D12Resource>, std::pair<ID3D12Heap*, uint64_t>>> mine;
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard<std::mutex> hold(quab2gpu::TextureLock);
        // Goes through 64, 128 and 256 KiB, shifted by the thread number: in round 0, threads 0 to
        // 3 ask for 64, 128, 256 and 64 KiB. Mixed sizes make the allocator split returned blocks.
        const uint64_t size = (64 * kKiB) << ((round + t) % 3);
        const D3D12_RESOURCE_DESC desc = Sized(size);
        ComPtr<ID3D12Resource> texture;
        quab2gpu::CreateTextureResource(texture, &desc, kCopyDest, "texture");
        // The last placement is the one just made, because the lock keeps other threads from
        // adding one in between.
        const StandInDevice::Placement& at = device.placements.back();
        const std::pair<ID3D12Heap*, uint64_t> key{at.heap, at.offset};
        // The keys are ordered by heap and then by offset, and the live ranges should be disjoint,
        // so only the two neighbours need a look. With 128 KiB placed at offset 128 KiB, a
        // neighbour starting at 256 KiB only touches it, and one starting at 192 KiB overlaps.
        auto next = live.lower_bound(key);
        if (next != live.end() && next->first.first == at.heap &&
            next->first.second < at.offset + size)
          ++overlaps;
        if (next != live.begin()) {
          auto before = std::prev(next);
          if (before->first.first == at.heap && before->first.second + before->second > at.offset)
            ++overlaps;
        }
        live[key] = size;
        mine.emplace_back(std::move(texture), key);
        // Each thread keeps up to eight textures and gives back its oldest with the ninth, so
        // releases and creations stay mixed throughout the run.
        if (mine.size() > 8) {
          live.erase(mine.front().second);
          quab2gpu::ReleaseTexture(mine.front().first);
          mine.erase(mine.begin());
        }
      }
      // Comes after the last round, so the frame loop goes on opening frames for as long as some
      // thread is still placing textures.
      running.fetch_sub(1);
    });
  }
  while (running.load() != 0) {
    quab2gpu::AdvanceFrameCounter();
    // Called without the lock, which it takes itself while it gives the blocks back.
    quab2gpu::ReturnFreedTextureBlocks();
  }
  // Joining the threads first makes it valid to read the overlap count and the device's records
  // without the lock.
  for (std::thread& thread : threads) thread.join();
  std::printf("overlaps %d\n", overlaps);
  // A committed texture would add no placement and leave the overlap check looking at an older
  // one, so the result counts only if all textures were placed.
  std::printf("placed %s\n", device.committed.empty() ? "all" : "not all");
  return 0;
}

TEST(ConcurrentTextureHeap, BlocksComeBackUnderTheTextureLockWhileThreadsPlaceTextures) {
  const movratest::ChildResult child = movratest::RunChild("ConcurrentTextureHeap");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(movratest::Lines(child.out), (std::vector<std::string>{"overlaps 0", "placed all"}));
}

// ---- The budget. ----

struct BudgetCase {
  const char* value;  // null: unset
  uint64_t bytes;
  const char* line;  // null: none
};

// The variable is in megabytes and the result in bytes: 512 gives 512 * 1048576 = 536870912. The
// 20-digit value does not fit in 64 bits, so the budget becomes the largest whole number of
// megabytes that does, 17592186044415. Text that is no number leaves the default in place, and
// both of these cases are logged.
TEST(TextureBudget, MegabytesFromTheVariableOrOneGiB) {
  const BudgetCase cases[] = {
      {nullptr, 1073741824, nullptr},
      {"512", 536870912, nullptr},
      {"0", 0, nullptr},
      {"4096", 4294967296, nullptr},
      {"", 1073741824, nullptr},
      {"12x",
       1073741824,
       "renderer: MOVRA_TEXTURE_BUDGET_MB \"12x\" is no decimal number of megabytes: the budget "
       "stays 1024 MB"},
      {"-5",
       1073741824,
       "renderer: MOVRA_TEXTURE_BUDGET_MB \"-5\" is no decimal number of megabytes: the budget "
       "stays 1024 MB"},
      {"99999999999999999999",
       (UINT64_MAX >> 20) << 20,
       "renderer: MOVRA_TEXTURE_BUDGET_MB 99999999999999999999 is too large: the budget is "
       "17592186044415 MB"},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    movratest::ScopedSwitch variable("MOVRA_TEXTURE_BUDGET_MB", c.value);
    // The number of log lines before the call marks where its own lines begin, so a case that
    // should log nothing is checked too.
    const size_t before = quab2gpu::RecentLogLines(2000).size();
    EXPECT_EQ(quab2gpu::TextureBudgetMb(), c.bytes);
    const std::vector<std::string> lines = quab2gpu::RecentLogLines(2000);
    std::vector<std::string> added;
    for (size_t i = before; i < lines.size(); ++i) added.push_back(movratest::Message(lines[i]));
    EXPECT_EQ(added, c.line != nullptr ? std::vector<std::string>{c.line}
                                       : std::vector<std::string>{});
  }
}

// A texture of the stand-in map: its "resource" is its size in MiB (0 for none) and
// checkedFrame the frame it was last drawn with.
struct StandInTexture {
  uint64_t resource = 0;
  uint64_t checkedFrame = 0;
};
using StandInMap = std::map<uint64_t, StandInTexture>;

uint64_t StandInSize(uint64_t resource) { return resource * kMiB; }

TEST(TextureEviction, ATextureIsACandidateOnlyOnceIdleForMoreThanThreeHundredFrames) {
  // The limit is strict: last used at 1000, a texture is 300 frames idle at 1300 and stays, and
  // 301 at 1301, which makes it a candidate. Last uses later than the frame asked about need care,
  // because the unsigned difference 1344 - 2000 would wrap around to a huge idle time.
  const struct {
    uint64_t lastUse;
    uint64_t frame;
    bool idle;
  } cases[] = {
      {1000, 1344, true}, {1000, 1280, false}, {1000, 1300, false}, {1000, 1301, true},
      {~0ull, 5000, false},  // the last upload failed: counts as just drawn
      {2000, 1344, false},   // drawn after the frame asked about
      {0, 320, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastUse << " at " << c.frame);
    StandInMap textures = {{7, {1, c.lastUse}}};
    const quab2gpu::TextureAccounting accounting =
        quab2gpu::AccountTextures(textures, c.frame, StandInSize);
    // The total covers textures in use as well as idle ones. Only the list of candidates depends
    // on the last use.
    EXPECT_EQ(accounting.total, kMiB);
    ASSERT_EQ(accounting.candidates.size(), c.idle ? 1u : 0u);
    if (c.idle) {
      EXPECT_EQ(accounting.candidates[0].key, 7u);
      EXPECT_EQ(accounting.candidates[0].size, kMiB);
    }
  }
}

struct EvictionCase {
  const char* name;
  uint64_t budgetMiB;
  StandInMap textures;
  std::vector<uint64_t> evicted;  // keys, in the order released
  uint64_t totalMiB;              // after the eviction
};

// Candidates leave by last use and then by key, and the total is compared with the budget before
// each one. With 64 MiB the total falls from 100 to 90, 80, 70 and 60 and stops there, so key 14
// stays.
TEST(TextureEviction, OldestCandidatesGoFirstUntilTheTotalIsWithinTheBudget) {
  constexpr uint64_t kFrame = 2048;
  // 100 MiB: 50 MiB in use (keys 1-2), 50 MiB idle (keys 10-14), oldest is key 13.
  const StandInMap hundred = {
      {1, {30, kFrame - 1}}, {2, {20, kFrame - 300}}, {10, {10, 1200}}, {11, {10, 900}},
      {12, {10, 1500}},      {13, {10, 100}},         {14, {10, 1700}},  {20, {0, 5}},
  };
  // Key 20 has no resource. Its last use is the oldest of all, yet it is not evicted, since that
  // would free no memory.
  const EvictionCase cases[] = {
      // 36 MiB must go: four of the idle ones, oldest first; the newest stays.
      {"64 MiB budget", 64, hundred, {13, 11, 10, 12}, 60},
      // The idle ones cannot bring 100 MiB under 40: all go, the textures in use stay.
      {"budget out of reach", 40, hundred, {13, 11, 10, 12, 14}, 50},
      // Exactly at the budget is within it.
      {"at the budget", 100, hundred, {}, 100},
      {"one over", 90, hundred, {13}, 90},
      // Same last use: by key.
      {"ties", 15, {{5, {10, 10}}, {3, {10, 10}}}, {3}, 10},
      {"budget 0", 0, {{5, {10, 10}}, {3, {10, 20}}}, {5, 3}, 0},
  };
  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the eviction removes entries and several cases share the same map.
    StandInMap textures = c.textures;
    quab2gpu::TextureAccounting accounting =
        quab2gpu::AccountTextures(textures, kFrame, StandInSize);
    std::vector<uint64_t> released;
    // The callback gets a reference to the resource inside the map entry and not its key, so the
    // key is found by comparing addresses. This works only while the entry is still in the map.
    const size_t count = quab2gpu::EvictOldestTextures(
        textures, accounting, c.budgetMiB * kMiB, [&](uint64_t& resource) {
          // The map is still whole while a texture is released: find the key it had.
          for (const auto& [key, entry] : textures)
            if (&entry.resource == &resource) released.push_back(key);
          resource = 0;
        });
    EXPECT_EQ(released, c.evicted);
    EXPECT_EQ(count, c.evicted.size());
    // The eviction also lowers the total in the accounting, so the caller need not count the
    // textures again.
    EXPECT_EQ(accounting.total, c.totalMiB * kMiB);
    // Evicted entries are removed from the map altogether, not just left with an empty resource.
    EXPECT_EQ(textures.size(), c.textures.size() - c.evicted.size());
    for (uint64_t key : c.evicted) EXPECT_EQ(textures.count(key), 0u);
  }
}

}  // namespace

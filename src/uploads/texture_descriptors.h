// The texture descriptors: one shader resource view per (texture, DXGI format, view kind) in the
// texture area of the renderer's shader-visible view heap (index i at descriptor 24576 + i, i
// below 65536; 0, 1 and 2 are the null views of the three kinds that the renderer's start-up
// makes). A view holds a reference to its texture, so the texture outlives every frame that may
// sample it. Lookups are cached per frame on the drawing thread and, for the parallel draw
// pieces, in a shared cache; views not looked up for more than 5 frames are retired at the
// frame begins of every 16th frame and their indices reused, last in first out.
//
// Locks: the table (nodes, free indices, next index) is guarded by TextureLock; the shared
// cache's lock is taken after it, and is searched without it.
#pragma once

#include <wrl/client.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/flat_cache.h"
#include "d3d12/d3d12_extra.h"
#include "uploads/texture_descriptor_cache.h"

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kTextureDescriptorCount = 65536;
constexpr uint32_t kFirstTextureDescriptor = 3;  // after the three null views
constexpr uint64_t kDescriptorAgeingPeriod = 16;  // frames between retirements
constexpr uint64_t kDescriptorIdleFrames = 5;     // a view unused longer than this retires

// One view of the table.
struct DescriptorNode {
  uint32_t index = 0;
  ID3D12Resource* texture = nullptr;  // a reference the node holds
  uint64_t lastUsedFrame = 0;
};

// The view of kind `kind` (0 2D, 1 cube, 2 3D) of a texture in `format`: all its mip levels
// from the first; components in order, but BC4_UNORM's red in all four.
D3D12_SHADER_RESOURCE_VIEW_DESC TextureViewDesc(int32_t format, uint32_t kind);

// The table of views. The renderer has one (TextureDescriptors()); tests make their own.
class TextureDescriptorTable {
 public:
  TextureDescriptorTable() = default;
  TextureDescriptorTable(const TextureDescriptorTable&) = delete;
  TextureDescriptorTable& operator=(const TextureDescriptorTable&) = delete;
  ~TextureDescriptorTable();  // releases the textures the nodes hold

  // Before the first lookup, or under TextureLock. Where the views go: the device and the CPU
  // handle of index 0 with the heap's increment.
  void SetTarget(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE first, uint32_t increment);

  // Drawing thread, with its own cache `own`, in frame `frame`. The index of the view of a
  // non-null `texture`: from this frame's own cache, else (on a thread that records a parallel
  // draw piece) from the shared cache, else from the table, which makes the view when it has
  // none. With every index in use it gives the kind's null view and makes nothing. The answer
  // goes into `own` and, when `drawWorkers`, into the shared cache. A request of another kind
  // or of a format outside 0-255 gets null view 0 and a line.
  uint32_t Get(DescriptorCache& own, ID3D12Resource* texture, int32_t format, uint32_t kind,
               uint64_t frame, bool recordsPiece, bool drawWorkers);

  // Frame begin of `frame`; takes TextureLock. At a multiple of 16, retires every view last
  // looked up before frame − 5: its texture reference moves to `releases` (the current frame
  // slot's deferred releases), its index to the free list. Returns the views retired.
  size_t Age(uint64_t frame, std::vector<Microsoft::WRL::ComPtr<IUnknown>>& releases);

  // Any thread; take TextureLock. For reports and tests.
  size_t ViewCount();
  uint32_t NextIndex();
  std::vector<uint32_t> FreeIndices();  // in the order they are given back

 private:
  uint32_t LookUpLocked(ID3D12Resource* texture, int32_t format, uint32_t kind, uint64_t key,
                        uint64_t frame);

  ID3D12Device* device_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE first_ = {};
  uint32_t increment_ = 0;
  std::unordered_map<uint64_t, DescriptorNode> nodes_;  // under TextureLock
  std::vector<uint32_t> freeIndices_;                    // under TextureLock; the last is next
  uint32_t nextIndex_ = kFirstTextureDescriptor;         // under TextureLock
  SharedFlatCache<uint64_t> shared_;
};

// Any thread. The renderer's table; InitRenderer points it at the texture area of the view heap
// (until then lookups give null views).
TextureDescriptorTable& TextureDescriptors();

// Drawing thread, inside an open frame, after the texture's upload. The texture-area index of
// the view of `texture` (non-null) in `format` as `kind`, through the thread's own cache in
// `context` (made at its first call) and the renderer's table; the null view of the kind while
// the renderer has no view heap.
uint32_t GetTextureDescriptor(DrawContext& context, ID3D12Resource* texture, int32_t format,
                              uint32_t kind);

// Frame begin, after the slot's fence: the renderer table's ageing for `frame`, the retired
// textures going to `releases`.
void AgeTextureDescriptors(uint64_t frame,
                           std::vector<Microsoft::WRL::ComPtr<IUnknown>>& releases);

}  // namespace quab2gpu

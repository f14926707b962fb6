/*
 * Turns a texture, format and view kind into the index of a shader resource view, making the view
 * on first use. A lookup goes from the thread's own cache to the shared cache (for draw pieces)
 * and last to the node map under TextureLock. Cached answers count for one frame, so a view's
 * first lookup in a new frame reaches the map and refreshes lastUsedFrame, which Age relies on to
 * tell idle views. Age hands the texture references of idle nodes to the caller's release list and
 * frees their indices for later views.
 */
#include "uploads/texture_descriptors.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "uploads/texture_lock.h"

namespace quab2gpu {
namespace {

// Selector 0 in all four places picks red; the macro also sets bit 12, so the value differs from a
// zeroed field.
constexpr UINT kRedEverywhere = D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(0, 0, 0, 0);  // 0x1000
constexpr uint64_t kRefusedLines = 8;

}  // namespace

D3D12_SHADER_RESOURCE_VIEW_DESC TextureViewDesc(int32_t format, uint32_t kind) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = static_cast<DXGI_FORMAT>(format);
  // BC4 stores one channel, so the default mapping would read green and blue as 0 and alpha as 1.
  view.Shader4ComponentMapping = view.Format == DXGI_FORMAT_BC4_UNORM
                                     ? kRedEverywhere
                                     : D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  constexpr UINT kAllMips = ~0u;
  if (kind == kViewKindCube) {
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
    view.TextureCube.MostDetailedMip = 0;
    view.TextureCube.MipLevels = kAllMips;
  } else if (kind == kViewKind3D) {
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
    view.Texture3D.MostDetailedMip = 0;
    view.Texture3D.MipLevels = kAllMips;
  } else {
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MostDetailedMip = 0;
    view.Texture2D.MipLevels = kAllMips;
  }
  return view;
}

TextureDescriptorTable::~TextureDescriptorTable() {
  // Balances the AddRef in LookUpLocked; nodes that Age retired have left the map, so none is
  // released twice.
  for (auto& [key, node] : nodes_) node.texture->Release();
}

void TextureDescriptorTable::SetTarget(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE first,
                                       uint32_t increment) {
  device_ = device;
  first_ = first;
  increment_ = increment;
}

uint32_t TextureDescriptorTable::Get(DescriptorCache& own, ID3D12Resource* texture,
                                     int32_t format, uint32_t kind, uint64_t frame,
                                     bool recordsPiece, bool drawWorkers) {
  // Must come before the key is built, since other formats could share a key. A negative format
  // fails as well: -1 becomes 4294967295 as unsigned.
  if (!ValidViewRequest(format, kind)) {
    static LogBudget refused;
    if (refused.Take(kRefusedLines))
      LogPrintf("renderer: texture view of kind %u in format %d refused: the null view", kind,
                format);
    // The kind itself may be out of range here, so it cannot serve as a null view's index.
    return kViewKind2D;
  }
  if (texture == nullptr) return kind;
  const uint64_t key = TextureDescriptorKey(texture, format, kind);
  uint32_t index = 0;
  if (FindThreadDescriptor(&own, key, frame, &index)) return index;
  uint64_t found = 0;
  // A hit may skip the map: the lookup that filled this entry in the same frame has already set
  // the node's lastUsedFrame.
  if (recordsPiece && shared_.Find(key, frame, found)) {
    own.Insert(key, frame, found);
    return static_cast<uint32_t>(found);
  }
  // Two threads can miss the caches for one key together; the second to get the lock finds the
  // first one's node and returns the same index.
  std::lock_guard<std::mutex> hold(TextureLock);
  index = LookUpLocked(texture, format, kind, key, frame);
  // A null view given for want of a device or a free index is cached too, so it stays the answer
  // for the rest of the frame.
  own.Insert(key, frame, index);
  if (drawWorkers) shared_.Insert(key, frame, index);
  return index;
}

uint32_t TextureDescriptorTable::LookUpLocked(ID3D12Resource* texture, int32_t format,
                                              uint32_t kind, uint64_t key, uint64_t frame) {
  if (auto it = nodes_.find(key); it != nodes_.end()) {
    it->second.lastUsedFrame = frame;
    return it->second.index;
  }
  if (device_ == nullptr) return kind;  // no heap yet: nothing to write into
  uint32_t index = 0;
  if (!freeIndices_.empty()) {
    index = freeIndices_.back();
    freeIndices_.pop_back();
  } else if (nextIndex_ < kTextureDescriptorCount) {
    index = nextIndex_++;
  } else {
    return kind;  // every index in use: the draw samples nothing until views retire
  }
  const D3D12_SHADER_RESOURCE_VIEW_DESC view = TextureViewDesc(format, kind);
  D3D12_CPU_DESCRIPTOR_HANDLE at = first_;
  at.ptr += static_cast<SIZE_T>(index) * increment_;
  device_->CreateShaderResourceView(texture, &view, at);
  // A descriptor holds no reference of its own. The node's reference also keeps the address from
  // being reused by another texture, which would otherwise match this key.
  texture->AddRef();
  nodes_.emplace(key, DescriptorNode{index, texture, frame});
  return index;
}

size_t TextureDescriptorTable::Age(uint64_t frame,
                                   std::vector<Microsoft::WRL::ComPtr<IUnknown>>& releases) {
  if (frame % kDescriptorAgeingPeriod != 0) return 0;
  std::lock_guard<std::mutex> hold(TextureLock);
  // Marks where this pass's indices begin, so older ones keep their place. With 9 free and 4 and 7
  // retired, the list becomes 9, 7, 4 and 4 is handed out next.
  const size_t freeBefore = freeIndices_.size();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    DescriptorNode& node = it->second;
    // Adding on the left avoids unsigned wrap in early frames. At frame 16 a view last used in
    // frame 11 stays (16 >= 16), and one from frame 10 retires.
    if (node.lastUsedFrame + kDescriptorIdleFrames >= frame) {
      ++it;
      continue;
    }
    // The node's reference moves over as it is (mingw's ComPtr::Attach would add one).
    Microsoft::WRL::ComPtr<IUnknown> reference;
    *reference.GetAddressOf() = node.texture;
    releases.push_back(std::move(reference));
    freeIndices_.push_back(node.index);
    it = nodes_.erase(it);
  }
  // The map's order is no order: the indices of one retirement are given back highest first,
  // so the lowest is reused first.
  std::sort(freeIndices_.begin() + static_cast<std::ptrdiff_t>(freeBefore), freeIndices_.end(),
            [](uint32_t a, uint32_t b) { return a > b; });
  return freeIndices_.size() - freeBefore;
}

size_t TextureDescriptorTable::ViewCount() {
  std::lock_guard<std::mutex> hold(TextureLock);
  return nodes_.size();
}

uint32_t TextureDescriptorTable::NextIndex() {
  std::lock_guard<std::mutex> hold(TextureLock);
  return nextIndex_;
}

std::vector<uint32_t> TextureDescriptorTable::FreeIndices() {
  std::lock_guard<std::mutex> hold(TextureLock);
  return freeIndices_;
}

TextureDescriptorTable& TextureDescriptors() {
  static TextureDescriptorTable* table = new TextureDescriptorTable;  // lives with the process
  return *table;
}

uint32_t GetTextureDescriptor(DrawContext& context, ID3D12Resource* texture, int32_t format,
                              uint32_t kind) {
  const uint64_t frame = FrameCounter();
  uint32_t index = 0;
  if (ThreadDescriptorHit(context.descriptorCache.get(), texture, format, kind, frame, &index))
    return index;
  if (!context.descriptorCache) context.descriptorCache = std::make_unique<DescriptorCache>();
  // The shared cache is filled only where parallel pieces run, which search it.
  return TextureDescriptors().Get(*context.descriptorCache, texture, format, kind, frame,
                                  CurrentRecordingState(context).inPiece,
                                  DrawWorkersConfigured());
}

void AgeTextureDescriptors(uint64_t frame,
                           std::vector<Microsoft::WRL::ComPtr<IUnknown>>& releases) {
  TextureDescriptors().Age(frame, releases);
}

}  // namespace quab2gpu

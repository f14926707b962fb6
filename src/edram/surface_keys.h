// The decisions behind the EDRAM host surfaces, on plain values: the keys under which the guest's
// surface registers find a surface, the size and formats of the host surfaces, and the map that
// keeps at most 64 surfaces of a kind in creation order. No Direct3D type appears here; the
// formats, flags and states are the API's numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace quab2gpu {

constexpr uint32_t kNoSurfaceKey = 0xFFFFFFFFu;  // nothing bound
constexpr uint32_t kSurfaceMapLimit = 64;        // surfaces of one kind; also each view heap's size

// The registers the keys come from (host order).
namespace surface_reg {
constexpr uint32_t kSurfaceInfo = 0x2000;  // pitch bits 0-13, MSAA field bits 16-17 (2: 4X)
constexpr uint32_t kColorInfo = 0x2001;    // colour EDRAM base bits 0-11
constexpr uint32_t kDepthInfo = 0x2002;    // depth EDRAM base bits 0-11
}  // namespace surface_reg

inline uint32_t SurfacePitch(uint32_t surfaceInfo) { return surfaceInfo & 0x3FFFu; }
inline uint32_t SurfaceMsaaField(uint32_t surfaceInfo) { return (surfaceInfo >> 16) & 3u; }
inline uint32_t EdramBase(uint32_t info) { return info & 0xFFFu; }

// ((pitch << m) << 12) | colour base, m = 1 for a 4X surface unless `byPitch`; the colour base
// alone with `byBase`. The guest colour format is never part of it.
uint32_t ColourSurfaceKey(uint32_t surfaceInfo, uint32_t colorInfo, bool byPitch, bool byBase);
// The depth base alone: one depth surface per base, whatever the pitch, MSAA field or format.
uint32_t DepthSurfaceKey(uint32_t depthInfo);

// MOVRA_SURFACE_ROWS's text (null when unset) as surface rows: 1024 unset; atoi's value compared
// as unsigned, below 721 giving 720 and above 2047 giving 2048 (so a negative value gives 2048).
uint32_t SurfaceRowsFromText(const char* text);
// Host surface size for an output size: width max(output width, 1280 x max(1, ceil(h / 720)));
// height max(rows x max(1, ceil(h / 720)), ceil(rows x h / 720)).
uint32_t HostSurfaceWidth(uint32_t outputWidth, uint32_t outputHeight);
uint32_t HostSurfaceHeight(uint32_t rows, uint32_t outputHeight);

enum : uint8_t { kColourSurface = 0, kDepthSurface = 1 };

// How a host surface of a kind is made, in the API's numbers.
struct HostSurfaceFormat {
  uint32_t format;        // DXGI format of the texture
  uint32_t flags;         // resource flags
  uint32_t initialState;  // resource state at creation, also the map entry's first state
  uint32_t clearFormat;   // optimised clear value's format
  float clearColour[4];   // colour: (0, 0, 0, 0)
  float clearDepth;       // depth: 1.0, stencil 0
  uint32_t samples;       // sample count; quality always 0
  uint32_t viewFormat;    // depth-stencil view's format; colour views take no description
  uint32_t viewDimension; // depth-stencil view's dimension: TEXTURE2D, or TEXTURE2DMS past 1 sample
};
// Colour: R16G16B16A16_FLOAT as a render target. Depth: R32G8X24_TYPELESS (the resolve reads its
// depth and stencil planes) with a D32_FLOAT_S8X24_UINT view. Both at `samples` samples.
HostSurfaceFormat HostSurfaceFormatFor(uint8_t kind, uint32_t samples);

// One kind's surfaces by key, in creation order, at most kSurfaceMapLimit. Entry addresses hold
// while the entry is in the map. Not locked: its owner holds the surfaces' lock.
template <typename Entry>
class SurfaceMap {
 public:
  struct Found {
    Entry* entry;  // null: a new key with room left
    bool shared;   // a new key past the limit, given the oldest entry
  };

  // The key's own entry; for a new key past the limit the oldest entry (the first created);
  // otherwise null, and the caller inserts.
  Found Find(uint32_t key) {
    auto at = byKey_.find(key);
    if (at != byKey_.end()) return {at->second, false};
    if (entries_.size() >= kSurfaceMapLimit) return {&entries_.front(), true};
    return {nullptr, false};
  }
  // A key Find gave null for. Its creation index (the view descriptor it takes) is size() - 1
  // afterwards.
  Entry& Insert(uint32_t key) {
    Entry& entry = entries_.emplace_back();
    byKey_.emplace(key, &entry);
    return entry;
  }
  size_t Size() const { return entries_.size(); }
  // In creation order.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (Entry& entry : entries_) visit(entry);
  }
  // Creation numbering starts again at 0.
  void Clear() {
    byKey_.clear();
    entries_.clear();
  }

 private:
  std::unordered_map<uint32_t, Entry*> byKey_;
  std::deque<Entry> entries_;  // deque: appending keeps the older entries where they are
};

}  // namespace quab2gpu

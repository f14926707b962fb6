// The resolved-image map: the GPU copy of each resolve destination, keyed by its guest physical
// address. A resolve draws into the image's texture at host resolution; texture fetches of the
// destination sample it in place of guest memory; the scene step and FSR 1 upscale it.
//
// Locking: ResolvedImageLock guards the map (lookups, insertions, walks), every field of every
// record and ResolveSerial. Entries are never removed and never move, so a reference or pointer to
// a record stays valid for the process; its fields are read and written with the lock held.
// Order: a thread that needs both takes TextureLock (uploads/texture_lock.h) first and this lock
// second, as the texture uploads do when a fetch names a resolve destination; nothing that takes
// TextureLock runs while this lock is held (the resolve lets it go before it touches the texture
// side). Under it run only the device's texture creation, the deferred-release hand-off and the
// log, whose locks are innermost.
#pragma once

#include <wrl/client.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

inline std::mutex ResolvedImageLock;

constexpr uint32_t kResolveFormatRgba8 = 28;    // R8G8B8A8_UNORM
constexpr uint32_t kResolveFormatRgba16F = 10;  // R16G16B16A16_FLOAT
constexpr uint32_t kResolveFormatDepth = 41;    // R32_FLOAT
constexpr size_t kPreviousTargetLimit = 6;

// One resolve destination.
struct ResolvedImage {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource{};  // null until the first copy
  uint32_t width = 0;       // guest pixels (1280 x 720 for a full-screen front)
  uint32_t rows = 0;        // guest rows
  uint32_t hostWidth = 0;   // size of `resource` in host pixels
  uint32_t hostHeight = 0;
  int64_t lastResolvedFrame = -1;  // frame counter of the last resolve into it; -1 when new
  uint64_t serial = 0;             // ResolveSerial after the last copy into it
  uint32_t format = kResolveFormatRgba8;  // DXGI format of `resource`: 28, 10 or 41
  uint8_t swapRedBlue = 0;  // bit 24 of the last colour resolve's RB_COPY_DEST_INFO; 0 for depth
  Microsoft::WRL::ComPtr<ID3D12Resource> packedDepth{};  // depth and stencil as guest bytes
  uint32_t packedWidth = 0;  // host size packedDepth was made for
  uint32_t packedHeight = 0;
  uint64_t baselineHash = 0;  // content hash of the guest memory under the image at resolve time
  int64_t baselineFrame = 0;  // frame of baselineHash (and of the texture side's last check)
  uint8_t stale = 0;          // the guest memory changed since the baseline
  uint32_t bytesPerPixel = 4;  // of the guest destination format
  uint32_t guestFormat = 0;    // RB_COPY_DEST_INFO bits 7-12 of the last resolve; 0 for depth
  uint8_t plainRgba8 = 0;      // an 8_8_8_8 (not gamma) surface copied into an 8_8_8_8 destination
  // Earlier textures of this image, oldest first, at most kPreviousTargetLimit; only resource,
  // the four sizes, lastResolvedFrame, serial, format and swapRedBlue carry meaning in them.
  std::vector<ResolvedImage> previousTargets{};
};

// ResolvedImageLock held. The image at `address` (masked to 29 bits here too), inserted with the
// defaults when absent.
ResolvedImage& GetResolvedImage(uint32_t address);
// Any thread: takes ResolvedImageLock for the lookup and the stale rule only. The image at
// (address & 0x1FFFFFFF), or null when there is none or it is stale (FindUsableResolvedImageLocked);
// the pointer stays valid for the process, its fields are read under the lock.
const ResolvedImage* FindResolvedImage(uint32_t address);
// ResolvedImageLock held. The image at (address & 0x1FFFFFFF) with the stale rule applied at the
// current frame counter, unless the live switch MOVRA_NO_STALE_RESOLVES is on: an image resolved
// more than 8 frames ago has the guest memory under it hashed again (guarded, inside the physical
// view) at most every 32 frames from its baselineFrame; a hash that differs from its baselineHash
// marks it stale (logged once) and a stale image is null until the next resolve into it.
ResolvedImage* FindUsableResolvedImageLocked(uint32_t address);

// The stale rule's decision on plain values: use the image, refuse it (stale), or hash the guest
// memory under it first (setting baselineFrame to `frame`).
enum class StaleStep { kUse, kRefuse, kHash };
StaleStep DecideStaleStep(int64_t lastResolvedFrame, int64_t baselineFrame, bool stale,
                          uint64_t frame);

// ResolvedImageLock held. ContentHash at stride 256 of the guest memory under the image at `key`:
// max(64, min(width x rows x bytesPerPixel, 4 MiB)) bytes, clamped to the 512 MiB physical view,
// read guarded. False, `hash` untouched, when there is no guest memory or it cannot be read.
bool HashGuestUnderImage(const ResolvedImage& image, uint32_t key, uint64_t& hash);
// ResolvedImageLock held. Every image in insertion order (the band search's walk): visit(image),
// or visit(address, image) with the image's 29-bit address.
template <typename Visit>
void ForEachResolvedImage(Visit visit);
// ResolvedImageLock held. The image at (address & 0x1FFFFFFF), or null; inserts nothing.
ResolvedImage* FindResolvedImageLocked(uint32_t address);
// ResolvedImageLock held. Incremented by every resolve copy and stored in the image's serial.
uint64_t& ResolveSerial();
// Any thread; takes ResolvedImageLock. ResolveSerial as it stands: the resolve generation that
// per-thread caches of what a fetch samples are tied to.
uint64_t CurrentResolveSerial();

struct TextureFetch;

// What a texture fetch samples of the resolved image behind it, copied under the lock.
struct ResolvedFetch {
  // Null until the image's first copy. A replaced texture goes to the deferred releases, so the
  // pointer stays valid through the frame.
  ID3D12Resource* resource = nullptr;
  uint32_t width = 0;   // guest pixels
  uint32_t height = 0;  // guest rows
  bool swapRedBlue = false;     // the image keeps red and blue swapped
  bool gammaConverted = false;  // the resolve converted the colours to gamma already
  // For the column traces.
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
  int64_t lastResolvedFrame = -1;
  uint32_t bytesPerPixel = 0;
};

// Any thread; takes ResolvedImageLock. The resolved image at the fetch's base address, or none:
// also none for the block-compressed formats (folded format names beginning "DXT", "DXN" or
// "CTX"), which no resolve writes.
std::optional<ResolvedFetch> FetchResolvedImage(const TextureFetch& fetch);

// ResolvedImageLock held, drawing thread. Makes sure the image's texture has exactly these sizes
// and this format (28, 10 or 41): the texture it has, one taken back from previousTargets, or a
// new one, the texture it had kept in previousTargets (whose oldest entry goes to the frame slot's
// deferred releases when six are kept already). A failed creation ends the process.
void CreateResolveTarget(ResolvedImage& image, uint32_t width, uint32_t rows, uint32_t hostWidth,
                         uint32_t hostHeight, uint32_t format);

// The decision of CreateResolveTarget on plain values.
struct ResolveTargetShape {
  bool hasTexture = false;
  uint32_t width = 0, rows = 0, hostWidth = 0, hostHeight = 0, format = 0;
  bool Matches(uint32_t w, uint32_t r, uint32_t hw, uint32_t hh, uint32_t f) const {
    return hasTexture && width == w && rows == r && hostWidth == hw && hostHeight == hh &&
           format == f;
  }
};
struct ResolveTargetPlan {
  enum Step { kKeep, kTakeBack, kCreate } step = kKeep;
  size_t takeBack = 0;          // kTakeBack: the previousTargets entry exchanged with the image
  bool keepCurrent = false;     // kCreate: the image's texture goes to the end of previousTargets
  bool releaseOldest = false;   // kCreate: previousTargets' first entry goes to the releases
};
ResolveTargetPlan PlanResolveTarget(const ResolveTargetShape& current,
                                    const std::vector<ResolveTargetShape>& previous,
                                    uint32_t width, uint32_t rows, uint32_t hostWidth,
                                    uint32_t hostHeight, uint32_t format);

// Host pixels for a guest x extent: lround(x x passScale x f x renderScale), f = output width /
// 1280 for a surface pitch of exactly 1280, else output height / 720.
uint32_t ScaleGuestXFor(uint32_t x, float passScale, float renderScale, uint32_t pitch,
                        uint32_t outputWidth, uint32_t outputHeight);
struct DrawContext;
// Drawing thread. ScaleGuestXFor on the thread's surface pitch, the current output size, the pass
// scale and the render scale.
uint32_t ScaleGuestX(DrawContext& context, uint32_t x);

// The column traces' filter: MOVRA_TRACE_COLUMN_SURFACE, read once, hexadecimal; unset, empty or 0
// lets every surface pass, another value only an RB_SURFACE_INFO (host order) equal to it.
bool TraceColumnSurface(uint32_t surfaceInfo);
uint32_t ColumnSurfaceFilter(const char* text);  // the parse: 0 passes every surface
// The column traces' delay: MOVRA_TRACE_COLUMN_TILES_AFTER (atof, read once; unset 0) seconds
// after this function's own first call (NowNs); true at once for 0 or less.
bool ColumnTraceActive();
bool ColumnTraceDelayPassed(double delaySeconds, int64_t firstNs, int64_t nowNs);

// Tests, ResolvedImageLock held: the number of images.
size_t ResolvedImageCount();

namespace resolved_images_detail {
struct OrderEntry {
  uint32_t address;
  ResolvedImage* image;
};
std::vector<OrderEntry>& InsertionOrder();
}  // namespace resolved_images_detail

template <typename Visit>
void ForEachResolvedImage(Visit visit) {
  for (const resolved_images_detail::OrderEntry& entry : resolved_images_detail::InsertionOrder()) {
    if constexpr (std::is_invocable_v<Visit&, uint32_t, ResolvedImage&>)
      visit(entry.address, *entry.image);
    else
      visit(*entry.image);
  }
}

}  // namespace quab2gpu

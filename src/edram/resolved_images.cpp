/*
 * Keeps the table of resolved images, host textures that stand for guest memory, keyed by the low
 * 29 bits of their guest address. Lookups for use go through FindUsableResolvedImageLocked, which
 * now and then hashes the guest memory and refuses an image whose memory has changed.
 * CreateResolveTarget gives an image a texture of the wanted shape and keeps a few former ones to
 * take back later. Functions that hand out references into the table take no lock, so their
 * callers must hold ResolvedImageLock. The last part scales guest columns to host columns and
 * decides when column tracing runs.
 */
#include "edram/resolved_images.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/content_hash.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "d3d12/resource_desc.h"
#include "edram/pass_placement.h"
#include "edram/surface_keys.h"
#include "platform/clock.h"
#include "platform/guarded_copy.h"
#include "renderer/device_failures.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// The order entries point into byAddress, so an image removed from the map would have to leave the
// order list as well.
struct ImageMap {
  std::unordered_map<uint32_t, ResolvedImage> byAddress;  // node-based: entries never move
  std::vector<resolved_images_detail::OrderEntry> order;  // insertion order
  uint64_t serial = 0;
};

ImageMap& Images() {
  static ImageMap images;
  return images;
}

// Reduces an image to the plain values PlanResolveTarget compares, so that the decision needs no
// D3D12 object.
ResolveTargetShape ShapeOf(const ResolvedImage& image) {
  return {image.resource != nullptr, image.width,      image.rows,
          image.hostWidth,           image.hostHeight, image.format};
}

// The fields a previousTargets entry keeps, exchanged between the image and the entry.
void ExchangeTarget(ResolvedImage& a, ResolvedImage& b) {
  // Only what belongs to one texture is swapped. The baseline and the stale flag stay with the
  // image because they speak of the guest memory, and previousTargets stays because the entry
  // lives inside it.
  std::swap(a.resource, b.resource);
  std::swap(a.width, b.width);
  std::swap(a.rows, b.rows);
  std::swap(a.hostWidth, b.hostWidth);
  std::swap(a.hostHeight, b.hostHeight);
  std::swap(a.lastResolvedFrame, b.lastResolvedFrame);
  std::swap(a.serial, b.serial);
  std::swap(a.format, b.format);
  std::swap(a.swapRedBlue, b.swapRedBlue);
}

constexpr uint64_t kBaselineMaximum = 4u << 20;
// 512 MiB, exactly the range that the 29-bit address mask can reach.
constexpr uint64_t kPhysicalViewBytes = 0x20000000;
constexpr uint32_t kPhysicalViewOffset = 0xA0000000;
constexpr int64_t kStaleCheckAfter = 8;    // frames after the last resolve before any check
constexpr int64_t kStaleCheckPeriod = 32;  // frames between two hashes of one image

// GuardedRead passes a single pointer to its function, so the input and the result travel together
// in this struct.
struct HashJob {
  const uint8_t* data;
  uint64_t length;
  uint64_t hash;
};

void HashGuest(void* context) {
  HashJob& job = *static_cast<HashJob*>(context);
  job.hash = ContentHash(job.data, job.length, 256);
}

}  // namespace

namespace resolved_images_detail {
std::vector<OrderEntry>& InsertionOrder() { return Images().order; }
}  // namespace resolved_images_detail

// Returns the image at the address and creates an empty one when there is none. The mask drops the
// top three bits, so 0xA1234000 and 0x01234000 name the same image. References stay valid while
// other images are added.
ResolvedImage& GetResolvedImage(uint32_t address) {
  ImageMap& images = Images();
  auto [at, inserted] = images.byAddress.try_emplace(address & 0x1FFFFFFFu);
  if (inserted) images.order.push_back({at->first, &at->second});
  return at->second;
}

ResolvedImage* FindResolvedImageLocked(uint32_t address) {
  ImageMap& images = Images();
  auto at = images.byAddress.find(address & 0x1FFFFFFFu);
  return at != images.byAddress.end() ? &at->second : nullptr;
}

// With the last resolve in frame 100, the image is used unchecked up to frame 108, even if marked
// stale. From 109 on a stale image is refused without another hash. Others are hashed once 32
// frames have passed since the baseline frame: a baseline of frame 100 is due at 132. A last frame
// of -1 skips all checks.
StaleStep DecideStaleStep(int64_t lastResolvedFrame, int64_t baselineFrame, bool stale,
                          uint64_t frame) {
  const int64_t now = static_cast<int64_t>(frame);
  if (lastResolvedFrame == -1 || lastResolvedFrame + kStaleCheckAfter >= now) return StaleStep::kUse;
  if (stale) return StaleStep::kRefuse;
  return now - baselineFrame >= kStaleCheckPeriod ? StaleStep::kHash : StaleStep::kUse;
}

bool HashGuestUnderImage(const ResolvedImage& image, uint32_t key, uint64_t& hash) {
  uint8_t* guestBase = GetHost().guestBase;
  if (guestBase == nullptr) return false;
  const uint32_t physical = key & 0x1FFFFFFF;
  // 1280 x 720 at 4 bytes is 3686400 bytes and is covered whole; 1920 x 1080 would be 8294400 and
  // is cut to 4194304.
  uint64_t length = uint64_t{image.width} * image.rows * image.bytesPerPixel;
  if (length > kBaselineMaximum) length = kBaselineMaximum;
  if (length < 64) length = 64;
  // Must come after the minimum of 64: at physical address 0x1FFFFFF0 only 16 bytes are left in
  // the view, and the minimum would otherwise read past its end.
  if (length > kPhysicalViewBytes - physical) length = kPhysicalViewBytes - physical;
  HashJob job{guestBase + kPhysicalViewOffset + physical, length, 0};
  // On a failed read the caller's hash keeps its value.
  if (!GuardedRead(HashGuest, &job)) return false;
  hash = job.hash;
  return true;
}

ResolvedImage* FindUsableResolvedImageLocked(uint32_t address) {
  const uint32_t key = address & 0x1FFFFFFFu;
  ResolvedImage* image = FindResolvedImageLocked(key);
  if (image == nullptr) return nullptr;
  static Switch noStaleResolves("MOVRA_NO_STALE_RESOLVES");
  if (noStaleResolves.on) return image;
  const uint64_t frame = FrameCounter();
  switch (DecideStaleStep(image->lastResolvedFrame, image->baselineFrame, image->stale != 0,
                          frame)) {
    case StaleStep::kUse:
      return image;
    case StaleStep::kRefuse:
      return nullptr;
    case StaleStep::kHash:
      break;
  }
  // Set before the hash, so whatever the hash finds, the next one is a full period away. Otherwise
  // an image past its period would be hashed at every lookup.
  image->baselineFrame = static_cast<int64_t>(frame);
  uint64_t hash = 0;
  if (!HashGuestUnderImage(*image, key, hash)) {
    // Nothing says the memory was reused: the image stays in use.
    static LogBudget unreadable;
    if (unreadable.Take(4))
      LogPrintf("renderer: guest memory under the resolve at %08X cannot be read; not checked",
                key);
    return image;
  }
  if (hash == image->baselineHash) return image;
  // The mark stays until TakeResolvedBaseline clears it; until then the image is refused, except
  // within the first frames after a new resolve.
  image->stale = 1;
  LogPrintf("renderer: resolve at %08X (%ux%u) is stale: the memory was reused", key,
            image->width, image->rows);
  return nullptr;
}

const ResolvedImage* FindResolvedImage(uint32_t address) {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  return FindUsableResolvedImageLocked(address);
}

// Hands out the counter itself for callers that already hold ResolvedImageLock.
// CurrentResolveSerial takes the lock, so calling it with the lock held would deadlock.
uint64_t& ResolveSerial() { return Images().serial; }

uint64_t CurrentResolveSerial() {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  return Images().serial;
}

std::optional<ResolvedFetch> FetchResolvedImage(const TextureFetch& fetch) {
  // Tested before the lock is taken, so a format turned away here costs no lookup and no hash.
  if (StartsWithBlockName(TextureFormatName(FoldTextureFormat(fetch.format()))))
    return std::nullopt;
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  const ResolvedImage* record = FindUsableResolvedImageLocked(fetch.physicalAddress());
  if (record == nullptr) return std::nullopt;
  const ResolvedImage& image = *record;
  ResolvedFetch found;
  found.resource = image.resource.Get();
  found.width = image.width;
  found.height = image.rows;
  found.swapRedBlue = image.swapRedBlue != 0;
  // No resolve converts to gamma on its way yet: every image holds the surface's own values.
  found.gammaConverted = false;
  found.hostWidth = image.hostWidth;
  found.hostHeight = image.hostHeight;
  found.lastResolvedFrame = image.lastResolvedFrame;
  found.bytesPerPixel = image.bytesPerPixel;
  return found;
}

size_t ResolvedImageCount() { return Images().order.size(); }

// The current texture is kept if it matches, else the first matching former one is taken back,
// else a new one is created. Only creation adds a former texture, so only creation may have to
// release one to stay within kPreviousTargetLimit.
ResolveTargetPlan PlanResolveTarget(const ResolveTargetShape& current,
                                    const std::vector<ResolveTargetShape>& previous,
                                    uint32_t width, uint32_t rows, uint32_t hostWidth,
                                    uint32_t hostHeight, uint32_t format) {
  ResolveTargetPlan plan;
  if (current.Matches(width, rows, hostWidth, hostHeight, format)) return plan;
  for (size_t i = 0; i < previous.size(); ++i) {
    if (previous[i].Matches(width, rows, hostWidth, hostHeight, format)) {
      plan.step = ResolveTargetPlan::kTakeBack;
      plan.takeBack = i;
      return plan;
    }
  }
  plan.step = ResolveTargetPlan::kCreate;
  plan.keepCurrent = current.hasTexture;
  plan.releaseOldest = current.hasTexture && previous.size() >= kPreviousTargetLimit;
  return plan;
}

void CreateResolveTarget(ResolvedImage& image, uint32_t width, uint32_t rows, uint32_t hostWidth,
                         uint32_t hostHeight, uint32_t format) {
  std::vector<ResolveTargetShape> previous;
  previous.reserve(image.previousTargets.size());
  for (const ResolvedImage& entry : image.previousTargets) previous.push_back(ShapeOf(entry));
  const ResolveTargetPlan plan =
      PlanResolveTarget(ShapeOf(image), previous, width, rows, hostWidth, hostHeight, format);
  if (plan.step == ResolveTargetPlan::kKeep) return;
  if (plan.step == ResolveTargetPlan::kTakeBack) {
    // The current texture moves into the slot of the one taken back, so the list keeps its length
    // and nothing is released.
    ExchangeTarget(image, image.previousTargets[plan.takeBack]);
    return;
  }
  if (plan.releaseOldest) {
    // The GPU may still read it: released after the slot's fence, never at once.
    DeferRelease(std::move(image.previousTargets.front().resource));
    image.previousTargets.erase(image.previousTargets.begin());
  }
  // Swapping with a fresh entry stores the current texture in the list and leaves the image's
  // target fields empty, ready to be filled below. The release above has to come first, so that
  // the list does not outgrow its limit.
  if (plan.keepCurrent) ExchangeTarget(image, image.previousTargets.emplace_back());

  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(hostWidth, hostHeight, static_cast<DXGI_FORMAT>(format),
                                           1, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  if (format == kResolveFormatRgba8 || format == kResolveFormatRgba16F)
    desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  Microsoft::WRL::ComPtr<ID3D12Resource> texture;
  // The initial state is the one the write-back barriers name as their starting state
  // (kImageRest), so the two must change together.
  const HRESULT hr = RendererState().device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc,
      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
      nullptr, IID_PPV_ARGS(&texture));
  if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(resolve)", hr);
  CountResourceCreated("resolve");
  image.resource = std::move(texture);
  image.width = width;
  image.rows = rows;
  image.hostWidth = hostWidth;
  image.hostHeight = hostHeight;
  image.format = format;
  image.swapRedBlue = 0;
}

// Works on plain values only, without reading registers. A column that scales to a negative
// position becomes 0, which keeps the conversion to unsigned from wrapping.
uint32_t ScaleGuestXFor(uint32_t x, float passScale, float renderScale, uint32_t pitch,
                        uint32_t outputWidth, uint32_t outputHeight) {
  PassSizes sizes;
  sizes.outputWidth = outputWidth;
  sizes.outputHeight = outputHeight;
  const int32_t scaled =
      GuestToHostX(static_cast<int32_t>(x), passScale, pitch, sizes, renderScale);
  return scaled < 0 ? 0u : static_cast<uint32_t>(scaled);
}

// The result holds for the pass that is current at the call, since pitch, pass scale and output
// size are read anew.
uint32_t ScaleGuestX(DrawContext& context, uint32_t x) {
  const uint32_t pitch = SurfacePitch(ReadViewRegister(context, surface_reg::kSurfaceInfo));
  const PassSizes sizes = CurrentPassSizes();
  return ScaleGuestXFor(x, PassScale(context, sizes), RenderScaleFactor(), pitch,
                        sizes.outputWidth, sizes.outputHeight);
}

// The text is read as hexadecimal, with or without 0x. Text that is no number gives 0, which
// TraceColumnSurface takes as no filter, so every surface passes.
uint32_t ColumnSurfaceFilter(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

bool TraceColumnSurface(uint32_t surfaceInfo) {
  static const uint32_t filter = ColumnSurfaceFilter(std::getenv("MOVRA_TRACE_COLUMN_SURFACE"));
  return filter == 0 || surfaceInfo == filter;
}

// With a delay of 2.5 seconds and a first time of 1000000000 ns, tracing starts at 3500000000 ns.
// A delay of zero or less passes at once.
bool ColumnTraceDelayPassed(double delaySeconds, int64_t firstNs, int64_t nowNs) {
  if (delaySeconds <= 0.0) return true;
  return static_cast<double>(nowNs - firstNs) >= delaySeconds * 1e9;
}

bool ColumnTraceActive() {
  static const double delay = [] {
    const char* text = std::getenv("MOVRA_TRACE_COLUMN_TILES_AFTER");
    return text != nullptr ? std::atof(text) : 0.0;
  }();
  // The delay counts from the first call of this function, not from process start. The value is
  // set before the second NowNs call below, so that call reads the later time.
  static const int64_t first = NowNs();
  return ColumnTraceDelayPassed(delay, first, NowNs());
}

}  // namespace quab2gpu

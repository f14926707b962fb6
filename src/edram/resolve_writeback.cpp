/*
 * Brings the pixels of a resolved image from its host texture back into guest memory, either at
 * once by waiting for the GPU or later behind the frame fence. ResolveWriteback turns the call
 * into plain values, lets DecideWriteback pick a path and a rectangle, and runs WriteBackNow or
 * WriteBackFenced. Both work on a snapshot taken under ResolvedImageLock, so the lock is not held
 * while commands are recorded or the GPU is waited for. The immediate path falls back to a fenced
 * record when its wait runs out. After an immediate write the image gets a new baseline hash,
 * because the write itself changed the memory that staleness is judged by.
 */
#include "edram/resolve_writeback.h"

#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "command_processor/draw_context.h"
#include "common/content_hash.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "edram/guest_writeback.h"
#include "edram/resolved_images.h"
#include "platform/guarded_copy.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "renderer/writeback.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kFenceWaitMs = 2000;
// Smallest read-back buffer of a record, 1 MiB, so that a record serving small rectangles of
// changing size can keep its buffer.
constexpr uint64_t kReadbackMinimum = 1u << 20;
constexpr uint64_t kLoggedProblems = 4;

// The list is static, so the pointer ResolveWriteback puts into WritebackRules stays valid.
const std::vector<WritebackSize>& WritebackSizes() {
  static const std::vector<WritebackSize> sizes =
      ParseResolveWriteback(std::getenv("MOVRA_RESOLVE_WRITEBACK"));
  return sizes;
}

uint64_t WritebackMaxPixels() {
  static const uint64_t max = ParseResolveWritebackMax(std::getenv("MOVRA_RESOLVE_WRITEBACK_MAX"));
  return max;
}

// The answer comes from the fence itself after the wait, so a value reached just as the time ran
// out still counts. With no fence there is nothing to wait for and the value counts as reached.
bool WaitQueueFenceReached(uint64_t value, uint32_t milliseconds) {
  WaitQueueFence(value, milliseconds);
  ID3D12Fence* fence = RendererState().frameFence.Get();
  return fence == nullptr || fence->GetCompletedValue() >= value;
}

std::atomic<WritebackFenceWait>& FenceWait() {
  static std::atomic<WritebackFenceWait> wait{WaitQueueFenceReached};
  return wait;
}

// Submits everything recorded and pending, signals the frame fence with a new value and waits
// for it; false when the wait ran out.
bool SubmitAndWait(ID3D12CommandList* list) {
  ID3D12CommandList* lists[] = {list};
  ExecuteLists(list != nullptr ? 1 : 0, list != nullptr ? lists : nullptr);
  RendererObjects& objects = RendererState();
  // fetch_add gives each caller a value of its own. The signal has to follow ExecuteLists: the
  // queue runs it after those lists, so a fence at this value means that their work is finished.
  const uint64_t value = RendererGlobalValues().nextFenceValue.fetch_add(1);
  objects.queue->Signal(objects.frameFence.Get(), value);
  if (objects.frameFence->GetCompletedValue() >= value) return true;
  return FenceWait().load(std::memory_order_acquire)(value, kFenceWaitMs);
}

// What the paths need of the image, copied out under ResolvedImageLock.
struct ImageSnapshot {
  // A counted reference: the texture stays alive after the lock is dropped, even if the image
  // takes another target meanwhile.
  ComPtr<ID3D12Resource> resource;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
  uint32_t format = 0;
};

// GetResolvedImage creates an empty entry for an unknown key, and that entry fails the resource
// test here. Zero sizes are refused because BoxOf divides by width and rows.
bool Snapshot(uint32_t key, ImageSnapshot& out) {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  const ResolvedImage& image = GetResolvedImage(key);
  if (image.resource == nullptr || image.width == 0 || image.rows == 0 || image.hostWidth == 0 ||
      image.hostHeight == 0)
    return false;
  out.resource = image.resource;
  out.width = image.width;
  out.rows = image.rows;
  out.hostWidth = image.hostWidth;
  out.hostHeight = image.hostHeight;
  out.format = image.format;
  return true;
}

uint32_t TexelBytes(uint32_t format) { return format == kResolveFormatRgba16F ? 8 : 4; }
// D3D12 wants the row pitch of a buffer footprint in multiples of 256 bytes, so it is rounded up:
// 100 texels of 4 bytes are 400 bytes and give a pitch of 512.
uint32_t RowPitchFor(uint32_t texels, uint32_t format) {
  return (texels * TexelBytes(format) + 255) & ~255u;
}

// The host box under guest columns [x0, x1) and rows [y0, y1) of the image.
struct HostBox {
  uint32_t x = 0, y = 0, width = 0, rows = 0;
};
// Expects x0 < width and y0 < rows. Both edges are scaled and rounded down, so neighbouring guest
// rectangles meet in the host image without gap or overlap. With 1280 guest columns on 2560 host
// ones, [100, 300) gives x 200 and width 400. The products are 64-bit so that they cannot
// overflow.
HostBox BoxOf(const ImageSnapshot& image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  HostBox box;
  box.x = static_cast<uint32_t>(uint64_t{x0} * image.hostWidth / image.width);
  box.y = static_cast<uint32_t>(uint64_t{y0} * image.hostHeight / image.rows);
  const uint64_t right = uint64_t{x1} * image.hostWidth / image.width;
  const uint64_t bottom = uint64_t{y1} * image.hostHeight / image.rows;
  box.width = static_cast<uint32_t>((right < image.hostWidth ? right : image.hostWidth) - box.x);
  box.rows = static_cast<uint32_t>((bottom < image.hostHeight ? bottom : image.hostHeight) - box.y);
  // A host image smaller than the guest one can scale a narrow rectangle to nothing: column [0, 1)
  // at half size runs from 0 to 0. One texel is taken then, and it lies inside the image because
  // box.x is below hostWidth.
  if (box.width == 0) box.width = 1;
  if (box.rows == 0) box.rows = 1;
  return box;
}


// The pixel and non-pixel shader resource states together, in which CreateResolveTarget creates
// the texture. Both paths start from this state and return to it, so the next barrier on the image
// finds the state it names.
constexpr D3D12_RESOURCE_STATES kImageRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);

// The footprint places the box at the start of the buffer, so texel (box.x, box.y) lands at offset
// 0. Without hasBox the caller must pass the whole image as the box, for the footprint still takes
// its size from it.
rec::Copy CopyToReadback(ID3D12Resource* image, ID3D12Resource* readback, uint32_t format,
                         uint32_t rowPitch, const HostBox& box, bool hasBox) {
  rec::Copy copy = {};
  copy.dst.pResource = readback;
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.dst.PlacedFootprint.Offset = 0;
  copy.dst.PlacedFootprint.Footprint = {static_cast<DXGI_FORMAT>(format), box.width, box.rows, 1,
                                        rowPitch};
  copy.src.pResource = image;
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy.src.SubresourceIndex = 0;
  copy.hasBox = hasBox ? 1 : 0;
  copy.box = {box.x, box.y, 0, box.x + box.width, box.y + box.rows, 1};
  return copy;
}

// Arms a record of the current slot that copies the image's guest rectangle [x0, x1) x [y0, y1)
// (already inside the image) when the GPU gets there and writes it once the fence has passed.
void ArmFencedWriteback(DrawContext& context, uint32_t key, const ImageSnapshot& image,
                        const ResolveCall& call, uint32_t x0, uint32_t x1, uint32_t y0,
                        uint32_t y1) {
  Writeback& record = ArmWriteback(CurrentSlotIndex());
  const HostBox box = BoxOf(image, x0, x1, y0, y1);
  record.copyWidth = box.width;
  record.copyRows = box.rows;
  record.format = image.format;
  record.rowPitch = RowPitchFor(box.width, image.format);
  const uint64_t needed = uint64_t{box.rows} * record.rowPitch;
  // The record's buffer is used again while it is large enough. A box of 400 x 300 texels of 4
  // bytes has a pitch of 1792 and needs 537600 bytes, so a new buffer for it gets the 1 MiB
  // minimum.
  if (record.readback == nullptr || ResourceDesc(record.readback.Get()).Width < needed) {
    // Earlier GPU work may still refer to the old buffer, so its release is deferred.
    if (record.readback != nullptr) DeferRelease(std::move(record.readback));
    CreateBufferResource(record.readback, needed > kReadbackMinimum ? needed : kReadbackMinimum,
                         D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  }

  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12Resource* resource = image.resource.Get();
  const D3D12_RESOURCE_BARRIER toSource =
      TransitionBarrier(resource, kImageRest, D3D12_RESOURCE_STATE_COPY_SOURCE, 0);
  // The copy sits in the command stream right here, between two barriers, so it takes the image as
  // this resolve left it and not as later draws change it.
  recorder.ResourceBarrier(1, &toSource);
  recorder.Append(kOpCopy, CopyToReadback(resource, record.readback.Get(), image.format,
                                          record.rowPitch, box, true));
  const D3D12_RESOURCE_BARRIER back =
      TransitionBarrier(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, kImageRest, 0);
  recorder.ResourceBarrier(1, &back);

  // The record carries everything the later write needs as values, since the image's entry may
  // describe another resolve by the time the fence has passed.
  record.address = key;
  record.width = image.width;
  record.rows = image.rows;
  record.destInfo = call.destInfo;
  record.depth = call.depth ? 1 : 0;
  record.depthFormat = WritebackDepthFormatOf(call.depthInfo);
  record.x0 = x0;
  record.x1 = x1;
  record.y0 = y0;
  record.y1 = y1;
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Records the write-back without waiting, for depth as well as colour. Nothing is armed when the
// image is missing, its format does not fit or the rectangle is empty.
void WriteBackFenced(DrawContext& context, const ResolveCall& call, const ResolveInfo& info,
                     const WritebackPlan& plan) {
  const uint32_t key = call.destination.key;
  ImageSnapshot image;
  if (!Snapshot(key, image)) return;
  // A depth resolve needs an image in the depth format. For colour this equals the image's own
  // format, so the first test passes and the second one limits the formats to the two colour ones.
  const uint32_t wanted = call.depth ? kResolveFormatDepth : image.format;
  if (image.format != wanted ||
      (!call.depth && image.format != kResolveFormatRgba8 && image.format != kResolveFormatRgba16F))
    return;
  // Only what the policy allows of the rows this copy wrote.
  const uint32_t x0 = Min(plan.x0, image.width);
  const uint32_t x1 = Min(plan.x1, image.width);
  // With 720 image rows, a plan for the whole image and a copy that covered rows 256 to 512, y0
  // becomes max(0, 256) and y1 min(720, 512): only the band just resolved is written.
  const uint32_t y0 = Max(Min(plan.y0, image.rows), info.top);
  const uint32_t y1 = Min(Min(plan.y1, image.rows), info.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  ArmFencedWriteback(context, key, image, call, x0, x1, y0, y1);
}

LogBudget& TimedOut() {
  static LogBudget budget;
  return budget;
}

// Colour only, and it returns after guest memory is written or a fenced record is armed. Unlike
// WriteBackFenced it does not cut the rows to those of this copy: the plan's whole rectangle is
// written. ResolvedImageLock must not be held, as Snapshot takes it.
void WriteBackNow(DrawContext& context, const ResolveCall& call, const WritebackPlan& plan) {
  const uint32_t key = call.destination.key;
  ImageSnapshot image;
  if (!Snapshot(key, image)) return;
  if (image.format != kResolveFormatRgba8 && image.format != kResolveFormatRgba16F) return;
  const uint32_t x0 = Min(plan.x0, image.width);
  const uint32_t x1 = Min(plan.x1, image.width);
  const uint32_t y0 = Min(plan.y0, image.rows);
  const uint32_t y1 = Min(plan.y1, image.rows);
  if (x0 >= x1 || y0 >= y1) return;

  // The copy into the image must have reached the GPU before the read-back copies it. A wait
  // that runs out here is no loss: the queue keeps the read-back behind it anyway.
  BeginFrame(context);
  SplitCommandList(context);
  SubmitAndWait(nullptr);

  // The pitch is that of the full host width, because the whole image is copied and the rectangle
  // is picked out on the CPU afterwards.
  const uint32_t rowPitch = RowPitchFor(image.hostWidth, image.format);
  ComPtr<ID3D12Resource> readback;
  CreateBufferResource(readback, uint64_t{image.hostHeight} * rowPitch, D3D12_HEAP_TYPE_READBACK,
                       D3D12_RESOURCE_STATE_COPY_DEST);
  // A list of its own instead of the thread's recorder, since this copy has to be submitted and
  // finished before the function returns.
  ID3D12GraphicsCommandList* list = AcquirePooledList();
  ID3D12Resource* resource = image.resource.Get();
  const D3D12_RESOURCE_BARRIER toSource =
      TransitionBarrier(resource, kImageRest, D3D12_RESOURCE_STATE_COPY_SOURCE, 0);
  list->ResourceBarrier(1, &toSource);
  const HostBox whole{0, 0, image.hostWidth, image.hostHeight};
  const rec::Copy copy =
      CopyToReadback(resource, readback.Get(), image.format, rowPitch, whole, false);
  list->CopyTextureRegion(&copy.dst, 0, 0, 0, &copy.src, nullptr);
  const D3D12_RESOURCE_BARRIER back =
      TransitionBarrier(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, kImageRest, 0);
  list->ResourceBarrier(1, &back);
  list->Close();
  if (!SubmitAndWait(list)) {
    // The GPU may still be copying: nothing is read, the buffer lives until the slot's fence,
    // and a fence-ordered record writes the image once the GPU is done.
    DeferRelease(std::move(readback));
    if (TimedOut().Take(kLoggedProblems))
      LogPrintf("resolve: write-back of %08X waits for the GPU: written behind the fence instead",
                key);
    // The copy is recorded afresh into the record's own buffer, since the first one has just been
    // given up. The rectangle is already cut to the image, as ArmFencedWriteback requires.
    ArmFencedWriteback(context, key, image, call, x0, x1, y0, y1);
    return;
  }

  void* mapped = nullptr;
  if (FAILED(readback->Map(0, nullptr, &mapped)) || mapped == nullptr) return;
  // The host texels under the rectangle, handed over as a picture of their own.
  const HostBox box = BoxOf(image, x0, x1, y0, y1);
  // For a box at (200, 100) in an image 2560 texels wide with 4 bytes each, the pitch is 10240 and
  // the first byte lies at 100 x 10240 + 200 x 4 = 1024800.
  const uint8_t* at = static_cast<const uint8_t*>(mapped) + uint64_t{box.y} * rowPitch +
                      uint64_t{box.x} * TexelBytes(image.format);
  WritebackToGuest(at, rowPitch, image.format, box.width, box.rows, key, image.width,
                   call.destInfo, 0, kWritebackDepthUnorm24, x0, x1, y0, y1);
  // The empty range tells D3D12 that the CPU changed nothing in the buffer.
  const D3D12_RANGE nothingWritten = {0, 0};
  readback->Unmap(0, &nothingWritten);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // Without a new baseline the next stale check would find the bytes just written, take them for
    // reused memory and refuse the image. The entry is looked up again because the lock was free
    // during the wait.
    TakeResolvedBaseline(GetResolvedImage(key), key, FrameCounter());
  }
  LogPrintf("resolve: wrote %ux%u back to guest memory at %08X (format %u, endian %u, swap %u)",
            image.width, image.rows, key, call.destFormat, call.destInfo & 7,
            (call.destInfo >> 24) & 1);
}

}  // namespace

ResolveInfo DescribeResolve(const ResolveCall& call) {
  ResolveInfo info;
  std::memset(&info, 0, sizeof info);
  const ResolveDestination& destination = call.destination;
  // A band that starts below the image's first row reports its own destination address, while the
  // key names the image that holds it.
  info.address =
      destination.bandRow != 0 ? (call.destBase & 0x1FFFFFFF) : destination.key;
  info.width = destination.width;
  info.rows = destination.rows;
  info.guestFormat = call.destFormat;
  info.depth = call.depth ? 1 : 0;
  // Bits 16 and 17 give the sample count: 1 means 2 samples, 2 means 4, and 0 or 3 count as one
  // sample.
  const uint32_t msaa = (call.surfaceInfo >> 16) & 3;
  info.samples = msaa == 2 ? 4 : (msaa == 1 ? 2 : 1);
  // Rows of the image, not of the band: a rectangle from 0 to 256 with bandRow 256 gives 256 to
  // 512. The sum is signed and 64-bit, so a negative top is seen as such and becomes 0.
  const int64_t top = int64_t{call.rect.top} + destination.bandRow;
  const int64_t bottom = int64_t{call.rect.bottom} + destination.bandRow;
  info.top = top > 0 ? static_cast<uint32_t>(top) : 0;
  info.bottom = bottom > 0 ? static_cast<uint32_t>(bottom) : 0;
  return info;
}

// "1280x720,abc,640x360" gives two sizes. An empty text is one empty piece, which sscanf does not
// accept, so the list stays empty.
std::vector<WritebackSize> ParseResolveWriteback(const char* text) {
  std::vector<WritebackSize> sizes;
  if (text == nullptr) return sizes;
  const std::string all(text);
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
    unsigned width = 0;
    unsigned rows = 0;
    if (std::sscanf(piece.c_str(), "%ux%u", &width, &rows) == 2) sizes.push_back({width, rows});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sizes;
}

uint64_t ParseResolveWritebackMax(const char* text) {
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

WritebackPlan DecideWriteback(const ResolveInfo& info, const GuestRect& rect, uint32_t destFormat,
                              const WritebackRules& rules, WritebackCallback callback) {
  // Starts as no write-back over the whole image. The far edges are the largest uint32_t, which
  // both paths cut to the image size, so a callback may leave the rectangle alone.
  WritebackPolicy policy = {kWritebackNone, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  if (callback != nullptr) {
    callback(&policy, &info);
  } else if (info.depth == 0 && !(destFormat != 6 && rules.eightOnly) && rect.left == 0 &&
             rect.top == 0 && rules.sizes != nullptr) {
    for (const WritebackSize& size : *rules.sizes)
      if (size.width == info.width && size.rows == info.rows) policy.mode = kWritebackNow;
  }
  // Also applies when a callback left the mode at none. A limit of 921600 admits 1280 x 720
  // exactly but not 1280 x 721; a limit of 0 admits only images without pixels, which Snapshot
  // refuses.
  if (policy.mode == kWritebackNone &&
      uint64_t{info.width} * info.rows <= rules.maxPixels)
    policy.mode = kWritebackFenced;

  WritebackPlan plan;
  plan.x0 = policy.x0;
  plan.y0 = policy.y0;
  plan.x1 = policy.x1;
  plan.y1 = policy.y1;
  const bool allowed = destFormat == 6 || !rules.eightOnly;
  // An immediate request for depth gets no path at all and is not turned into a fenced one. Depth
  // on the fenced path is not bound by eightOnly, which concerns colour formats.
  if (policy.mode == kWritebackNow && info.depth == 0 && allowed)
    plan.path = WritebackPath::kNow;
  else if (policy.mode == kWritebackFenced && (info.depth != 0 || allowed))
    plan.path = WritebackPath::kFenced;
  return plan;
}

void TakeResolvedBaseline(ResolvedImage& image, uint32_t key, uint64_t frame) {
  if (GetHost().guestBase == nullptr) return;
  uint64_t hash = 0;
  if (!HashGuestUnderImage(image, key, hash)) {
    static LogBudget unreadable;
    if (unreadable.Take(kLoggedProblems))
      LogPrintf("resolve: guest memory under %08X cannot be read; its baseline stays",
                key & 0x1FFFFFFF);
    return;
  }
  // All three fields change only after a successful read. The new frame restarts the period
  // between hashes in DecideStaleStep, and the cleared flag lets lookups return the image again.
  image.baselineHash = hash;
  image.baselineFrame = static_cast<int64_t>(frame);
  image.stale = 0;
}

void RebaselineWrittenImage(uint32_t key) {
  // The lookup without the stale rule: the write-back has just put the image's own bytes in
  // guest memory, so even an image found stale takes its new baseline (and is used again).
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  // This lookup creates nothing, so a key without an image stays without one.
  ResolvedImage* image = FindResolvedImageLocked(key);
  if (image != nullptr) TakeResolvedBaseline(*image, key, FrameCounter());
}

void SetWritebackFenceWaitForTest(WritebackFenceWait wait) {
  FenceWait().store(wait != nullptr ? wait : WaitQueueFenceReached, std::memory_order_release);
}

void ResolveWriteback(DrawContext& context, const ResolveCall& call) {
  const ResolveInfo info = DescribeResolve(call);
  WritebackRules rules;
  rules.eightOnly = LiveSwitches().writeback8888Only.on;
  const WritebackCallback callback = GetHost().resolveWriteback;
  // A host callback takes the place of the size list, but the pixel limit below holds in both
  // cases.
  if (callback == nullptr) rules.sizes = &WritebackSizes();
  rules.maxPixels = WritebackMaxPixels();
  const WritebackPlan plan = DecideWriteback(info, call.rect, call.destFormat, rules, callback);
  switch (plan.path) {
    case WritebackPath::kNow:
      // A draw piece's list is submitted only once every piece has recorded, so a wait here
      // would read the image before its copy ran: the piece writes back behind the fence.
      if (CurrentRecordingState(context).inPiece) {
        WriteBackFenced(context, call, info, plan);
        break;
      }
      WriteBackNow(context, call, plan);
      break;
    case WritebackPath::kFenced:
      WriteBackFenced(context, call, info, plan);
      break;
    case WritebackPath::kNone:
      break;
  }
}

}  // namespace quab2gpu

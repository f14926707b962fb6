// The write-back of a resolve into guest memory: the policy (the host's answer, else the
// switches), the synchronous path that copies the image back before the resolve returns,
// and the fence-ordered path that arms a Writeback record of the frame slot.
//
// Switches: MOVRA_RESOLVE_WRITEBACK ("WxH,WxH,...": images of these sizes are written back at
// once; read once), MOVRA_RESOLVE_WRITEBACK_MAX (decimal: images of at most this many pixels are
// written back behind the fence when nothing else asked; read once, 0 by default),
// MOVRA_WRITEBACK_8888_ONLY (live: only 8_8_8_8 colour destinations), MOVRA_WRITEBACK_POINT
// (live: point sampling instead of the box filter, edram/guest_writeback.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/host_table.h"
#include "edram/resolve_call.h"

namespace quab2gpu {

struct DrawContext;
struct ResolvedImage;

// Drawing thread, ResolvedImageLock not held (the synchronous path waits on the GPU): the
// write-back step of the resolve for the image at call.destination.key, after its flags were set.
void ResolveWriteback(DrawContext& context, const ResolveCall& call);

// The parts of the step on plain values.

// What the host is told of the resolve: padding zeroed, top and bottom the image rows the copy
// covered (negative rows as 0).
ResolveInfo DescribeResolve(const ResolveCall& call);

struct WritebackSize {
  uint32_t width;
  uint32_t rows;
  friend bool operator==(const WritebackSize&, const WritebackSize&) = default;
};
// MOVRA_RESOLVE_WRITEBACK's text (null: unset): cut at each comma, every piece that sscanf reads
// with "%ux%u" as two numbers gives a size, others are skipped.
std::vector<WritebackSize> ParseResolveWriteback(const char* text);
// MOVRA_RESOLVE_WRITEBACK_MAX's text (null: unset) by strtoull; 0 when unset.
uint64_t ParseResolveWritebackMax(const char* text);

enum class WritebackPath : uint8_t { kNone, kNow, kFenced };
struct WritebackPlan {
  WritebackPath path = WritebackPath::kNone;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // guest pixels of the image that may be written
};
struct WritebackRules {
  bool eightOnly = false;                         // MOVRA_WRITEBACK_8888_ONLY
  const std::vector<WritebackSize>* sizes = nullptr;  // MOVRA_RESOLVE_WRITEBACK
  uint64_t maxPixels = 0;                          // MOVRA_RESOLVE_WRITEBACK_MAX
};
using WritebackCallback = void (*)(WritebackPolicy* out, const ResolveInfo* resolve);
// The decision: the host's callback when there is one (its rectangle, the whole image
// otherwise), else the switches; then the size limit for what nothing asked for; then which
// path the mode and the format allow. `rect` is the resolve's rectangle before any band row.
WritebackPlan DecideWriteback(const ResolveInfo& info, const GuestRect& rect, uint32_t destFormat,
                              const WritebackRules& rules, WritebackCallback callback);

// ResolvedImageLock held. A new content baseline of the guest memory under the image at `key`
// for frame `frame`: ContentHash over max(64, min(width x rows x bytesPerPixel, 4 MiB)) bytes
// at stride 256, inside the physical view, read guarded; stale cleared. A range that cannot be
// read keeps the old baseline (logged, a few times).
void TakeResolvedBaseline(ResolvedImage& image, uint32_t key, uint64_t frame);
// Frame begin, ResolvedImageLock not held: TakeResolvedBaseline at the current frame counter
// for the image at `key`, when it exists.
void RebaselineWrittenImage(uint32_t key);

// Tests: the wait of the synchronous path for the frame fence to reach `value`; true when it
// did. Null puts back the renderer's WaitQueueFence with its time-out.
using WritebackFenceWait = bool (*)(uint64_t value, uint32_t milliseconds);
void SetWritebackFenceWaitForTest(WritebackFenceWait wait);

}  // namespace quab2gpu

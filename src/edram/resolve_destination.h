// Where a resolve's copy lands: an image of its own at the destination, a column of a wider
// image (a strip drawn with a negative window offset, or found by its destination address), or
// a band (whole rows) of an image resolved in the last frames; and the column traces that explain
// these decisions.
#pragma once

#include <cstdint>

#include "edram/resolve_call.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, ResolvedImageLock held. Fills call.destination from the call's registers,
// rectangle, bytes per pixel, host format and frame, the thread's BigPassWidth and the resolved
// images; logs the band lines on the traced frame and the column decision line.
void DecideResolveDestination(DrawContext& context, ResolveCall& call);

// Drawing thread. The column trace of a resolve whose rectangle is empty ("dropped: rect ...
// outside the tile").
void TraceResolveOutsideTile(const ResolveCall& call);
// Drawing thread. The column trace of a copy dropped for an empty copy rectangle or a full
// descriptor range ("column: blit to ... dropped").
void TraceResolveBlitDropped(const ResolveCall& call, const GuestRect& copyRect,
                             uint32_t usedDescriptors);

// Any thread. The trace counter shared by the decision line and the clear line: increments it
// and tells whether the line may be written (the counter was below the limit).
bool TakeColumnDecisionLine();

}  // namespace quab2gpu

// The clears of a resolve: the bound host colour and depth surfaces cleared over the resolve's
// rectangle scaled to host pixels, extended to the pass where the guest clears whole rows of it,
// handed to the tile merge for the first predicated tile, and the aliased colour clear after a
// depth clear to zero.
#pragma once

#include "edram/resolve_call.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, the resolve's last step (also when it copied nothing): the clears that
// RB_COPY_CONTROL bits 8 and 9 ask for, recorded on the thread's recorder.
void ResolveClears(DrawContext& context, const ResolveCall& call);

}  // namespace quab2gpu

// The write-back of a resolve into guest memory: the policy (the host's answer, else the
// switches), the synchronous path that copies the whole image back before the resolve returns,
// and the fence-ordered path that arms a Writeback record of the frame slot.
#pragma once

#include <cstdint>

#include "edram/resolve_call.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, ResolvedImageLock not held (the synchronous path waits on the GPU): the
// write-back step of the resolve for the image at call.destination.key, after its flags were set.
void ResolveWriteback(DrawContext& context, const ResolveCall& call);

}  // namespace quab2gpu

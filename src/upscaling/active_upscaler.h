// The name of the upscaler at work, published to the environment as MOVRA_ACTIVE for the host
// and the tools that watch the process.
#pragma once

#include <string_view>

namespace quab2gpu {

// Frame-recording thread. Sets MOVRA_ACTIVE to `name` when it differs from the name published
// last; an empty name removes the variable.
void PublishActiveUpscaler(std::string_view name);

}  // namespace quab2gpu

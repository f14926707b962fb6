// The fixed HLSL texts every translated shader is built from, embedded at build time from
// src/shaders/. Any thread; the views point at static storage and stay valid for the process.
#pragma once

#include <string_view>

namespace quab2gpu {

// Constants, resources, samplers and the helpers the emitters call; heads every shader.
std::string_view ShaderPrelude();
// The sampler table and TFetch2D, appended after the prelude when MOVRA_LEAN_FETCH is set.
std::string_view LeanFetchText();
// Follows every vertex body: closes GuestVS, adds its three-argument form and the vertex main.
std::string_view VertexEpilogue();
// Follows every pixel body: alpha test, alpha to mask and the target's limits on oC[0].
std::string_view PixelAlphaTestTail();

}  // namespace quab2gpu

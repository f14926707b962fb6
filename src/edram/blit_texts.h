// The HLSL of the resolve blits, embedded at build time from src/shaders/ (blit_common.hlsl
// followed by blit.hlsl or blit_ms.hlsl). Any thread; the views point at static storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quab2gpu {

// The blits from a single-sample surface: entry points vs, ps, psPack and psColor.
std::string_view BlitShaderText();

// The blits from a multisampled surface (entry points vs, ps and psColor), without the line
// that defines SAMPLES.
std::string_view BlitMsShaderBody();

// "#define SAMPLES <samples>\n" followed by BlitMsShaderBody().
std::string BlitMsShaderText(uint32_t samples);

}  // namespace quab2gpu

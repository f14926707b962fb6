// The overlay's HLSL, compiled at run time into "vs_main" and "ps_main".
#pragma once

#include <string_view>

namespace quab2gpu {

std::string_view OverlayShaderText();

}  // namespace quab2gpu

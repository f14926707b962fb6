// The HLSL of the front-image passes, embedded at build time from src/shaders/display_passes.hlsl
// (entry points vs, psGamma and psView). Any thread; the view points at static storage.
#pragma once

#include <string_view>

namespace quab2gpu {

std::string_view DisplayPassShaderText();

}  // namespace quab2gpu

// The motion-vector variants of compiled shaders, which a temporal upscaler's draws are drawn
// with. Variants are not made yet: a shader has one only when something set it.
#pragma once

namespace quab2gpu {

struct CompiledShader;

// Drawing thread. The motion-vector variant of `shader`, or null when it has none.
CompiledShader* GetMotionVariant(CompiledShader* shader);

}  // namespace quab2gpu

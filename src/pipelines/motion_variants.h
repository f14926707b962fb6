// The motion-vector variants of compiled shaders, which a temporal upscaler's scene draws are
// drawn with: the vertex variant also evaluates the guest program with last frame's constants
// and jitters its position, the pixel variant writes a motion vector and a reactivity value
// beside its colour. A variant is made once per base shader (its canonical base, or itself)
// by editing the base's translated text at fixed anchor lines, then compiled, cached and looked
// up like any other shader under its own cache key.
#pragma once

#include <string>

namespace quab2gpu {

struct CompiledShader;

// Drawing thread, not holding the shader lock (it takes it). The motion-vector variant of
// `shader`, or null when none can be made. The variant may still be pending: use it only once
// its state is 1. Records live until the process ends.
CompiledShader* GetMotionVariant(CompiledShader* shader);

// Caller holds the shader lock (EnsurePipeline). GetMotionVariant without taking the lock.
CompiledShader* GetMotionVariantLocked(CompiledShader* shader);

// Any thread. The motion-vector variant of a translated stage's text; empty when one of the
// anchor lines the edit needs is missing (a pixel shader that writes depth, for one).
std::string MotionVariantText(const std::string& hlsl, bool isPixel);

}  // namespace quab2gpu

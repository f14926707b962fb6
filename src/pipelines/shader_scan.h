// The background scan of guest memory for shader programs that no draw has used yet.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Renderer start-up, once: starts the shader-scan thread.
void StartShaderScanThread();

// A drawing thread that meets an unknown shader or waits, before the precompile has ended. Scans
// guest physical memory once with `threads` (1 to 16) workers; the shaders found join the found
// list.
void ScanGuestShaders(uint32_t threads);

}  // namespace quab2gpu

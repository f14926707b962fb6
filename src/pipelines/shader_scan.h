// The background scan of guest memory for shader programs that no draw has used yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quab2gpu {

// One shader found in guest memory.
struct FoundShader {
  uint8_t pixel = 0;           // 1 pixel shader, 0 vertex shader
  std::vector<uint8_t> bytes;  // the dwords the program uses, as they lie in guest memory
};

// Renderer start-up, once: starts the shader-scan thread.
void StartShaderScanThread();

// A drawing thread that meets an unknown shader or waits, before the precompile has ended. Scans
// guest physical memory once with `threads` (1 to 16) workers; the shaders found join the found
// list.
void ScanGuestShaders(uint32_t threads);

// Any thread. Moves up to `max` found shaders, oldest first, to the end of `out`; false (and
// `out` unchanged) when the found list was empty.
bool TakeFoundShaders(std::vector<FoundShader>& out, size_t max);

}  // namespace quab2gpu

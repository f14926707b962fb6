// The per-thread levels in front of GetShader, and the shaders' microcode files read back.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

struct CompiledShader;

// Any thread. The record of `hash`, never null: from this thread's 64-slot table or map without
// a lock (promoting a pending compile unless `background`), else through GetShader under the
// shader lock. The microcode is read only on a miss.
CompiledShader* GetShaderCached(uint64_t hash, const std::vector<uint32_t>& microcode,
                                bool isPixel, bool background);

// Any thread. Fills `words` from the shader's ".ucode" file (stage 0 vertex, 1 pixel); false
// when the file is missing (words untouched), empty, or not the shader its name says.
bool LoadShaderMicrocode(uint32_t stage, uint64_t hash, std::vector<uint32_t>& words);

// What GetShaderCached did on the calling thread since the thread began: misses took the
// shader lock once each, promotions are the hits that called PromoteShaderCompile.
struct ShaderLookupCounts {
  uint64_t misses = 0;
  uint64_t promotions = 0;
};
ShaderLookupCounts ThreadShaderLookupCounts();

}  // namespace quab2gpu

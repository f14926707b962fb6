// The shaders the compile workers get ahead of any draw that needs them: the game glue's static
// shaders and the seed list's vertex-shader variants (PrecompileStaticShaders, warmup.h) and
// the shaders the guest-memory scan finds (CompilePendingShaders, pipeline_work.h). Each is named
// by the shader hash over its first UcodeProgramLength words, as the shader intake names it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quab2gpu {

struct StaticShader;
struct StaticVertexRegistry;

// Any thread. The static and found shaders handed to the compile workers so far this run.
bool InStaticShaderSet(uint64_t hash);

// Any thread. The static-shader compile wait's progress, read by the progress overlay: records
// the wait watches and those of them no longer pending; the total is 0 outside the wait.
std::atomic<uint32_t>& StaticShaderTotal();
std::atomic<uint32_t>& StaticShaderDone();

// What one seed "V" line gives, for the counts of the static phase's log line.
struct SeedVariant {
  bool variant = false;  // a "V " line
  bool rebuilt = false;  // its base is known and the patched words carry the line's hash
  uint64_t hash = 0;     // the line's variant hash
  std::vector<uint32_t> microcode;  // rebuilt: the first UcodeProgramLength patched words
};

// Any thread; takes the registry's lock. Rebuilds the vertex shader of the "V" line `line`
// (`length` characters, no newline needed) from its base in `registry`: "V base variant", then
// items " index:word0.word1.word2" that replace three-word instruction `index` (words past the
// base's end are left as they are).
SeedVariant RebuildSeedVariant(const char* line, size_t length, StaticVertexRegistry& registry);

// Any thread; takes the registry's lock. Enters a static vertex shader (its first
// UcodeProgramLength words) as a base for "V" lines, once per hash.
void RegisterStaticVertexBase(StaticVertexRegistry& registry, uint64_t hash,
                              const std::vector<uint32_t>& microcode);

}  // namespace quab2gpu

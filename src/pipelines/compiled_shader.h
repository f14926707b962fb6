// The compiled form of every guest shader the renderer meets: the record, the process-wide shader
// map and its lock, GetShader (the one place a record is made), the override aliases and the
// counters the progress overlay prints.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "pipelines/pipeline_key.h"
#include "translator/shader_translator.h"

namespace quab2gpu {

// One per shader hash, owned by the shader map until the process ends, so pointers to it never
// dangle. Fields other than `state` are written under the shader lock by GetShader (and `blob`
// by the compile worker before it stores `state`); `state` is read without a lock, and `blob`
// may be read by whoever has seen `state` equal to 1.
struct CompiledShader {
  std::atomic<int32_t> state{0};  // 0 pending, 1 ready (blob valid), 2 failed (final)
  uint64_t hash = 0;              // the key in the shader map: guest hash or override alias
  uint64_t cacheKey = 0;          // FNV-1a of the final HLSL; a variant carries its base's
  bool isPixel = false;
  std::vector<uint32_t> microcode;  // as passed to GetShader (guest byte order)
  Microsoft::WRL::ComPtr<ID3DBlob> blob;
  TranslatedShader translated;
  CompiledShader* canonicalBase = nullptr;  // a variant's base, whose HLSL and blob it shares
  CompiledShader* motionVariant = nullptr;
  bool isMotionVariant = false;
  uint32_t rewriteId = 0;  // Host::rewriteShader's id; 0 when not rewritten
};

// The shader lock: guards the shader map, the canonical and compiled-blob maps, every record's
// GetShader-written fields and the pipeline map.
std::mutex& ShaderLock();

// Caller holds the shader lock. The record of `hash`, never null; makes, translates and either
// readies (variant, compiled-blob map, cache file) or queues a new one. `background`: the
// caller does not wait for it (chooses the queue, suppresses promotion).
CompiledShader* GetShader(uint64_t hash, const std::vector<uint32_t>& microcode, bool isPixel,
                          bool background);

// Any thread not holding the shader lock (it takes it). The record of `hash` in the shader
// map, or null.
CompiledShader* FindShader(uint64_t hash);

// Caller holds the shader lock. The record of `hash` in the shader map, or null.
CompiledShader* FindShaderLocked(uint64_t hash);

// Any thread not holding the shader lock (it takes it). Entries of the shader map.
size_t ShaderMapSize();

// Any thread not holding the shader lock (it takes it). The HLSL text of the record of `hash`,
// its canonical base's for a variant; empty when the hash has no record.
std::string GetShaderSource(uint64_t hash);

// Any thread. The key vertex shaders share when they differ only in the layout of their vertex
// fetches: FNV-1a 64 (basis 0x5A17) over the program's words with every vertex fetch's
// fetch-constant slot, format, stride and offset fields cleared, up to the first exec end.
uint64_t CanonicalShaderKey(const UcodeProgram& program);

// Any thread. The override alias of `hash`, or `hash` itself; no lock while no override exists.
uint64_t ShaderOverrideAlias(uint64_t hash);
// Any thread. `hash` is an override alias issued at any time in this run.
bool HasShaderOverride(uint64_t hash);
// Any thread. Registers `text` for `hash` under a fresh alias and returns it; an empty text
// removes the override and returns 0.
uint64_t SetShaderOverride(uint64_t hash, const std::string& text);
// Any thread. The override text stored for alias `alias`; empty when none.
std::string ShaderOverrideText(uint64_t alias);

// Frame-ending thread (pipelines/seed_pipelines.cpp). True when the seed key may leave the
// waiting list: its pipeline is known, or both shaders are ready and its build was started
// (`built` counts those, at most 48 a pass).
bool SeedListedPipeline(uint32_t& built, const PipelineKey& key);

// Caller holds the shader lock. The compiled-blob map's code for `cacheKey`, or null.
Microsoft::WRL::ComPtr<ID3DBlob> FindCompiledBlob(uint64_t cacheKey);
// Caller holds the shader lock. Enters `blob` as the code of `cacheKey` unless one is there.
void EnterCompiledBlob(uint64_t cacheKey, const Microsoft::WRL::ComPtr<ID3DBlob>& blob);
// Caller holds the shader lock. False once the cache folder could not be made.
bool ShaderDiskCacheOn();

// Records made ready by GetShader itself (variants, compiled-blob hits, cache-file reads).
std::atomic<uint32_t>& ShadersFromCache();

}  // namespace quab2gpu

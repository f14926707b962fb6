// The record of a run's shaders and pipelines that the next start prepares ahead of use, kept in
// "pipelines.manifest": "V" lines name vertex-shader variants, "P" lines pipeline keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct Manifest {
  std::mutex lock;  // guards the three sets once the renderer is ready
  std::unordered_set<uint64_t> recordedShaders;
  std::unordered_set<uint64_t> variantLines;  // vertex hashes that have a "V" line
  std::unordered_set<PipelineKey, PipelineKeyHasher> knownPipelines;

  // Any thread (EnsurePipeline, under the shader lock). Once per hash a run: posts the
  // shader's ".ucode" file and, for a new vertex shader, its "V" line search. With a read-only
  // cache folder only the sets are filled.
  void RecordShader(bool isPixel, uint64_t hash, const std::vector<uint32_t>& microcode);
  // Any thread. Once per key a manifest: posts its "P" line (not with a read-only cache folder).
  void RecordPipeline(const PipelineKey& key);
};

// Any thread. Hands the job to the manifest writer thread (started on the first post); jobs run
// one at a time in posting order.
void PostManifestJob(std::function<void()> job);
// Shutdown. Waits until the writer's queue is empty and no job runs, or until `deadlineNs`
// (NowNs time); true when it drained.
bool WaitManifestDrained(int64_t deadlineNs);

// "shadercache/%s_%016llx.ucode" ("vs" or "ps") in the cache folder.
std::filesystem::path ShaderMicrocodePath(bool isPixel, uint64_t hash);

// The static vertex shaders the precompile registers, by microcode length in words, in
// registration order; the "V" line search reads them under the lock.
struct StaticVertexShader {
  uint64_t hash = 0;
  std::vector<uint32_t> microcode;
};
struct StaticVertexRegistry {
  std::mutex lock;
  std::unordered_map<size_t, std::vector<StaticVertexShader>> byLength;
  // hash -> (length, position in byLength[length]), so each shader is registered once.
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> byHash;
};
StaticVertexRegistry& ProcessStaticVertexRegistry();

// The process's one manifest; lives until the process ends.
Manifest& ProcessManifest();

// The writer's jobs, on the manifest writer thread. WriteShaderRecord writes
// the ".ucode" file at `path` when it is absent and, with `variantCheck`, appends the shader's
// "V" line when a static relative gives one; WritePipelineRecord appends the key's "P" line.
// Before its first append to a manifest file the writer ends an unfinished last line an earlier
// run left, so a torn line never runs into a new one.
void WriteShaderRecord(const std::filesystem::path& path, const std::vector<uint32_t>& microcode,
                       bool variantCheck, uint64_t hash);
void WritePipelineRecord(const PipelineKey& key);

// Any thread; takes the registry's lock. The "V" line (no newline) naming the static vertex
// shader of the same length that differs from `microcode` in the fewest three-word
// instructions, at most 32 (the first such on a tie); empty when there is none or it is
// identical.
std::string VariantLine(StaticVertexRegistry& registry, uint64_t hash,
                        const std::vector<uint32_t>& microcode);

enum class ManifestLineKind { kIgnored, kVariant, kPipeline };

struct ManifestLine {
  ManifestLineKind kind = ManifestLineKind::kIgnored;
  uint64_t variantHash = 0;  // kVariant: the vertex-shader hash (the line's second number)
  PipelineKey key;           // kPipeline: polygon offset rounded unless exactDepthBias
};

// One line of the file, without its newline: "V base variant" (two hexadecimal numbers), else
// "P vertex pixel blend depth mode flags [scale [offset]]" (at least six), else ignored.
ManifestLine ReadManifestLine(const char* line, bool exactDepthBias);

// Start-up, before any pipeline is recorded (no lock taken). Reads the file line by line into
// the manifest's sets and appends every "P" key new to knownPipelines to `rebuild`. A file that
// does not open adds nothing.
void LoadManifest(const std::filesystem::path& path, Manifest& manifest,
                  std::vector<PipelineKey>& rebuild, bool exactDepthBias);

}  // namespace quab2gpu

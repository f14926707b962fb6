// The record of a run's shaders and pipelines that the next start prepares ahead of use, kept in
// "pipelines.manifest": "V" lines name vertex-shader variants, "P" lines pipeline keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "pipelines/pipeline_key.h"

namespace quab2gpu {

struct Manifest {
  std::mutex lock;  // guards the three sets once the renderer is ready
  std::unordered_set<uint64_t> recordedShaders;
  std::unordered_set<uint64_t> variantLines;  // vertex hashes that have a "V" line
  std::unordered_set<PipelineKey, PipelineKeyHasher> knownPipelines;
};

// The process's one manifest; lives until the process ends.
Manifest& ProcessManifest();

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

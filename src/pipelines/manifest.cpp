#include "pipelines/manifest.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace quab2gpu {

Manifest& ProcessManifest() {
  static Manifest* manifest = new Manifest;  // writer jobs may still run while the process exits
  return *manifest;
}

ManifestLine ReadManifestLine(const char* line, bool exactDepthBias) {
  ManifestLine read;
  unsigned long long first = 0;
  unsigned long long second = 0;
  if (std::sscanf(line, "V %llx %llx", &first, &second) == 2) {
    read.kind = ManifestLineKind::kVariant;
    read.variantHash = second;
    return read;
  }
  unsigned int words[6] = {};
  const int fields = std::sscanf(line, "P %llx %llx %x %x %x %x %x %x", &first, &second,
                                 &words[0], &words[1], &words[2], &words[3], &words[4], &words[5]);
  if (fields < 6) return read;
  read.kind = ManifestLineKind::kPipeline;
  read.key.vsHash = first;
  read.key.psHash = second;
  read.key.blendControl = words[0];
  read.key.depthControl = words[1];
  read.key.mode = words[2];
  read.key.flags = words[3];
  read.key.polyOffsetScale = words[4];
  read.key.polyOffset = RoundPolygonOffset(words[5], exactDepthBias);
  return read;
}

void LoadManifest(const std::filesystem::path& path, Manifest& manifest,
                  std::vector<PipelineKey>& rebuild, bool exactDepthBias) {
  std::ifstream file(path);
  if (!file) return;
  std::string line;
  while (std::getline(file, line)) {
    const ManifestLine read = ReadManifestLine(line.c_str(), exactDepthBias);
    if (read.kind == ManifestLineKind::kVariant) {
      manifest.variantLines.insert(read.variantHash);
    } else if (read.kind == ManifestLineKind::kPipeline) {
      if (manifest.knownPipelines.insert(read.key).second) rebuild.push_back(read.key);
    }
  }
}

}  // namespace quab2gpu

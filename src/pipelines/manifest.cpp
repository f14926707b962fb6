/*
 * Remembers which shaders and pipelines a run has met, and hands the file work for new ones to the
 * writer thread. The sets in Manifest do the filtering: a hash or key is acted on when its insert
 * succeeds, so repeats cost one look-up. LoadManifest fills variantLines and knownPipelines from
 * the previous file, which keeps RecordShader and RecordPipeline from appending lines already
 * there. It takes no lock, so it has to finish before other threads start recording.
 */
#include "pipelines/manifest.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "common/config.h"

namespace quab2gpu {

Manifest& ProcessManifest() {
  static Manifest* manifest = new Manifest;  // writer jobs may still run while the process exits
  return *manifest;
}

StaticVertexRegistry& ProcessStaticVertexRegistry() {
  static StaticVertexRegistry* registry = new StaticVertexRegistry;  // read by writer jobs at exit
  return *registry;
}

std::filesystem::path ShaderMicrocodePath(bool isPixel, uint64_t hash) {
  char name[48];
  // Hash 0xff of a vertex shader gives "vs_00000000000000ff.ucode": 25 characters and the
  // terminator, within the 48.
  std::snprintf(name, sizeof(name), "%s_%016llx.ucode", isPixel ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  return GetConfig().cacheDir / "shadercache" / name;
}

void Manifest::RecordShader(bool isPixel, uint64_t hash, const std::vector<uint32_t>& microcode) {
  std::lock_guard<std::mutex> hold(lock);
  if (microcode.empty()) return;
  if (!recordedShaders.insert(hash).second) return;
  // The short circuit keeps pixel hashes out of variantLines; a vertex hash loaded from the
  // manifest fails the insert and skips the search.
  const bool variantCheck = !isPixel && variantLines.insert(hash).second;
  // The sets fill all the same: the seed pipelines and the session library look keys up there.
  if (!CacheFolderWritable()) return;
  // Posted under the lock, so two shaders reach the file in the order they were recorded.
  PostManifestJob([path = ShaderMicrocodePath(isPixel, hash), words = microcode, variantCheck,
                   hash] { WriteShaderRecord(path, words, variantCheck, hash); });
}

void Manifest::RecordPipeline(const PipelineKey& key) {
  std::lock_guard<std::mutex> hold(lock);
  // The insert comes first, so the key is known even when the folder is read-only.
  if (!knownPipelines.insert(key).second || !CacheFolderWritable()) return;
  PostManifestJob([key] { WritePipelineRecord(key); });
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
  // Two hashes and four words are the minimum; "P a b 1 2 3 4" reads six fields and leaves the
  // polygon scale and offset at zero.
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

#include "pipelines/shader_lookup.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "platform/file.h"
#include "platform/thread_slot.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kLookupSlots = 64;

struct LookupSlot {
  uint64_t hash = 0;
  CompiledShader* shader = nullptr;  // null: the slot is empty
};

// One thread's levels in front of GetShader. Records never die, so nothing here is ever
// invalidated; a slot is only overwritten by the next hash that falls on it.
struct ThreadShaderCache {
  LookupSlot slots[kLookupSlots];
  std::unordered_map<uint64_t, CompiledShader*> map;
  ShaderLookupCounts counts;
};

// Made on the thread's first lookup, freed when the thread ends, for threads of the host as
// much as for our own.
struct ThreadShaderCacheTag {};
ThreadShaderCache& ThreadCache() { return ThreadOwned<ThreadShaderCacheTag, ThreadShaderCache>(); }

// Bits 0 to 5 of the hash exclusive-or bits 17 to 22.
constexpr uint32_t LookupSlotOf(uint64_t hash) {
  return static_cast<uint32_t>((hash ^ (hash >> 17)) & (kLookupSlots - 1));
}

}  // namespace

CompiledShader* GetShaderCached(uint64_t hash, const std::vector<uint32_t>& microcode,
                                bool isPixel, bool background) {
  ThreadShaderCache& cache = ThreadCache();
  LookupSlot& slot = cache.slots[LookupSlotOf(hash)];
  CompiledShader* shader = nullptr;
  if (slot.hash == hash && slot.shader != nullptr) {
    shader = slot.shader;
  } else if (auto found = cache.map.find(hash); found != cache.map.end()) {
    shader = found->second;
    slot = {hash, shader};
  }
  if (shader != nullptr) {
    if (!background) {
      ++cache.counts.promotions;
      PromoteShaderCompile(shader);
    }
    return shader;
  }
  // GetShader promotes a record it already holds itself.
  ++cache.counts.misses;
  std::lock_guard lock(ShaderLock());
  shader = GetShader(hash, microcode, isPixel, background);
  cache.map.emplace(hash, shader);
  slot = {hash, shader};
  return shader;
}

ShaderLookupCounts ThreadShaderLookupCounts() { return ThreadCache().counts; }

bool LoadShaderMicrocode(uint32_t stage, uint64_t hash, std::vector<uint32_t>& words) {
  const bool isPixel = stage != 0;
  std::FILE* file = OpenStdioFile(ShaderMicrocodePath(isPixel, hash), "rb");
  if (file == nullptr) return false;
  std::vector<uint32_t> read;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      // Bytes past the last whole word are not part of any instruction.
      read.resize(static_cast<size_t>(size) / sizeof(uint32_t));
      read.resize(std::fread(read.data(), sizeof(uint32_t), read.size(), file));
    }
  }
  std::fclose(file);
  if (read.empty()) {
    words.clear();
    return false;
  }
  // A file cut short by a crash, or copied under another shader's name, would build a shader
  // that is not the one asked for.
  const uint32_t count = static_cast<uint32_t>(read.size());
  const uint64_t found = ShaderHash(read.data(), UcodeProgramLength(read.data(), count),
                                    isPixel ? 1 : 0);
  if (found != hash) {
    LogPrintf("renderer: %s_%016llx.ucode holds shader %016llx; not loaded",
              isPixel ? "ps" : "vs", static_cast<unsigned long long>(hash),
              static_cast<unsigned long long>(found));
    return false;
  }
  words = std::move(read);
  return true;
}

}  // namespace quab2gpu

#include "pipelines/compiled_shader.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "pipelines/compile_queue.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_debug_hooks.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kCanonicalBasis = 0x5A17;
constexpr uint64_t kPixelCacheBasis = 1;
constexpr uint64_t kVertexCacheBasis = 2;
constexpr double kSlowShaderMs = 5.0;

// Shader hash -> record; the records live until the process ends.
using ShaderMap = std::unordered_map<uint64_t, std::unique_ptr<CompiledShader>>;
// Canonical key -> the base record whose translation its variants share (not owning).
using CanonicalShaderMap = std::unordered_map<uint64_t, CompiledShader*>;
// Cache key -> code read from the cache folder, so records of one text share one blob.
using CompiledBlobMap = std::unordered_map<uint64_t, Microsoft::WRL::ComPtr<ID3DBlob>>;

struct ShaderState {
  std::mutex lock;
  ShaderMap shaderMap;
  CanonicalShaderMap canonicalShaderMap;
  CompiledBlobMap compiledBlobMap;
  bool prepared = false;   // the first record's set-up has run
  bool diskCache = true;   // the cache folder exists (or was made)
};

// Never destroyed: compile workers and drawing threads keep using records while the process
// ends, and the blobs must not be released after the compiler's module has gone.
ShaderState& Shaders() {
  static ShaderState* state = new ShaderState;
  return *state;
}

struct OverrideState {
  std::mutex lock;  // the alias lock: taken alone or inside the shader lock
  std::unordered_map<uint64_t, uint64_t> aliases;  // guest shader hash -> alias
  std::unordered_map<uint64_t, std::string> texts;  // alias -> override text
  std::unordered_set<uint64_t> issued;              // every alias of the run
  std::atomic<bool> present{false};                 // aliases is not empty
  uint64_t counter = 0;
};

OverrideState& Overrides() {
  static OverrideState* state = new OverrideState;
  return *state;
}

const char* StageName(bool isPixel) { return isPixel ? "ps" : "vs"; }

// Times one record's making; logs it when it was slow and MOVRA_PERF is on.
class ShaderTimer {
 public:
  explicit ShaderTimer(const CompiledShader& record) : record_(record), start_(NowNs()) {}
  ~ShaderTimer() {
    static Switch perf("MOVRA_PERF");
    const double ms = static_cast<double>(NowNs() - start_) / 1e6;
    if (ms > kSlowShaderMs && perf.on)
      LogPrintf("perf: GetShader %s %016llx took %.1f ms (%s, %zu dwords)",
                StageName(record_.isPixel), static_cast<unsigned long long>(record_.hash), ms,
                label, record_.microcode.size());
  }
  ShaderTimer(const ShaderTimer&) = delete;
  ShaderTimer& operator=(const ShaderTimer&) = delete;

  const char* label = "full";

 private:
  const CompiledShader& record_;
  int64_t start_;
};

// The first record of the process: the cache folder, then the compile workers. A folder that
// cannot be made leaves the run without the disk cache; compiles still run. A read-only cache
// folder is read as it is.
void PrepareFirstRecord(ShaderState& state) {
  state.prepared = true;
  const std::filesystem::path folder = GetConfig().cacheDir / "shadercache";
  std::error_code error;
  if (CacheFolderWritable()) std::filesystem::create_directories(folder, error);
  if (error) {
    state.diskCache = false;
    LogPrintf("renderer: cannot make the shader cache folder %s (%s); shaders are compiled "
              "without it",
              WideToUtf8(folder.wstring()).c_str(), error.message().c_str());
  }
  StartCompileWorkers(CompileWorkerCount(std::thread::hardware_concurrency()));
}

// A vertex shader that shares a ready base's compiled code: its own fetch layout from
// `collected`, everything the draw path reads of the code itself from the base.
void MakeVariant(CompiledShader& record, CompiledShader& base, TranslatedShader&& collected) {
  TranslatedShader& own = record.translated;
  const TranslatedShader& shared = base.translated;
  own.ok = true;
  own.vertexFetchConstants = std::move(collected.vertexFetchConstants);
  own.vertexFetchRecords = std::move(collected.vertexFetchRecords);
  own.textureSlotMask = shared.textureSlotMask;
  own.memoryExport = shared.memoryExport;
  own.constantCount = shared.constantCount;
  std::copy(std::begin(shared.constantMask), std::end(shared.constantMask), own.constantMask);
  own.outputMask = shared.outputMask;
  record.cacheKey = base.cacheKey;
  record.blob = base.blob;
  record.canonicalBase = &base;
  record.rewriteId = base.rewriteId;
  record.state.store(1, std::memory_order_release);
  ShadersFromCache().fetch_add(1);
}

// A translated record's compiled code: shared from memory, read from the cache folder, or
// compiled by the workers.
void FindOrQueueCode(ShaderState& state, CompiledShader& record, bool background) {
  const std::string& hlsl = record.translated.hlsl;
  record.cacheKey = Fnv1a64Seeded(record.isPixel ? kPixelCacheBasis : kVertexCacheBasis,
                                  hlsl.data(), hlsl.size());
  auto known = state.compiledBlobMap.find(record.cacheKey);
  if (known != state.compiledBlobMap.end()) {
    record.blob = known->second;
    record.state.store(1, std::memory_order_release);
    ShadersFromCache().fetch_add(1);
    return;
  }
  if (state.diskCache && ReadShaderBlob(record)) {
    record.state.store(1, std::memory_order_release);
    state.compiledBlobMap.emplace(record.cacheKey, record.blob);
    ShadersFromCache().fetch_add(1);
    return;
  }
  QueueShaderCompile(&record, background);
}

}  // namespace

std::mutex& ShaderLock() { return Shaders().lock; }

std::atomic<uint32_t>& ShadersFromCache() {
  static std::atomic<uint32_t> count{0};
  return count;
}

uint64_t CanonicalShaderKey(const UcodeProgram& program) {
  std::vector<uint32_t> words = program.words;
  for (CfInstruction instruction : program.cf) {
    if (CfIsExec(instruction)) {
      const size_t address = instruction.execAddress();
      const uint32_t slots = std::min<uint32_t>(instruction.execCount(), 6);
      for (uint32_t i = 0; i < slots; ++i) {
        const size_t at = 3 * address + 3 * i;
        if (!instruction.execIsFetch(i) || words.size() < at + 3) continue;
        if ((words[at] & 0x1F) != 0) continue;  // a texture fetch keeps its fields
        // The fetch constant (bits 20 to 26) and the two bits above it; registers and the
        // source swizzle stay. Of the other two words only the predicate bits stay.
        words[at] &= 0xE00FFFE0u;
        words[at + 1] &= 0x80000000u;
        words[at + 2] &= 0x80000000u;
      }
    }
    if (CfIsExecEnd(instruction)) break;
  }
  return Fnv1a64Seeded(kCanonicalBasis, words.data(), words.size() * sizeof(uint32_t));
}

CompiledShader* GetShader(uint64_t hash, const std::vector<uint32_t>& microcode, bool isPixel,
                          bool background) {
  ShaderState& state = Shaders();
  auto found = state.shaderMap.find(hash);
  if (found != state.shaderMap.end()) {
    if (!background) PromoteShaderCompile(found->second.get());
    return found->second.get();
  }
  if (!state.prepared) PrepareFirstRecord(state);

  // Stored before translation: every later request for the hash finds this record.
  CompiledShader& record =
      *state.shaderMap.emplace(hash, std::make_unique<CompiledShader>()).first->second;
  record.hash = hash;
  record.isPixel = isPixel;
  record.microcode = microcode;
  ShaderTimer timer(record);

  UcodeProgram program;
  ParseUcodeProgram(program, microcode.data(), static_cast<uint32_t>(microcode.size()),
                    isPixel ? 1 : 0);

  // With vertex-fetch formats read from constants, one compiled shader serves every layout.
  static Switch noCanonical("MOVRA_NO_CANONICAL");
  bool candidate = false;
  uint64_t canonicalKey = 0;
  if (!isPixel && !noCanonical.on && !StaticVertexFetch() && !HasShaderOverride(hash))
    canonicalKey = CanonicalShaderKey(program);
  if (canonicalKey != 0) {
    candidate = true;
    auto base = state.canonicalShaderMap.find(canonicalKey);
    if (base == state.canonicalShaderMap.end()) {
      timer.label = "full, new canonical";
    } else if (base->second->state.load(std::memory_order_acquire) == 1) {
      timer.label = "full, layout fallback";
      TranslatedShader collected;
      if (CollectVertexFetches(program, collected)) {
        MakeVariant(record, *base->second, std::move(collected));
        timer.label = "variant";
        return &record;
      }
    } else {
      timer.label = "full, base not ready";
    }
  }

  record.translated = TranslateShader(program);
  if (candidate && record.translated.ok) {
    TranslatedShader scratch;
    if (CollectVertexFetches(program, scratch)) state.canonicalShaderMap.emplace(canonicalKey, &record);
  }

  if (record.translated.ok) {
    const Host& host = GetHost();
    if (host.rewriteShader != nullptr)
      record.rewriteId =
          static_cast<uint32_t>(host.rewriteShader(hash, &record.translated.hlsl, isPixel));
    ShaderDebugHooks(record);
    FindOrQueueCode(state, record, background);
  } else {
    LogPrintf("renderer: %s %016llx not translated: %s", StageName(isPixel),
              static_cast<unsigned long long>(hash), record.translated.error.c_str());
    DumpFailedMicrocode(record);
    record.state.store(2, std::memory_order_release);
  }
  return &record;
}

CompiledShader* FindShader(uint64_t hash) {
  ShaderState& state = Shaders();
  std::lock_guard lock(state.lock);
  auto found = state.shaderMap.find(hash);
  return found == state.shaderMap.end() ? nullptr : found->second.get();
}

CompiledShader* FindShaderLocked(uint64_t hash) {
  ShaderState& state = Shaders();
  auto found = state.shaderMap.find(hash);
  return found == state.shaderMap.end() ? nullptr : found->second.get();
}

size_t ShaderMapSize() {
  ShaderState& state = Shaders();
  std::lock_guard lock(state.lock);
  return state.shaderMap.size();
}

std::string GetShaderSource(uint64_t hash) {
  ShaderState& state = Shaders();
  std::lock_guard lock(state.lock);
  auto found = state.shaderMap.find(hash);
  if (found == state.shaderMap.end()) return {};
  const CompiledShader* record = found->second.get();
  if (record->canonicalBase != nullptr) record = record->canonicalBase;
  return record->translated.hlsl;
}

Microsoft::WRL::ComPtr<ID3DBlob> FindCompiledBlob(uint64_t cacheKey) {
  const CompiledBlobMap& blobs = Shaders().compiledBlobMap;
  auto found = blobs.find(cacheKey);
  return found == blobs.end() ? nullptr : found->second;
}

void EnterCompiledBlob(uint64_t cacheKey, const Microsoft::WRL::ComPtr<ID3DBlob>& blob) {
  Shaders().compiledBlobMap.emplace(cacheKey, blob);
}

bool ShaderDiskCacheOn() { return Shaders().diskCache; }

uint64_t ShaderOverrideAlias(uint64_t hash) {
  OverrideState& overrides = Overrides();
  if (!overrides.present.load(std::memory_order_acquire)) return hash;
  std::lock_guard lock(overrides.lock);
  auto found = overrides.aliases.find(hash);
  return found == overrides.aliases.end() ? hash : found->second;
}

bool HasShaderOverride(uint64_t hash) {
  OverrideState& overrides = Overrides();
  std::lock_guard lock(overrides.lock);
  return overrides.issued.count(hash) != 0;
}

uint64_t SetShaderOverride(uint64_t hash, const std::string& text) {
  OverrideState& overrides = Overrides();
  std::lock_guard lock(overrides.lock);
  auto previous = overrides.aliases.find(hash);
  if (previous != overrides.aliases.end()) {
    overrides.texts.erase(previous->second);
    overrides.aliases.erase(previous);
  }
  uint64_t alias = 0;
  if (!text.empty()) {
    // A fresh alias for every registration, so even an identical text builds a new shader.
    const uint64_t k = ++overrides.counter;
    alias = hash ^ (k * 0x9E3779B97F4A7C15ull) ^ 0xD3B6000000000000ull;
    overrides.aliases[hash] = alias;
    overrides.texts[alias] = text;
    overrides.issued.insert(alias);
  }
  overrides.present.store(!overrides.aliases.empty(), std::memory_order_release);
  return alias;
}

std::string ShaderOverrideText(uint64_t alias) {
  OverrideState& overrides = Overrides();
  std::lock_guard lock(overrides.lock);
  auto found = overrides.texts.find(alias);
  return found == overrides.texts.end() ? std::string() : found->second;
}

}  // namespace quab2gpu

/*
 * Gets shader compiles going ahead of the draws: a pass over the host's static shaders and the
 * seed's vertex variants, then a drain for what the memory scan finds. Programs are identified by
 * the hash of their used words and requested from GetShaderCached in the background. Vertex
 * shaders are first registered as bases, which must happen before seed lines can be rebuilt from
 * them. Records still pending gather in one list, which the caller polls behind a loading screen
 * while further scans add to it.
 */
#include "pipelines/static_shaders.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "game/game_services.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/seed_pipelines.h"
#include "pipelines/shader_lookup.h"
#include "pipelines/shader_scan.h"
#include "pipelines/warmup.h"
#include "platform/clock.h"
#include "xenos/shader_hash.h"
#include "xenos/ucode_decode.h"
#include "xenos/ucode_program.h"

namespace quab2gpu {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kScanSpacingNs = 1500 * kMs;
constexpr int64_t kScreenSpacingNs = 100 * kMs;
constexpr uint32_t kWaitSleepMs = 5;
// CompilePendingShaders looks at its time budget only between batches, so this bounds how far it
// can overrun.
constexpr size_t kFoundBatch = 8;

// The lock guards the hashes, since lookups and insertions may come from different threads.
struct StaticShaderSet {
  std::mutex lock;
  std::unordered_set<uint64_t> hashes;
};
StaticShaderSet& StaticSet() {
  static StaticShaderSet* set = new StaticShaderSet;  // the draw path may read it at exit
  return *set;
}

void AddToStaticSet(uint64_t hash) {
  StaticShaderSet& set = StaticSet();
  std::lock_guard lock(set.lock);
  set.hashes.insert(hash);
}

double SecondsSince(int64_t start) { return static_cast<double>(NowNs() - start) / 1e9; }

// A shader named as the intake names it: its first UcodeProgramLength words, and the shader
// hash over them. False (and nothing else filled) unless the program parses with known ALU
// opcodes.
bool NameShader(const uint32_t* words, size_t count, bool isPixel, std::vector<uint32_t>& used,
                uint64_t& hash) {
  // The length is passed on as 32 bits; without the upper bound a count of 2^32 + 5 would be cut
  // to 5.
  if (count == 0 || count > std::numeric_limits<uint32_t>::max()) return false;
  const uint32_t length = UcodeProgramLength(words, static_cast<uint32_t>(count));
  UcodeProgram program;
  ParseUcodeProgram(program, words, length, isPixel ? 1 : 0);
  if (!AluOpcodesKnown(program)) return false;
  used.assign(words, words + length);
  hash = ShaderHash(used.data(), length, isPixel ? 1 : 0);
  return true;
}

// Any state but 0 counts as finished, so waiting on this does not tell how a compile ended.
bool IsPending(const CompiledShader* record) {
  return record->state.load(std::memory_order_acquire) == 0;
}

// Step 5 of the static phase: the seed list's "V" lines rebuilt from the static vertex bases.
void SubmitSeedVariants(std::vector<CompiledShader*>& pending, size_t& fresh) {
  // The bases must be registered by now: a line whose base is unknown counts as a variant but is
  // not rebuilt.
  const Host& host = GetHost();
  if (host.seedPipelineList == nullptr || EnvironmentSet("MOVRA_NO_SEED_PIPELINES")) return;
  size_t variants = 0;
  size_t rebuilt = 0;
  size_t added = 0;
  ForEachSeedLine(host.seedPipelineList(), [&](const char* line, size_t length) {
    SeedVariant variant = RebuildSeedVariant(line, length, ProcessStaticVertexRegistry());
    if (!variant.variant) return;
    ++variants;
    if (!variant.rebuilt) return;
    ++rebuilt;
    // A variant that already has a record is neither counted as new nor waited for here.
    if (FindShader(variant.hash) != nullptr) return;
    CompiledShader* record = GetShaderCached(variant.hash, variant.microcode, false, true);
    if (IsPending(record)) pending.push_back(record);
    ++added;
  });
  fresh += added;
  if (variants > 0)
    LogPrintf("static shaders: vertex shader variants in the seed: %zu, %zu rebuilt from the "
              "shipped shaders, %zu new to compile",
              variants, rebuilt, added);
}

// Step 7: waits until no record of `pending` is pending, while the scan adds what it finds.
// Ends also when none has finished for the precompile's no-progress limit.
void WaitForStaticCompiles(std::vector<CompiledShader*>& pending) {
  const size_t submitted = pending.size();
  StaticShaderTotal().store(static_cast<uint32_t>(submitted));
  StaticShaderDone().store(0);
  const int waitSeconds = PrecompileWaitSeconds();
  const int64_t tc = NowNs();
  int64_t lastScan = tc;
  int64_t lastScreen = 0;
  int64_t lastProgress = tc;
  // Starting at the maximum makes the first count register as progress, whatever its size.
  size_t fewestLeft = std::numeric_limits<size_t>::max();
  size_t index = 0;
  for (;;) {
    while (index < pending.size() && !IsPending(pending[index])) ++index;
    if (index == pending.size()) break;
    const int64_t e = NowNs();
    size_t left = 0;
    // Records before index have finished, so the count can start there; later ones may finish in
    // any order.
    for (size_t i = index; i < pending.size(); ++i) left += IsPending(pending[i]) ? 1 : 0;
    if (left < fewestLeft) {
      fewestLeft = left;
      lastProgress = e;
    }
    // The limit runs from the last drop in the count, not from the start: with a limit of 60 s and
    // a compile finishing at 40 s, the wait gives up after 100 s. A limit of 0 or less waits until
    // nothing is pending.
    if (waitSeconds > 0 && e - lastProgress > int64_t{waitSeconds} * 1'000'000'000) {
      LogPrintf("static shaders: going on after %d s without a finished compile; %zu shader "
                "compiles finish in the background",
                waitSeconds, left);
      break;
    }
    if (e - lastScan > kScanSpacingNs) {
      ScanGuestShaders(2);
      const size_t before = pending.size();
      // A budget of 0 drains the whole found list, and the records still pending are appended to
      // the vector being waited on, so the loop covers them too.
      CompilePendingShaders(0, &pending);
      StaticShaderTotal().fetch_add(static_cast<uint32_t>(pending.size() - before));
      // Newly found shaders are outstanding work of their own: their progress counts afresh.
      if (pending.size() != before) fewestLeft = std::numeric_limits<size_t>::max();
      lastScan = e;
    }
    if (e - lastScreen > kScreenSpacingNs) {
      size_t done = 0;
      for (const CompiledShader* record : pending) done += IsPending(record) ? 0 : 1;
      StaticShaderDone().store(static_cast<uint32_t>(done));
      ShowLoadingScreen(L"COMPILING SHADERS", static_cast<uint32_t>(done),
                        StaticShaderTotal().load(), true);
      lastScreen = e;
    }
    Clock().sleepMs(kWaitSleepMs);
  }
  // Reached both when everything finished and when the wait gave up, so the loading state ends
  // either way.
  WarmupHeldPresent().store(false);
  StaticShaderTotal().store(0);
  MarkWarmUpEnd(NowNs());
  LogPrintf("static shaders: %zu compiled in %.1f s (%zu found in memory meanwhile)",
            pending.size(), SecondsSince(tc), pending.size() - submitted);
}

}  // namespace

// Membership means a compile was requested, not that it has finished. Rebuilt seed variants are
// not entered in this set.
bool InStaticShaderSet(uint64_t hash) {
  StaticShaderSet& set = StaticSet();
  std::lock_guard lock(set.lock);
  return set.hashes.count(hash) != 0;
}

std::atomic<uint32_t>& StaticShaderTotal() {
  static std::atomic<uint32_t> total{0};
  return total;
}

std::atomic<uint32_t>& StaticShaderDone() {
  static std::atomic<uint32_t> done{0};
  return done;
}

// Bases are stored by word count, and byHash keeps the pair of word count and position. The third
// base of 96 words is found at (96, 2). A hash already registered is left as it is.
void RegisterStaticVertexBase(StaticVertexRegistry& registry, uint64_t hash,
                              const std::vector<uint32_t>& microcode) {
  std::lock_guard lock(registry.lock);
  if (registry.byHash.count(hash) != 0) return;
  std::vector<StaticVertexShader>& list = registry.byLength[microcode.size()];
  // The position is the list's size before the append, so this must come before push_back.
  registry.byHash.emplace(hash, std::make_pair(microcode.size(), list.size()));
  list.push_back(StaticVertexShader{hash, microcode});
}

// Parses "V base variant" followed by patches of the form index:a.b.c, all in hexadecimal, and
// applies them to a copy of the base. An index counts groups of three words, so "10:" replaces
// words 48 to 50. The result has variant set for any "V" line, but rebuilt only when the patched
// program hashes to the variant named.
SeedVariant RebuildSeedVariant(const char* line, size_t length, StaticVertexRegistry& registry) {
  SeedVariant result;
  if (length < 2 || line[0] != 'V' || line[1] != ' ') return result;
  result.variant = true;
  const std::string text(line, length);  // sscanf needs the line's end
  unsigned long long base = 0;
  unsigned long long variant = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "V %llx %llx%n", &base, &variant, &consumed) < 2 ||
      consumed <= 0)
    return result;
  result.hash = variant;
  std::vector<uint32_t> words;
  {
    // The microcode is copied under the lock, so patching leaves the base intact for other
    // variants and runs without holding up other threads.
    std::lock_guard lock(registry.lock);
    const auto found = registry.byHash.find(base);
    if (found == registry.byHash.end()) return result;
    words = registry.byLength[found->second.first][found->second.second].microcode;
  }
  const char* at = text.c_str() + consumed;
  for (;;) {
    unsigned long long index = 0;
    unsigned int a = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    int used = 0;
    // The first text that is not a complete patch ends the list; patches already applied stay, and
    // the hash check below decides whether the result is usable.
    if (std::sscanf(at, " %llx:%x.%x.%x%n", &index, &a, &b, &c, &used) != 4 || used <= 0) break;
    at += used;
    if (index >= words.size()) continue;  // 3 * index would lie past the end too
    const size_t first = static_cast<size_t>(index) * 3;
    const uint32_t patch[3] = {a, b, c};
    // Each word is checked because the last group may be partial: in a base of 20 words, index 6
    // writes words 18 and 19 and drops the third.
    for (size_t k = 0; k < 3; ++k)
      if (first + k < words.size()) words[first + k] = patch[k];
  }
  if (words.empty()) return result;
  // Measured again after patching, since the patches may have changed where the program ends.
  const uint32_t programLength =
      UcodeProgramLength(words.data(), static_cast<uint32_t>(words.size()));
  if (programLength == 0 || ShaderHash(words.data(), programLength, 0) != variant) return result;
  words.resize(programLength);
  result.rebuilt = true;
  result.microcode = std::move(words);
  return result;
}

// Blocks the caller until the submitted compiles finish or the wait gives up. The order matters:
// the loop registers the vertex bases that SubmitSeedVariants rebuilds from.
void PrecompileStaticShaders() {
  const Host& host = GetHost();
  if (EnvironmentSet("MOVRA_NO_STATIC_SHADERS")) return;
  const int64_t ts = NowNs();
  // Without the file the glue harvests the game's archives first, which takes a while.
  if (host.hasStaticShaders == nullptr || !host.hasStaticShaders())
    ShowLoadingScreen(L"PREPARING SHADERS", 0, 0, false);
  std::vector<StaticShader> shaders;
  if (host.loadStaticShaders != nullptr) shaders = host.loadStaticShaders();

  std::vector<CompiledShader*> pending;
  size_t fresh = 0;
  std::vector<uint32_t> used;
  for (const StaticShader& shader : shaders) {
    const bool isPixel = (shader.type & 0xFF) != 0;
    uint64_t hash = 0;
    if (!NameShader(shader.words.data(), shader.words.size(), isPixel, used, hash)) continue;
    if (!isPixel) {
      RegisterStaticVertexBase(ProcessStaticVertexRegistry(), hash, used);
      // By default a vertex shader serves only as a base and is not compiled in its own right.
      if (!EnvironmentSet("TQ5_STATIC_VS")) continue;
    }
    if (FindShader(hash) != nullptr) continue;
    AddToStaticSet(hash);
    CompiledShader* record = GetShaderCached(hash, used, isPixel, true);
    if (IsPending(record)) pending.push_back(record);
    // Counts records already finished as well, so this can exceed the number waited for.
    ++fresh;
  }
  // The words still needed were copied into the registry or passed on, so the loaded list need not
  // last through the wait.
  shaders = {};

  SubmitSeedVariants(pending, fresh);
  LogPrintf("static shaders: %zu new, %d to compile (prepared in %.1f s)", fresh,
            static_cast<int>(pending.size()), SecondsSince(ts));
  if (!pending.empty()) WaitForStaticCompiles(pending);
}

// Takes found shaders in batches until the list is empty or the budget is spent. At least one
// batch is handled however small the budget, and a budget of 0 or less sets no time limit. Records
// are appended to out only while pending; a null out just submits them.
void CompilePendingShaders(double budgetMs, std::vector<CompiledShader*>* out) {
  const int64_t t0 = NowNs();
  std::vector<FoundShader> found;
  std::vector<uint32_t> words;
  std::vector<uint32_t> used;
  for (;;) {
    found.clear();
    if (!TakeFoundShaders(found, kFoundBatch)) return;
    for (const FoundShader& shader : found) {
      const bool isPixel = shader.pixel != 0;
      words.resize(shader.bytes.size() / sizeof(uint32_t));
      // An empty vector's data may be null, which memcpy does not allow even for zero bytes;
      // NameShader then rejects the empty program.
      if (!words.empty()) std::memcpy(words.data(), shader.bytes.data(), words.size() * 4);
      uint64_t hash = 0;
      if (!NameShader(words.data(), words.size(), isPixel, used, hash)) continue;
      AddToStaticSet(hash);
      CompiledShader* record = GetShaderCached(hash, used, isPixel, true);
      if (out != nullptr && IsPending(record)) out->push_back(record);
    }
    if (budgetMs > 0 && static_cast<double>(NowNs() - t0) / 1e6 > budgetMs) return;
  }
}

}  // namespace quab2gpu

/*
 * Sorts the keys of a seed list into those already built, those buildable now and those whose
 * shaders FindShader does not know yet. The last group goes to the shared seed waiting list; the
 * buildable keys are submitted here while the calling thread waits, or join that same list.
 * SeedListedPipeline takes such keys one at a time, within a build budget its caller counts.
 * Pipelines are requested through EnsurePipeline under the shader lock, and the atomic states of
 * shader records and pipeline entries tell how far the work is: 0 is unfinished, and a shader must
 * reach 1 to be used.
 */
#include "pipelines/seed_pipelines.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/environment.h"
#include "common/host_table.h"
#include "common/log.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/warmup.h"
#include "platform/clock.h"
#include "platform/wine.h"
#include "renderer/frame_end.h"

namespace quab2gpu {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr size_t kMostInFlight = 32;
// Caps the builds SeedListedPipeline starts against one caller's counter; keys it finds already
// known do not count.
constexpr uint32_t kSeedBuildsPerPass = 48;
constexpr int64_t kScreenSpacingNs = 100 * kMs;

// A key whose two shader records were both found: neither pointer is null, but the shaders may
// still be compiling.
struct ToBuild {
  PipelineKey key;
  CompiledShader* vertex;
  CompiledShader* pixel;
};

// 0 while the shader is not settled, 1 when it compiled; BuildBlocking takes any other value as a
// failed compile.
int32_t StateOf(const CompiledShader* record) {
  return record->state.load(std::memory_order_acquire);
}

bool Building(const PipelineEntry& entry) {
  return entry.state.load(std::memory_order_acquire) == 0;
}

// The manifest (which the precompile has just rebuilt) or the pipeline map holds the key.
bool AlreadyBuilt(const PipelineKey& key) {
  // Held across both lookups, while the manifest's own lock is dropped before the map is searched.
  std::lock_guard shaderLock(ShaderLock());
  {
    Manifest& manifest = ProcessManifest();
    std::lock_guard manifestLock(manifest.lock);  // inside the shader lock
    if (manifest.knownPipelines.count(key) != 0) return true;
  }
  return FindPipelineEntry(key) != nullptr;
}

double SecondsSince(int64_t start) { return static_cast<double>(NowNs() - start) / 1e9; }

// The blocking build: at most 32 builds under way, a "BUILDING PIPELINES" screen at most every
// 100 ms. Every wait in it ends: once nothing has moved on (a record's shaders settled, a build
// finished) for the precompile's no-progress limit, the keys not submitted yet go to the seed
// waiting list and what is under way finishes in the background.
void BuildBlocking(const std::vector<ToBuild>& toBuild, int64_t t0, SeedCounts& counts) {
  std::atomic<uint32_t>& limit = PipelineWorkerLimit();
  const uint32_t savedLimit = limit.exchange(0xFFFFFFFFu);  // every pipeline worker takes jobs
  const int waitSeconds = PrecompileWaitSeconds();
  // Widened before multiplying: 3 s is already 3,000,000,000 ns, more than an int holds.
  const int64_t limitNs = int64_t{waitSeconds} * 1'000'000'000;
  std::vector<std::shared_ptr<PipelineEntry>> built;
  built.reserve(toBuild.size());
  size_t i = 0;
  size_t skipped = 0;
  size_t lastDone = 0;
  int64_t lastScreen = 0;
  int64_t lastProgress = NowNs();
  size_t inFlight = 0;
  size_t done = 0;
  // Counts the built list; a build that finished is progress.
  const auto look = [&] {
    inFlight = 0;
    done = 0;
    // The conditional picks one of the two counters by reference, so an entry adds to exactly one
    // of them.
    for (const auto& entry : built) (Building(*entry) ? inFlight : done) += 1;
    if (inFlight > counts.mostInFlight) counts.mostInFlight = inFlight;
    if (done != lastDone) {
      lastDone = done;
      lastProgress = NowNs();
    }
  };
  // With a waitSeconds of 0 or less this is never true, and the waits last until the work settles.
  const auto stalled = [&] { return waitSeconds > 0 && NowNs() - lastProgress > limitNs; };
  for (;;) {
    look();
    if (i < toBuild.size() && inFlight < kMostInFlight) {
      const ToBuild& record = toBuild[i];
      // Keys go in list order, so an unsettled shader holds back the keys behind it. look() runs
      // here too, because a build finishing meanwhile must restart the no-progress clock.
      while ((StateOf(record.vertex) == 0 || StateOf(record.pixel) == 0) && !stalled()) {
        Clock().sleepMs(1);
        look();
      }
      // Read again, because the wait above ends either on settled shaders or on the limit.
      if (StateOf(record.vertex) == 0 || StateOf(record.pixel) == 0) {
        counts.endedByLimit = true;
      } else {
        ++i;
        lastProgress = NowNs();
        if (StateOf(record.vertex) == 1 && StateOf(record.pixel) == 1) {
          std::lock_guard lock(ShaderLock());
          built.push_back(EnsurePipeline(record.vertex, record.pixel, record.key));
        } else {
          ++skipped;  // a shader failed to compile
        }
        // Skips the sleep below, so submitting goes on without a pause until 32 builds are under
        // way.
        continue;
      }
    }
    // Skipped keys never enter `built`: of 10 keys with 2 skipped, the loop ends at 8 done.
    if (!counts.endedByLimit && i == toBuild.size() && done == built.size()) break;
    if (counts.endedByLimit || stalled()) {
      counts.endedByLimit = true;
      std::vector<PipelineKey>& waiting = SeedWaitingList();
      // Starts at the key whose shaders did not settle. When all keys were submitted nothing is
      // added, and only running builds are left behind.
      for (size_t k = i; k < toBuild.size(); ++k) waiting.push_back(toBuild[k].key);
      LogPrintf("seed pipelines: going on after %d s without progress; %zu pipelines finish in "
                "the background, %zu keys go to the seed waiting list",
                waitSeconds, inFlight, toBuild.size() - i);
      break;
    }
    const int64_t now = NowNs();
    if (now - lastScreen > kScreenSpacingNs) {
      lastScreen = now;
      // Skipped keys count as progress, so the number shown can reach the total.
      ShowLoadingScreen(L"BUILDING PIPELINES", static_cast<uint32_t>(done + skipped),
                        static_cast<uint32_t>(toBuild.size()), true);
    }
    Clock().sleepMs(5);
  }
  // Both ways out of the loop pass here, so the present is released and the workers' limit
  // restored after a stall as well.
  WarmupHeldPresent().store(false);
  limit.store(savedLimit);
  MarkWarmUpEnd(NowNs());
  LogPrintf("seed pipelines: %zu built in %.1f s (%zu skipped: a shader didn't compile)",
            built.size(), SecondsSince(t0), skipped);
  counts.built = built.size();
  counts.skipped = skipped;
}

}  // namespace

// The first-character test turns other lines away before the text is copied. `key` is written only
// on success.
bool ReadSeedKey(const char* line, size_t length, bool exactDepthBias, PipelineKey& key) {
  if (length < 2 || line[0] != 'P') return false;
  const std::string text(line, length);  // sscanf needs the line's end
  const ManifestLine read = ReadManifestLine(text.c_str(), exactDepthBias);
  if (read.kind != ManifestLineKind::kPipeline) return false;
  key = read.key;
  return true;
}

SeedCounts SeedPipelinesFrom(const char* text, bool blocking) {
  SeedCounts counts;
  const int64_t t0 = NowNs();
  const bool exact = ExactDepthBias();
  std::unordered_set<uint64_t> seen;
  std::unordered_set<uint64_t> runTimeShaders;
  std::vector<ToBuild> toBuild;
  std::vector<PipelineKey>& waiting = SeedWaitingList();
  ForEachSeedLine(text, [&](const char* line, size_t length) {
    PipelineKey key;
    if (!ReadSeedKey(line, length, exact, key)) return;
    // Only the first of several equal keys is counted and handled.
    if (!seen.insert(PipelineKeyHash(key)).second) return;
    ++counts.listed;
    if (AlreadyBuilt(key)) {
      ++counts.alreadyBuilt;
      return;
    }
    CompiledShader* vertex = FindShader(key.vsHash);
    CompiledShader* pixel = vertex != nullptr ? FindShader(key.psHash) : nullptr;
    if (vertex == nullptr || pixel == nullptr) {
      runTimeShaders.insert(vertex == nullptr ? key.vsHash : key.psHash);
      waiting.push_back(key);
      ++counts.needRunTime;
      return;
    }
    toBuild.push_back(ToBuild{key, vertex, pixel});
  });
  counts.toBuild = toBuild.size();
  counts.runTimeShaders = runTimeShaders.size();
  LogPrintf("seed pipelines: %zu listed, %zu already built, %zu to build, %zu need %zu shaders "
            "the game makes at run time",
            counts.listed, counts.alreadyBuilt, counts.toBuild, counts.needRunTime,
            counts.runTimeShaders);
  if (toBuild.empty()) return counts;
  if (blocking) {
    BuildBlocking(toBuild, t0, counts);
    return counts;
  }
  // Shaders of these keys may still be compiling; SeedListedPipeline turns such a key down until
  // both are in state 1.
  for (const ToBuild& record : toBuild) waiting.push_back(record.key);
  LogPrintf("seed pipelines: %zu queued to build in the background", toBuild.size());
  return counts;
}

void SeedPipelines() {
  const Host& host = GetHost();
  if (host.seedPipelineList == nullptr || EnvironmentSet("MOVRA_NO_SEED_PIPELINES")) return;
  // Decided at the first call that gets this far and kept for the run.
  static const bool blocking = EnvironmentSet("MOVRA_SEED_BLOCKING") || RunningUnderWine();
  SeedPipelinesFrom(host.seedPipelineList(), blocking);
}

// True when the key is known or was submitted just now; false when the budget is used up or a
// shader is missing or not compiled. The known check comes first, so a known key gives true even
// with `built` at 48.
bool SeedListedPipeline(uint32_t& built, const PipelineKey& key) {
  if (KnownPipeline(key)) return true;
  if (built >= kSeedBuildsPerPass) return false;
  CompiledShader* vertex = FindShader(key.vsHash);
  CompiledShader* pixel = FindShader(key.psHash);
  if (vertex == nullptr || pixel == nullptr || StateOf(vertex) != 1 || StateOf(pixel) != 1)
    return false;
  std::lock_guard lock(ShaderLock());
  EnsurePipeline(vertex, pixel, key);
  ++built;
  return true;
}

}  // namespace quab2gpu

/*
 * Holds the process-wide map from pipeline keys to shared entries and starts the build of each new
 * one. EnsurePipeline returns an existing entry or fills in a description, inserts the entry as
 * still building and queues a job for the workers. The shader lock guards the map:
 * FindPipelineEntry and EnsurePipeline expect the caller to hold it, while the queries and
 * RetireAllPipelines take it themselves. A sample-count change moves the entries to a retired list
 * rather than freeing them.
 */
#include "pipelines/pipeline_map.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edram/blit_pipelines.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "pipelines/motion_variants.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_desc.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/work_status.h"
#include "platform/wired_table.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"

namespace quab2gpu {

namespace {

struct PipelineMapState {
  std::unordered_map<PipelineKey, std::shared_ptr<PipelineEntry>, PipelineKeyHasher> entries;
  // Entries of maps emptied at sample-count changes: lists recorded before may still name
  // their pipelines, so they stay until the process ends.
  std::vector<std::shared_ptr<PipelineEntry>> retired;
};

// Guarded by the shader lock. Never destroyed: detached pipeline workers and drawing threads
// may still reach it while the process ends.
PipelineMapState& Map() {
  static PipelineMapState* state = new PipelineMapState;
  return *state;
}

WiredTable<PipelineMapSteps>& StepsTable() {
  static WiredTable<PipelineMapSteps> table(SystemPipelineMapSteps());
  return table;
}

// A record's compiled blob; a variant without one of its own uses its base's.
Microsoft::WRL::ComPtr<ID3DBlob> BlobOf(const CompiledShader& shader) {
  // Returned as a counted reference, so the holder keeps the bytecode alive. With neither blob the
  // result is null, which Bytecode turns into an empty description.
  if (shader.blob || shader.canonicalBase == nullptr) return shader.blob;
  return shader.canonicalBase->blob;
}

// Only borrows the blob's memory; the caller must keep the blob for as long as the result is used.
D3D12_SHADER_BYTECODE Bytecode(ID3DBlob* blob) {
  if (blob == nullptr) return {};
  return {blob->GetBufferPointer(), blob->GetBufferSize()};
}

bool ReadyMotionVariant(const CompiledShader& shader) {
  return shader.isMotionVariant && shader.state.load(std::memory_order_acquire) == 1;
}

}  // namespace

PipelineMapSteps SystemPipelineMapSteps() {
  return PipelineMapSteps{
      .hasShaderOverride = HasShaderOverride,
      .recordShader =
          [](bool isPixel, uint64_t hash, const std::vector<uint32_t>& microcode) {
            ProcessManifest().RecordShader(isPixel, hash, microcode);
          },
      .recordPipeline = [](const PipelineKey& key) { ProcessManifest().RecordPipeline(key); },
      .startPipelineWorkers = StartPipelineWorkers,
      .beginBlockingJob = BeginBlockingJob,
      .queuePipelineJob = QueuePipelineJob,
  };
}

const PipelineMapSteps& PipelineMapStepHooks() { return StepsTable().Get(); }

void InstallPipelineMapSteps(const PipelineMapSteps& steps) { StepsTable().Install(steps); }

// The caller holds the shader lock. Copying the shared pointer keeps the entry usable after the
// lock is released.
std::shared_ptr<PipelineEntry> FindPipelineEntry(const PipelineKey& key) {
  const auto& entries = Map().entries;
  const auto found = entries.find(key);
  return found != entries.end() ? found->second : nullptr;
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
bool KnownPipeline(const PipelineKey& key) {
  std::lock_guard<std::mutex> lock(ShaderLock());
  return FindPipelineEntry(key) != nullptr;
}

// True only when the shader is compiled and a ready pipeline names its hash for either stage. It
// walks the whole map under the lock, and retired pipelines do not count.
bool IsShaderInUse(uint64_t hash) {
  std::lock_guard<std::mutex> lock(ShaderLock());
  const CompiledShader* shader = FindShaderLocked(hash);
  if (shader == nullptr || shader->state.load(std::memory_order_acquire) != 1) return false;
  for (const auto& [key, entry] : Map().entries) {
    if ((key.vsHash == hash || key.psHash == hash) &&
        entry->state.load(std::memory_order_acquire) == 1)
      return true;
  }
  return false;
}

size_t PipelineMapSize() {
  std::lock_guard<std::mutex> lock(ShaderLock());
  return Map().entries.size();
}

// Counts state 0 only; a failed entry is finished, not pending.
size_t PendingPipelineCount() {
  std::lock_guard<std::mutex> lock(ShaderLock());
  size_t pending = 0;
  for (const auto& [key, entry] : Map().entries)
    if (entry->state.load(std::memory_order_acquire) == 0) ++pending;
  return pending;
}

// One shared entry stands for requests that cannot be built now. It is not put into the map, so
// the same key is tried afresh next time. `started` is already true so that a waiting thread does
// not try to build it, and state 2 yields a null pipeline.
std::shared_ptr<PipelineEntry> FailedPipelineEntry() {
  static const std::shared_ptr<PipelineEntry> failed = [] {
    auto entry = std::make_shared<PipelineEntry>();
    entry->state.store(2);
    entry->started.store(true);
    return entry;
  }();
  return failed;
}

std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader* vertex, CompiledShader* pixel,
                                              const PipelineKey& key) {
  // Comes before the null check, so a known key is answered even without shader records.
  if (std::shared_ptr<PipelineEntry> found = FindPipelineEntry(key)) return found;
  if (vertex == nullptr || pixel == nullptr) return FailedPipelineEntry();
  const bool motion = (key.flags & kPipelineFlagMotion) != 0;
  // A motion key is built from the shaders' motion variants, asked for here when the caller
  // passed base shaders; a variant that cannot be made, or is still compiling, leaves the key
  // to a later call.
  if (motion && !(vertex->isMotionVariant && pixel->isMotionVariant)) {
    if (!vertex->isMotionVariant) vertex = GetMotionVariantLocked(vertex);
    if (!pixel->isMotionVariant) pixel = GetMotionVariantLocked(pixel);
    if (vertex == nullptr || pixel == nullptr || !ReadyMotionVariant(*vertex) ||
        !ReadyMotionVariant(*pixel))
      return FailedPipelineEntry();
    // Recurses once at most: both shaders are now ready motion variants, so the branch above is
    // not entered again.
    return EnsurePipeline(vertex, pixel, key);
  }
  // Catches variants the caller passed directly that have not finished compiling.
  if (motion && !(ReadyMotionVariant(*vertex) && ReadyMotionVariant(*pixel)))
    return FailedPipelineEntry();

  auto entry = std::make_shared<PipelineEntry>();
  auto build = std::make_shared<PipelineBuildState>();
  // A raw pointer on purpose: the entry's build function owns this state, so a shared pointer back
  // would form a cycle and neither would be freed. The queued job keeps the entry alive.
  build->entry = entry.get();
  // The description points into these blobs, so the build state has to own them until the build
  // has run.
  build->vertexBlob = BlobOf(*vertex);
  build->pixelBlob = BlobOf(*pixel);
  build->key = key;
  const RendererObjects& renderer = RendererState();
  PipelineDescInputs inputs;
  inputs.vertexShader = Bytecode(build->vertexBlob.Get());
  inputs.pixelShader = Bytecode(build->pixelBlob.Get());
  inputs.rootSignature = motion ? renderer.motionRootSignature.Get() : renderer.rootSignature.Get();
  // The sample count is not part of the key, which is why the map has to be emptied when it
  // changes.
  inputs.sampleCount = AntiAliasingLevel();
  PipelineDescFromKey(key, inputs, build->desc);
  // Inserted while still building, so later requests for the key share this entry instead of
  // starting a second build.
  Map().entries.emplace(key, entry);

  const PipelineMapSteps& steps = PipelineMapStepHooks();
  // A motion variant is derived from its bases, and an override alias means nothing to a later
  // run: neither goes into the manifest.
  if (!motion && !steps.hasShaderOverride(key.vsHash) && !steps.hasShaderOverride(key.psHash)) {
    steps.recordShader(false, key.vsHash, vertex->microcode);
    steps.recordShader(true, key.psHash, pixel->microcode);
    steps.recordPipeline(key);
  }
  static std::once_flag workersStarted;
  // Workers start with the first new pipeline, before its job is queued; later calls do nothing.
  std::call_once(workersStarted, steps.startPipelineWorkers);

  char label[40];
  std::snprintf(label, sizeof(label), "pipeline %08llx/%08llx",
                static_cast<unsigned long long>(key.vsHash >> 32),
                static_cast<unsigned long long>(key.psHash >> 32));
  steps.beginBlockingJob(label);
  // Must be set before the job is queued and before the caller releases the lock, because a
  // drawing thread that finds the entry may run the build itself.
  entry->build = [build]() { BuildPipeline(*build); };
  PipelinesInFlight().fetch_add(1);
  steps.queuePipelineJob([entry]() { RunBuildOnce(entry); });
  PerfCounters& perf = Perf();
  ++perf.framePipelinesStarted;
  ++perf.windowPipelinesStarted;
  return entry;
}

// Builds under way can still finish into their entries, which the retired list keeps. Drawing
// threads drop their own copies separately, when GetPipeline sees a new generation.
void RetireAllPipelines() {
  std::lock_guard<std::mutex> lock(ShaderLock());
  PipelineMapState& map = Map();
  map.retired.reserve(map.retired.size() + map.entries.size());
  // Moving leaves null pointers in the map, but it is cleared under the same lock, so no lookup
  // meets them.
  for (auto& [key, entry] : map.entries) map.retired.push_back(std::move(entry));
  map.entries.clear();
}

}  // namespace quab2gpu

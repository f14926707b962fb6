#include "pipelines/lookahead.h"

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/lookahead_scan.h"
#include "command_processor/register_file.h"
#include "common/environment.h"
#include "common/switches.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_key.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/shader_lookup.h"
#include "platform/clock.h"

namespace quab2gpu {
namespace {

// A pass resolves records' shaders for about this long; the rest waits for later passes, so a
// waiting draw re-checks its own condition every few milliseconds.
constexpr int64_t kPassBudgetNs = 4'000'000;

using Words = std::shared_ptr<const std::vector<uint32_t>>;

// A draw met ahead whose pipeline was not known when the scan met it.
struct PrewarmRecord {
  PipelineKey key;
  Words vertexWords;  // null when the shader was in the shader map when the record was made
  Words pixelWords;
  std::shared_ptr<PipelineEntry> entry{};  // set once the build was started
  bool dropped = false;                  // can never be built
};

// Guarded by the shader lock.
struct PrewarmState {
  std::vector<PrewarmRecord> list;  // in the order the draws were met
  std::unordered_set<PipelineKey, PipelineKeyHasher> seen;  // every key queued; only grows
  // Passes resolving a record's shaders with the lock released: each holds an index into the
  // list, so the list is compacted only while this is 0.
  int resolving = 0;
};

PrewarmState& Prewarm() {
  static PrewarmState* state = new PrewarmState;
  return *state;
}

// Command-processor thread. Draws met by the scan are keyed from the scan's registers through a
// context of their own (its polygon-offset switch copy included).
DrawContext& ScanContext() {
  static DrawContext* context = [] {
    auto* made = new DrawContext;
    made->registerFile = LookaheadRegisterFile();
    return made;
  }();
  return *context;
}

bool DrawThreadRequested() {
  static const bool requested = EnvironmentSet("MOVRA_DRAW_THREAD");
  return requested;
}

// The words a record carries for a shader the shader map does not hold yet: the scan's copy of
// a load, or a copy of the thread's current shader.
Words CarriedWords(const LookaheadShader& shader) {
  if (FindShader(shader.hash) != nullptr) return nullptr;
  if (shader.copy) return shader.copy;
  return std::make_shared<const std::vector<uint32_t>>(shader.words, shader.words + shader.count);
}

void PrewarmPipeline(void*, const LookaheadDraw& draw) {
  DrawContext& context = ScanContext();
  const uint32_t mode = ReadViewRegister(context, reg::kModeControl) & 7;
  // Colour and depth passes only: a copy or an off mode draws nothing with a pipeline.
  if (mode != 4 && mode != 5) return;
  if (!draw.vertex.Usable() || !draw.pixel.Usable()) return;
  const uint32_t primitive = draw.initiator & 0x3F;
  const PipelineKey key = MakePipelineKey(context, draw.vertex.hash, draw.pixel.hash, mode == 5,
                                          primitive != 1 && primitive != 8);
  const PipelineLookupSteps& steps = PipelineLookupStepHooks();
  PrewarmState& prewarm = Prewarm();
  {
    std::lock_guard<std::mutex> lock(ShaderLock());
    if (steps.findPipelineEntry(key) || !prewarm.seen.insert(key).second) return;
  }
  // The shader map's probes take the shader lock themselves.
  PrewarmRecord record{.key = key,
                       .vertexWords = CarriedWords(draw.vertex),
                       .pixelWords = CarriedWords(draw.pixel)};
  std::lock_guard<std::mutex> lock(ShaderLock());
  prewarm.list.push_back(std::move(record));
}

// The record's shader of one stage, outside the shader lock: the map's, with its compile made
// urgent, or one made from the words the record carries; null when neither exists.
CompiledShader* ResolveShader(uint64_t hash, const Words& words, bool isPixel) {
  if (words) return GetShaderCached(hash, *words, isPixel, false);
  CompiledShader* shader = FindShader(hash);
  if (shader != nullptr) PromoteShaderCompile(shader);
  return shader;
}

int32_t StateOf(const CompiledShader* shader) {
  return shader->state.load(std::memory_order_acquire);
}

}  // namespace

void LookAhead(const DrawContext& context) {
  static Switch noLookahead("MOVRA_NO_LOOKAHEAD");
  if (noLookahead.on) return;
  if (DrawThreadRequested() && Downstream().drawWorkerRunning()) return;
  // The draw worker and segment replays draw from register copies of their own; only the
  // command processor's context draws from the live file and has the stream ahead of it.
  if (context.registerFile != nullptr) return;
  ScanAhead(context, LookaheadSink{.draw = PrewarmPipeline, .user = nullptr});
}

bool PrewarmPass() {
  const int64_t start = NowNs();
  const PipelineLookupSteps& steps = PipelineLookupStepHooks();
  PrewarmCounts& counts = PrewarmCounters();
  PrewarmState& prewarm = Prewarm();
  bool pending = false;
  std::unique_lock<std::mutex> lock(ShaderLock());
  // By index: the list may grow (a scan appends) while the lock is released, and is compacted
  // only while no pass holds an index.
  for (size_t i = 0; i < prewarm.list.size(); ++i) {
    if (prewarm.list[i].dropped) continue;
    if (prewarm.list[i].entry) {
      if (prewarm.list[i].entry->state.load(std::memory_order_acquire) == 0) pending = true;
      continue;
    }
    if (NowNs() - start > kPassBudgetNs) {
      pending = true;
      continue;
    }
    const PipelineKey key = prewarm.list[i].key;
    const Words vertexWords = prewarm.list[i].vertexWords;
    const Words pixelWords = prewarm.list[i].pixelWords;
    ++prewarm.resolving;
    lock.unlock();
    CompiledShader* vertex = ResolveShader(key.vsHash, vertexWords, false);
    CompiledShader* pixel = ResolveShader(key.psHash, pixelWords, true);
    lock.lock();
    --prewarm.resolving;
    PrewarmRecord& record = prewarm.list[i];
    // Another waiting thread's pass may have ended or started the record meanwhile.
    if (record.dropped) continue;
    if (record.entry) {
      if (record.entry->state.load(std::memory_order_acquire) == 0) pending = true;
      continue;
    }
    if (vertex == nullptr || pixel == nullptr || StateOf(vertex) == 2 || StateOf(pixel) == 2) {
      record.dropped = true;
      counts.finished.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (StateOf(vertex) == 0 || StateOf(pixel) == 0) {
      pending = true;
      continue;
    }
    record.entry = steps.ensurePipeline(vertex, pixel, key);
    counts.started.fetch_add(1, std::memory_order_relaxed);
    if (!record.entry) {
      // Nothing to wait for: the record ends like a failed build.
      record.dropped = true;
      counts.finished.fetch_add(1, std::memory_order_relaxed);
    } else if (record.entry->state.load(std::memory_order_acquire) == 0) {
      pending = true;
    }
  }
  // In order: dropped records and built ones (their entry left state 0) go.
  if (prewarm.resolving != 0) return true;
  std::erase_if(prewarm.list, [&counts](const PrewarmRecord& record) {
    if (record.dropped) return true;
    if (!record.entry || record.entry->state.load(std::memory_order_acquire) == 0) return false;
    counts.finished.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  return pending;
}

size_t PrewarmListSize() {
  std::lock_guard<std::mutex> lock(ShaderLock());
  return Prewarm().list.size();
}

PrewarmCounts& PrewarmCounters() {
  static PrewarmCounts counts;
  return counts;
}

}  // namespace quab2gpu

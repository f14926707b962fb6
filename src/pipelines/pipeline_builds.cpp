/*
 * Builds graphics pipelines on background threads and reuses them through a pipeline library,
 * under names derived from their descriptions. Queued jobs run on up to twelve workers, and
 * RunBuildOnce lets a single thread run an entry's build. BuildPipeline tries the library before
 * the driver, then publishes the outcome in the entry's state: 1 for ready, 2 for failed.
 * Pipelines used in this run also go into a session library, which replaces the loaded one once it
 * is complete and clearly smaller. Using either library takes libraryLock shared; swapping them
 * takes it exclusively.
 */
#include "pipelines/pipeline_builds.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/environment.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_files.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/work_status.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "platform/wine.h"
#include "renderer/device_failures.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
// Also the size of the looks array, so PipelineWorkerCount must not return more.
constexpr uint32_t kMostWorkers = 12;
constexpr double kSlowBuildMs = 30.0;

// FNV-1a 64 from a small start value instead of the offset basis, one per description part.
uint64_t Fnv(uint64_t basis, const void* bytes, size_t size) {
  uint64_t h = basis;
  if (bytes == nullptr) return h;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// The lock guards jobs; looks is atomic, so it can be read without the lock.
struct PipelineJobQueue {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::atomic<uint64_t> looks[kMostWorkers];  // zero from construction
};

PipelineJobQueue& JobQueue() {
  static PipelineJobQueue* queue = new PipelineJobQueue;  // the detached workers outlive exit
  return *queue;
}

// Stays -1 on a thread that is not a pipeline worker.
thread_local int32_t tWorkerIndex = -1;

void PipelineWorker(uint32_t index) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  NameThisThread(L"movra pipelines");
  tWorkerIndex = static_cast<int32_t>(index);
  PipelineJobQueue& queue = JobQueue();
  std::atomic<uint32_t>& limit = PipelineWorkerLimit();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      for (;;) {
        // Counts passes through the wait loop, so an idle worker's number moves at least about
        // every 100 ms and stands still while it runs a job.
        queue.looks[index].fetch_add(1, std::memory_order_relaxed);
        // With a limit of 2, workers 0 and 1 take jobs and the rest keep waiting.
        if (!queue.jobs.empty() && index < limit.load()) break;
        // A limit change wakes nobody; the timed wait notices it.
        queue.wake.wait_for(hold, std::chrono::milliseconds(100));
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    // Runs without the queue lock, so other workers can take jobs and this one may queue more. The
    // job and what it captured are destroyed before the next wait.
    job();
  }
}

// Loaded on the first build of the process and never changed afterwards, so read unlocked.
const RefusedPipelineSet& RefusedPipelines() {
  // Workers that arrive during the first load wait for the static's initialisation to end.
  static const RefusedPipelineSet* refused = [] {
    auto* set = new RefusedPipelineSet;
    ReadRefusedPipelines(BadPipelinesPath(), *set);
    if (!set->empty())
      LogPrintf("renderer: %zu pipelines refused (they crashed the driver's compiler before: %s)",
                set->size(), "movra-bad-pipelines.txt");
    return set;
  }();
  return *refused;
}

bool NameCoversShadersOnly() {
  static const bool shadersOnly = EnvironmentSet("MOVRA_PIPELINE_NAME_SHADERS_ONLY");
  return shadersOnly;
}

// A description block as hashed: its bytes with the padding between members zeroed, so that
// the same description names the same pipeline in every run.
template <typename Block>
struct BlockBytes {
  explicit BlockBytes(const Block& block) { std::memcpy(bytes, &block, sizeof(Block)); }
  // Clears the half-open range from `from` up to, but not including, `to`.
  void Zero(size_t from, size_t to) { std::memset(bytes + from, 0, to - from); }
  uint64_t Hash(uint64_t basis) const { return Fnv(basis, bytes, sizeof(Block)); }
  unsigned char bytes[sizeof(Block)];
};

// The hashes cover raw bytes, so a changed layout would change the names of stored pipelines.
// These sizes pin the layout the hashing relies on.
static_assert(sizeof(D3D12_BLEND_DESC) == 328);
static_assert(sizeof(D3D12_RASTERIZER_DESC) == 44);
static_assert(sizeof(D3D12_DEPTH_STENCIL_DESC) == 52);
static_assert(sizeof(D3D12_GRAPHICS_PIPELINE_STATE_DESC::RTVFormats) == 32);

uint64_t BlendHash(const D3D12_BLEND_DESC& blend) {
  BlockBytes<D3D12_BLEND_DESC> block(blend);
  using Target = D3D12_RENDER_TARGET_BLEND_DESC;
  for (size_t i = 0; i < 8; ++i) {
    const size_t base = offsetof(D3D12_BLEND_DESC, RenderTarget) + i * sizeof(Target);
    // A target has nine four-byte fields and then the mask byte at offset 36, so bytes 37 to 39
    // are padding. For target 0, which starts at byte 8, that clears bytes 45 to 47.
    block.Zero(base + offsetof(Target, RenderTargetWriteMask) + 1, base + sizeof(Target));
  }
  return block.Hash(5);
}

uint64_t DepthStencilHash(const D3D12_DEPTH_STENCIL_DESC& depthStencil) {
  BlockBytes<D3D12_DEPTH_STENCIL_DESC> block(depthStencil);
  // The two stencil masks sit at bytes 16 and 17 and FrontFace starts at 20, so bytes 18 and 19
  // are cleared.
  block.Zero(offsetof(D3D12_DEPTH_STENCIL_DESC, StencilWriteMask) + 1,
             offsetof(D3D12_DEPTH_STENCIL_DESC, FrontFace));
  return block.Hash(7);
}

uint64_t MiscHash(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d) {
  // Copied into a plain array of 32 bytes, so neither padding nor pointer values, which differ
  // between runs, reach the hash.
  const uint32_t values[8] = {
      d.SampleMask,
      static_cast<uint32_t>(d.IBStripCutValue),
      static_cast<uint32_t>(d.PrimitiveTopologyType),
      d.NumRenderTargets,
      static_cast<uint32_t>(d.DSVFormat),
      d.SampleDesc.Count,
      d.SampleDesc.Quality,
      d.InputLayout.NumElements,
  };
  return Fnv(9, values, sizeof values);  // x86: each value as four little-endian bytes
}

}  // namespace

// Three quarters of the hardware threads, between 2 and 12: 8 threads give 24 / 4 = 6, 2 threads
// give 2, and 18 threads give 54 and so the cap. A count of 0, which the standard library returns
// when it cannot tell, also gives 2. The product is 64-bit so that it cannot wrap.
uint32_t PipelineWorkerCount(uint32_t hardwareThreads) {
  const uint64_t c = uint64_t{3} * hardwareThreads;
  if (c >= 52) return kMostWorkers;
  if (c < 9) return 2;
  return static_cast<uint32_t>(c / 4);
}

// Starts at the largest value, which lets every worker run. A lower limit does not interrupt a
// running job; it applies when the worker next looks for one.
std::atomic<uint32_t>& PipelineWorkerLimit() {
  static std::atomic<uint32_t> limit{0xFFFFFFFFu};
  return limit;
}

void StartPipelineWorkers() {
  // The static's initialiser runs once, so repeated or simultaneous calls start one set of
  // workers. They are detached because their loop does not return.
  static const bool started = [] {
    JobQueue();
    const uint32_t count = PipelineWorkerCount(std::thread::hardware_concurrency());
    for (uint32_t i = 0; i < count; ++i) std::thread(PipelineWorker, i).detach();
    return true;
  }();
  (void)started;
}

void QueuePipelineJob(std::function<void()> job) {
  PipelineJobQueue& queue = JobQueue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.jobs.push_back(std::move(job));
  }
  // Waking a single worker could pick one at or above the limit, which would go back to waiting
  // and leave the job for a timed look.
  queue.wake.notify_all();
}

int32_t CurrentPipelineWorker() { return tWorkerIndex; }

// Zero for an index out of range, and also for a worker that was not started.
uint64_t PipelineWorkerLooks(uint32_t index) {
  return index < kMostWorkers ? JobQueue().looks[index].load() : 0;
}

// The losing callers return at once, possibly while the build is still running, so they must look
// at the entry's state for the result.
void RunBuildOnce(const std::shared_ptr<PipelineEntry>& entry) {
  if (entry->started.exchange(true)) return;  // another thread runs or ran it
  if (entry->build) entry->build();
}

// Returns the number of pairs read. A repeated pair counts again there but is held once in the
// set; a file that does not open gives 0.
size_t ReadRefusedPipelines(const std::filesystem::path& file, RefusedPipelineSet& refused) {
  FILE* in = _wfopen(file.c_str(), L"rb");
  if (in == nullptr) return 0;
  // A line at a time, so a comment or a line of the wrong shape costs only itself.
  static LogBudget skipped;
  const std::string name = WideToUtf8(file.filename().wstring());
  size_t read = 0;
  size_t lineNumber = 0;
  std::string line;
  // c carries over from line to line, so a last line without a newline is still parsed before the
  // loop ends.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) break;
    ++lineNumber;
    if (line.find_first_not_of(" \t\r\f\v") == std::string::npos) continue;
    unsigned long long vertex = 0;
    unsigned long long pixel = 0;
    // Text after the two numbers is ignored, including the CR that binary mode leaves at the end
    // of a line.
    if (std::sscanf(line.c_str(), "%llx %llx", &vertex, &pixel) == 2) {
      refused.emplace(vertex, pixel);
      ++read;
    } else if (skipped.Take(16)) {
      if (line.size() > 64) line.resize(64);
      for (char& ch : line) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte > 0x7E) ch = '?';
      }
      LogPrintf("renderer: %s line %zu holds no pair of shader hashes, skipped (\"%s\")",
                name.c_str(), lineNumber, line.c_str());
    }
  }
  std::fclose(in);
  return read;
}

// The name joins the key's hashes and four state words with a hash over the shader code and the
// description: 86 characters, within the 96. The key's polygon offset words are not printed; depth
// bias enters through the rasterizer state, unless the name covers shaders only.
std::wstring PipelineLibraryName(const PipelineBuildState& build) {
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d = build.desc;
  // Different start values keep equal bytes in the two stages from hashing alike. Without a pixel
  // shader its part is 0 and the vertex part stands alone.
  const uint64_t vertexPart = Fnv(3, d.VS.pShaderBytecode, d.VS.BytecodeLength) * kGolden;
  const uint64_t pixelPart =
      d.PS.pShaderBytecode == nullptr ? 0 : Fnv(4, d.PS.pShaderBytecode, d.PS.BytecodeLength);
  const uint64_t shaders = vertexPart ^ pixelPart;
  uint64_t descHash = shaders;
  if (!NameCoversShadersOnly()) {
    uint64_t h = BlendHash(d.BlendState) ^ shaders;
    // Multiplying before each XOR makes the order of the parts matter, so reordering them would
    // rename stored pipelines. The rasterizer block is eleven four-byte fields without padding and
    // is hashed in place.
    h = h * kGolden ^ Fnv(6, &d.RasterizerState, sizeof d.RasterizerState);
    h = h * kGolden ^ DepthStencilHash(d.DepthStencilState);
    // All eight slots are hashed, so the ones past NumRenderTargets affect the name as well.
    h = h * kGolden ^ Fnv(8, d.RTVFormats, sizeof d.RTVFormats);
    h = h * kGolden ^ MiscHash(d);
    descHash = h * kGolden;
  }
  const PipelineKey& key = build.key;
  char text[96];
  std::snprintf(text, sizeof text, "%016llx_%016llx_%08x_%08x_%08x_%08x_%016llx",
                static_cast<unsigned long long>(key.vsHash),
                static_cast<unsigned long long>(key.psHash), key.blendControl, key.depthControl,
                key.mode, key.flags, static_cast<unsigned long long>(descHash));
  return std::wstring(text, text + std::strlen(text));
}

void StoreSessionPipeline(const std::wstring& name, ID3D12PipelineState* pipeline) {
  StoreSessionPipeline(RendererState().pipelineLibrary, ProcessManifest(), name, pipeline);
}

// Adds a pipeline to this run's library and, once that holds as many as the manifest knows, lets
// it take the loaded library's place. Pipelines no longer used drop out that way. The caller must
// not hold libraryLock or the manifest's lock.
void StoreSessionPipeline(PipelineLibraryState& library, Manifest& manifest,
                          const std::wstring& name, ID3D12PipelineState* pipeline) {
  {
    std::shared_lock<ReaderWriterLock> shared(library.libraryLock);
    if (!library.session) return;
    // Storing a name the library already holds fails, so the count rises once per distinct name.
    if (SUCCEEDED(library.session->StorePipeline(name.c_str(), pipeline)))
      library.sessionPipelineCount.fetch_add(1);
  }
  size_t known = 0;
  {
    // Taken after libraryLock is released, so the two locks are not held together here.
    std::lock_guard<std::mutex> hold(manifest.lock);
    known = manifest.knownPipelines.size();
  }
  if (known == 0 || library.sessionPipelineCount.load() < known) return;
  {
    std::unique_lock<ReaderWriterLock> exclusive(library.libraryLock);
    // Another thread may have ended the compaction between the two locks.
    if (!library.session) return;
    const uint64_t size = library.session->GetSerializedSize();
    // The session must be under 90 percent of the loaded size: against 1000 bytes, 899 passes and
    // 900 is dropped. With nothing loaded the right side is 0, so the session is always dropped.
    if (size * 10 >= uint64_t{library.loadedBytes.size()} * 9) {
      library.session.Reset();  // not small enough: compaction is over for this run
      return;
    }
    // This leaves session null, so later calls return at the first check.
    library.library = std::move(library.session);
    library.session.Reset();
  }
  LogPrintf("renderer: pipeline library compacted to this session's %zu pipelines; saved at the "
            "next save",
            static_cast<size_t>(library.sessionPipelineCount.load()));
  library.libraryChanges.fetch_add(1);
}

void BuildPipeline(PipelineBuildState& build) {
  BuildPipeline(build, RendererState().device, RendererState().pipelineLibrary,
                ProcessManifest());
}

// Fills the entry on the calling thread. A failed library look-up falls through to the driver, and
// every outcome reaches the state store and the counters at the end.
void BuildPipeline(PipelineBuildState& build, ID3D12Device* device,
                   PipelineLibraryState& library, Manifest& manifest) {
  const int64_t start = NowNs();
  PipelineEntry& entry = *build.entry;
  const PipelineKey& key = build.key;
  const RefusedPipelineSet& refused = RefusedPipelines();
  bool fromLibrary = false;
  HRESULT result = E_FAIL;
  // A refused pair must not reach the driver, so it takes the ordinary failure path, as does a
  // missing device.
  if (refused.count({key.vsHash, key.psHash}) != 0 || device == nullptr) {
    result = E_FAIL;
  } else if (!HasPipelineLibrary(library)) {
    entry.pipeline.Reset();
    result = device->CreateGraphicsPipelineState(&build.desc, IID_PPV_ARGS(&entry.pipeline));
  } else {
    const std::wstring name = PipelineLibraryName(build);
    ComPtr<ID3D12PipelineState> loaded;
    {
      // Held across the load, so a compaction cannot release the library while it is in use.
      std::shared_lock<ReaderWriterLock> shared(library.libraryLock);
      entry.pipeline.Reset();
      fromLibrary = library.library &&
                    SUCCEEDED(library.library->LoadGraphicsPipeline(name.c_str(), &build.desc,
                                                                    IID_PPV_ARGS(&loaded))) &&
                    loaded;
    }
    if (fromLibrary) {
      entry.pipeline = std::move(loaded);
      // A loaded pipeline joins the session too; otherwise compaction would lose it.
      StoreSessionPipeline(library, manifest, name, entry.pipeline.Get());
      result = S_OK;
    } else {
      // Created without libraryLock, so a slow compile does not hold up a compaction.
      result = device->CreateGraphicsPipelineState(&build.desc, IID_PPV_ARGS(&entry.pipeline));
      if (SUCCEEDED(result)) {
        {
          // The library as it is now: a compaction may have replaced it since the load.
          std::shared_lock<ReaderWriterLock> shared(library.libraryLock);
          if (library.library &&
              SUCCEEDED(library.library->StorePipeline(name.c_str(), entry.pipeline.Get())))
            library.libraryChanges.fetch_add(1);
        }
        StoreSessionPipeline(library, manifest, name, entry.pipeline.Get());
      }
    }
  }

  const double ms = static_cast<double>(NowNs() - start) / 1e6;
  if (ms > kSlowBuildMs && EnvironmentSet("MOVRA_PERF"))
    LogPrintf("perf: pipeline %016llx/%016llx took %.1f ms to create (background)",
              static_cast<unsigned long long>(key.vsHash),
              static_cast<unsigned long long>(key.psHash), ms);
  if (FAILED(result)) {
    entry.pipeline.Reset();
    LogPrintf("renderer: pipeline %016llx/%016llx failed (%08lX)",
              static_cast<unsigned long long>(key.vsHash),
              static_cast<unsigned long long>(key.psHash), static_cast<unsigned long>(result));
    // Failed builds count as built too.
    PipelinesBuilt().fetch_add(1);
    entry.state.store(2);
  } else {
    (fromLibrary ? PipelinesFromCache() : PipelinesBuilt()).fetch_add(1);
    // The debug layer's reports name a draw's pipeline by what it was built from.
    if (LoadSwitches().d3d12Debug)
      RecordPipelineInformation(entry.pipeline.Get(),
                                {.vertexHash = key.vsHash,
                                 .pixelHash = key.psHash,
                                 .flags = key.flags,
                                 .fromLibrary = fromLibrary,
                                 .rootSignature = build.desc.pRootSignature});
    // Stored after the pipeline pointer is set, because a thread that sees 1 may use the pointer
    // at once.
    entry.state.store(1);
  }
  EndBlockingJob(!fromLibrary);
  // Runs once per build, failed ones included, so the count must have been raised before the build
  // began.
  PipelinesInFlight().fetch_sub(1);
}

std::atomic<uint32_t>& PipelinesBuilt() {
  static std::atomic<uint32_t> built{0};
  return built;
}

std::atomic<uint32_t>& PipelinesFromCache() {
  static std::atomic<uint32_t> fromCache{0};
  return fromCache;
}

bool WineSkipsPipelineWaits() {
  return RunningUnderWine() && !EnvironmentSet("MOVRA_WINE_WAIT_PIPELINES");
}

// True for a failed build as well; it says that the work is over, not that the pipeline is usable.
bool PipelineBuilt(const PipelineEntry& entry) { return entry.state.load() != 0; }

}  // namespace quab2gpu

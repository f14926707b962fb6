#include "pipelines/compile_queue.h"

#include <wrl/client.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/shader_container.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_compilers.h"
#include "pipelines/warmup.h"
#include "pipelines/work_status.h"
#include "platform/clock.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// fxc: skip optimisation (the background optimiser makes the optimised code), unbounded
// descriptor tables.
constexpr UINT kFxcFlags = 0x100004;
constexpr double kSlowCompileMs = 200.0;

struct ShaderCompileQueue {
  std::mutex lock;  // guards the queues, the held set and `running`
  std::condition_variable wake;
  std::condition_variable idle;  // both queues empty and `running` 0
  std::deque<CompiledShader*> urgent;
  std::deque<CompiledShader*> background;
  std::unordered_set<CompiledShader*> held;
  uint32_t running = 0;  // jobs workers have taken and not finished
  std::atomic<int32_t> urgentQueued{0};
  std::atomic<int32_t> backgroundQueued{0};
  std::atomic<uint32_t> compiled{0};
  std::once_flag started;
};

// Never freed: detached workers wait on it until the process ends.
ShaderCompileQueue& Queue() {
  static ShaderCompileQueue* queue = new ShaderCompileQueue;
  return *queue;
}

struct TestCompiler {
  std::mutex lock;  // taken alone
  ShaderCompileFunction compile;
};

TestCompiler& TestCompilerSlot() {
  static TestCompiler* slot = new TestCompiler;
  return *slot;
}

ShaderCompileFunction CurrentTestCompiler() {
  TestCompiler& slot = TestCompilerSlot();
  std::lock_guard<std::mutex> hold(slot.lock);
  return slot.compile;
}

HRESULT CompileHlsl(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors) {
  if (ShaderCompileFunction test = CurrentTestCompiler()) return test(hlsl, pixel, object, errors);
  if (DxcAvailable()) return CompileDxc(hlsl, pixel, object, errors);
  static const D3D_SHADER_MACRO kVertexDefines[] = {{"MOVRA_VERTEX_STAGE", "1"},
                                                     {nullptr, nullptr}};
  return CallD3DCompile(hlsl.data(), hlsl.size(), nullptr, pixel ? nullptr : kVertexDefines,
                        nullptr, "main", pixel ? "ps_5_1" : "vs_5_1", kFxcFlags, 0, object,
                        errors);
}

std::string BlobText(ID3DBlob* blob) {
  if (!blob || !blob->GetBufferPointer() || blob->GetBufferSize() == 0) return "?";
  return std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
}

// An urgent job holds the blocking-job status while it compiles, for the progress overlay and
// the idle checks.
void RunUrgentJob(CompiledShader* record) {
  ShaderCompileQueue& queue = Queue();
  char label[64];
  std::snprintf(label, sizeof label, "%s %08llx", record->isPixel ? "pixel shader" : "vertex shader",
                static_cast<unsigned long long>(record->hash >> 32));
  BeginBlockingJob(label);
  CompileShaderJob(record);
  EndBlockingJob(true);
  queue.urgentQueued.fetch_sub(1);
}

void CompileWorker() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  ShaderCompileQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.lock);
  for (;;) {
    queue.wake.wait(lock, [&] { return !queue.urgent.empty() || !queue.background.empty(); });
    const bool urgent = !queue.urgent.empty();
    std::deque<CompiledShader*>& from = urgent ? queue.urgent : queue.background;
    CompiledShader* record = from.front();
    from.pop_front();
    if (!urgent) queue.backgroundQueued.fetch_sub(1);
    ++queue.running;
    lock.unlock();
    // A started compile always runs to its end, also when urgent work arrives meanwhile.
    if (urgent) {
      RunUrgentJob(record);
    } else {
      CompileShaderJob(record);
    }
    lock.lock();
    --queue.running;
    if (queue.running == 0 && queue.urgent.empty() && queue.background.empty())
      queue.idle.notify_all();
  }
}

}  // namespace

void QueueShaderCompile(CompiledShader* record, bool background) {
  ShaderCompileQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!background) {
      queue.urgentQueued.fetch_add(1);
      queue.urgent.push_back(record);
    } else if (!PrecompileDoneFlag().load()) {
      queue.backgroundQueued.fetch_add(1);
      queue.background.push_back(record);
    } else if (queue.held.insert(record).second) {
      // Counted once however often it is asked for, so promotion balances the count.
      queue.backgroundQueued.fetch_add(1);
    }
  }
  queue.wake.notify_one();
}

void PromoteShaderCompile(CompiledShader* record) {
  ShaderCompileQueue& queue = Queue();
  // The draw path calls this for every known record it meets: no lock unless a background job
  // could be waiting for it.
  if (record->state.load(std::memory_order_acquire) != 0 || queue.backgroundQueued.load() == 0)
    return;
  std::lock_guard<std::mutex> hold(queue.lock);
  if (queue.held.erase(record) == 0) {
    auto found = std::find(queue.background.begin(), queue.background.end(), record);
    // Taken by a worker already, or queued urgent.
    if (found == queue.background.end()) return;
    queue.background.erase(found);
  }
  queue.backgroundQueued.fetch_sub(1);
  queue.urgentQueued.fetch_add(1);
  queue.urgent.push_front(record);
  queue.wake.notify_one();
}

void PushBackgroundCompile(CompiledShader* record) {
  ShaderCompileQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.backgroundQueued.fetch_add(1);
    queue.background.push_back(record);
  }
  queue.wake.notify_one();
}

uint32_t CompileWorkerCount(uint32_t hardwareThreads) {
  if (hardwareThreads == 0) return 2;
  return hardwareThreads - 1 > 2 ? hardwareThreads - 1 : 2;
}

void StartCompileWorkers(uint32_t count) {
  std::call_once(Queue().started, [count] {
    const uint32_t wanted = count > 0 ? count : 1;
    uint32_t startedCount = 0;
    for (uint32_t i = 0; i < wanted; ++i) {
      try {
        std::thread(CompileWorker).detach();
        ++startedCount;
      } catch (const std::system_error& error) {
        LogPrintf("renderer: compile worker %u of %u not started (%s)", i + 1, wanted,
                  error.what());
      }
    }
    // Without a worker no shader would ever become ready.
    if (startedCount == 0) Fatal("renderer: no compile worker could be started");
  });
}

void CompileShaderJob(CompiledShader* record) {
  PipelinesInFlight().fetch_add(1);
  const int64_t start = NowNs();
  record->blob.Reset();
  ComPtr<ID3DBlob> errors;
  // The HLSL text does not change after GetShader: read without a lock.
  const std::string& hlsl = record->translated.hlsl;
  HRESULT result = CompileHlsl(hlsl, record->isPixel, record->blob.ReleaseAndGetAddressOf(),
                               errors.ReleaseAndGetAddressOf());
  const int64_t end = NowNs();
  const char* stage = record->isPixel ? "ps" : "vs";
  const unsigned long long hash = record->hash;

  // A success without code, or with bytes that are no shader container, is no code either;
  // such bytes must not reach the cache folder, where later runs would take them.
  const char* fault = nullptr;
  if (SUCCEEDED(result) && record->blob)
    fault = ShaderContainerFault(record->blob->GetBufferPointer(), record->blob->GetBufferSize());
  int32_t state = 1;
  if (FAILED(result) || !record->blob || fault) {
    std::string text = BlobText(errors.Get());
    if (fault) {
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "the compiler's output is no shader container (%s, %zu bytes)", fault,
                    static_cast<size_t>(record->blob->GetBufferSize()));
      text = reason;
    }
    LogPrintf("renderer: %s %016llx failed to compile:\n%s", stage, hash, text.c_str());
    record->blob.Reset();
    state = 2;
  } else {
    Queue().compiled.fetch_add(1);
    const double elapsedMs = static_cast<double>(end - start) / 1e6;
    if (elapsedMs > kSlowCompileMs)
      LogPrintf("renderer: %s %016llx compiled in %.0f ms (background)", stage, hash, elapsedMs);
    WriteFileAtomic(ShaderBlobPath(record->cacheKey, false), record->blob->GetBufferPointer(),
                    record->blob->GetBufferSize());
    if (BackgroundOptimising() && !DxcAvailable())
      QueueShaderOptimise(record->cacheKey, record->isPixel, hlsl);
  }
  // The blob is complete before the state says so.
  record->state.store(state, std::memory_order_release);
  errors.Reset();
  PipelinesInFlight().fetch_sub(1);
}

// The hold is the precompile-done flag itself: one truth for the queue, the draw path and the
// waits.
void HoldBackgroundCompiles() { PrecompileDoneFlag().store(true); }

bool BackgroundCompilesHeld() { return PrecompileDoneFlag().load(); }

std::atomic<int32_t>& UrgentCompilesQueued() { return Queue().urgentQueued; }

std::atomic<int32_t>& BackgroundCompilesQueued() { return Queue().backgroundQueued; }

std::atomic<uint32_t>& ShadersCompiled() { return Queue().compiled; }

CompileQueueCounts ReadCompileQueueCounts() {
  ShaderCompileQueue& queue = Queue();
  std::lock_guard<std::mutex> hold(queue.lock);
  return CompileQueueCounts{.queued = static_cast<int32_t>(queue.urgent.size()),
                            .background = static_cast<int32_t>(queue.background.size()),
                            .parked = static_cast<int32_t>(queue.held.size())};
}

void WaitCompileQueueIdle() {
  ShaderCompileQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.lock);
  queue.idle.wait(lock, [&] {
    return queue.running == 0 && queue.urgent.empty() && queue.background.empty();
  });
}

void SetShaderCompilerForTest(ShaderCompileFunction compile) {
  TestCompiler& slot = TestCompilerSlot();
  std::lock_guard<std::mutex> hold(slot.lock);
  slot.compile = std::move(compile);
}

}  // namespace quab2gpu

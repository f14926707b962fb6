#include "pipelines/shader_cache.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/config.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/shader_container.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/shader_compilers.h"
#include "platform/file.h"
#include "platform/text.h"

namespace quab2gpu {
namespace {

const bool kOptimising = EnvironmentSet("MOVRA_OPTIMIZE_SHADERS");

constexpr uint32_t kMaxOptimiserThreads = 16;
// Cache files refused in one run that get a log line each; the rest are refused quietly.
constexpr uint64_t kBadFilesLogged = 8;
// fxc's flag for unbounded descriptor tables; optimisation stays at its default.
constexpr UINT kOptimiseFlags = 0x100000;

struct OptimiseJob {
  uint64_t key = 0;
  bool isPixel = false;
  std::string hlsl;
};

// Made once and never freed: its threads are detached and outlive every static destructor.
struct ShaderOptimiser {
  std::mutex lock;  // guards everything but the atomics; never held during a compile
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<OptimiseJob> jobs;
  std::unordered_set<uint64_t> queuedKeys;  // every key queued in this run
  uint32_t running = 0;
  std::atomic<uint32_t> optimised{0};
  std::once_flag started;
  ShaderOptimiseFunction testCompile;
};

ShaderOptimiser& Optimiser() {
  static ShaderOptimiser& optimiser = *new ShaderOptimiser;
  return optimiser;
}

std::atomic<void (*)(const std::filesystem::path&)>& ReadHook() {
  static std::atomic<void (*)(const std::filesystem::path&)> hook{nullptr};
  return hook;
}

// The whole file in a new blob of the file's size; false, leaving `blob` as it was, for a file
// that is missing or empty, and false with `blob` dropped when the blob cannot be made, the
// file's bytes were not exactly the size taken first (a file changed while it was read) or they
// are no shader container (a file cut short or overwritten: its shader is compiled again and
// the file written anew).
bool ReadBlobFile(const std::filesystem::path& path, Microsoft::WRL::ComPtr<ID3DBlob>& blob) {
  std::FILE* file = OpenStdioFile(path, "rb");
  if (file == nullptr) return false;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size <= 0) {
    std::fclose(file);
    return false;
  }
  blob.Reset();
  const HRESULT hr = CallD3DCreateBlob(static_cast<SIZE_T>(size), blob.GetAddressOf());
  if (FAILED(hr) || !blob || blob->GetBufferSize() != static_cast<SIZE_T>(size)) {
    blob.Reset();
    std::fclose(file);
    return false;
  }
  if (auto hook = ReadHook().load()) hook(path);
  bool whole = std::fseek(file, 0, SEEK_SET) == 0 &&
               std::fread(blob->GetBufferPointer(), 1, static_cast<size_t>(size), file) ==
                   static_cast<size_t>(size);
  if (whole && std::fgetc(file) != EOF) whole = false;
  std::fclose(file);
  if (whole) {
    if (const char* fault = ShaderContainerFault(blob->GetBufferPointer(), blob->GetBufferSize())) {
      static LogBudget badFiles;
      if (badFiles.Take(kBadFilesLogged))
        LogPrintf("renderer: shader cache file %s is no shader container (%s, %ld bytes): "
                  "taken as missing",
                  WideToUtf8(path.wstring()).c_str(), fault, size);
      whole = false;
    }
  }
  if (!whole) blob.Reset();
  return whole;
}

void Optimise(const OptimiseJob& job, const ShaderOptimiseFunction& testCompile) {
  Microsoft::WRL::ComPtr<ID3DBlob> code;
  Microsoft::WRL::ComPtr<ID3DBlob> errors;
  HRESULT hr;
  if (testCompile) {
    hr = testCompile(job.hlsl, job.isPixel, code.GetAddressOf(), errors.GetAddressOf());
  } else {
    const D3D_SHADER_MACRO vertexDefines[] = {{"MOVRA_VERTEX_STAGE", "1"}, {nullptr, nullptr}};
    hr = CallD3DCompile(job.hlsl.data(), job.hlsl.size(), nullptr,
                        job.isPixel ? nullptr : vertexDefines, nullptr, "main",
                        job.isPixel ? "ps_5_1" : "vs_5_1", kOptimiseFlags, 0, code.GetAddressOf(),
                        errors.GetAddressOf());
  }
  // A failed optimise costs nothing: the plain code stays in use. Nor is code that is no
  // shader container kept for the next runs.
  if (FAILED(hr) || !code || !ShaderContainerValid(code->GetBufferPointer(), code->GetBufferSize()))
    return;
  WriteFileAtomic(ShaderBlobPath(job.key, true), code->GetBufferPointer(), code->GetBufferSize());
  const uint32_t n = Optimiser().optimised.fetch_add(1) + 1;
  if (n == 1 || n % 100 == 0) LogPrintf("renderer: %u shaders optimised in the background", n);
}

void ShaderOptimiserThread() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  ShaderOptimiser& optimiser = Optimiser();
  std::unique_lock lock(optimiser.lock);
  for (;;) {
    optimiser.wake.wait(lock, [&] { return !optimiser.jobs.empty(); });
    OptimiseJob job = std::move(optimiser.jobs.front());
    optimiser.jobs.pop_front();
    ++optimiser.running;
    const ShaderOptimiseFunction testCompile = optimiser.testCompile;
    lock.unlock();
    Optimise(job, testCompile);
    lock.lock();
    --optimiser.running;
    if (optimiser.jobs.empty() && optimiser.running == 0) optimiser.idle.notify_all();
  }
}

void StartOptimiserThreads() {
  const uint32_t count = OptimiserThreadCount(std::getenv("MOVRA_OPTIMIZE_THREADS"));
  for (uint32_t i = 0; i < count; ++i) {
    try {
      std::thread(ShaderOptimiserThread).detach();
    } catch (const std::system_error& error) {
      LogPrintf("renderer: can't start a shader optimiser thread (%s)", error.what());
      return;
    }
  }
}

}  // namespace

std::filesystem::path ShaderBlobPath(uint64_t cacheKey, bool optimised) {
  const char* suffix = DxcAvailable() ? "dxil" : optimised ? "o.dxbc" : "dxbc";
  char name[40];
  std::snprintf(name, sizeof name, "%016llx.%s", static_cast<unsigned long long>(cacheKey), suffix);
  return GetConfig().cacheDir / L"shadercache" / name;
}

bool ReadShaderBlob(CompiledShader& record) {
  const bool optimising = kOptimising && !DxcAvailable();
  if (optimising && ReadBlobFile(ShaderBlobPath(record.cacheKey, true), record.blob)) return true;
  if (!ReadBlobFile(ShaderBlobPath(record.cacheKey, false), record.blob)) return false;
  // A plain file found on disk is optimised once in this run, for the runs after it.
  if (optimising) QueueShaderOptimise(record.cacheKey, record.isPixel, record.translated.hlsl);
  return true;
}

void WriteFileAtomic(const std::filesystem::path& path, const void* data, size_t length) {
  if (!CacheFolderWritable()) return;
  static std::atomic<uint32_t> counter{0};
  const uint32_t n = counter.fetch_add(1);
  std::filesystem::path temporary = path;
  temporary += L"." + std::to_wstring(GetCurrentThreadId()) + L"." + std::to_wstring(n) + L".tmp";
  std::FILE* file = OpenStdioFile(temporary, "wb");
  if (file == nullptr) return;
  bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
  if (std::fclose(file) != 0) written = false;
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
    DeleteFileW(temporary.c_str());
}

void QueueShaderOptimise(uint64_t cacheKey, bool isPixel, const std::string& hlsl) {
  // The optimised code only serves later runs, through a file this run cannot write.
  if (!CacheFolderWritable()) return;
  ShaderOptimiser& optimiser = Optimiser();
  {
    std::lock_guard lock(optimiser.lock);
    if (!optimiser.queuedKeys.insert(cacheKey).second) return;
    optimiser.jobs.push_back(OptimiseJob{cacheKey, isPixel, hlsl});
  }
  std::call_once(optimiser.started, StartOptimiserThreads);
  optimiser.wake.notify_one();
}

bool BackgroundOptimising() { return kOptimising; }

uint32_t OptimiserThreadCount(const char* value) {
  if (value == nullptr) return 1;
  char* end = nullptr;
  const long long n = std::strtoll(value, &end, 10);
  if (end == value || n < 2) return 1;
  return n > kMaxOptimiserThreads ? kMaxOptimiserThreads : static_cast<uint32_t>(n);
}

uint32_t ShadersOptimised() { return Optimiser().optimised.load(); }

void WaitShaderOptimiserIdle() {
  ShaderOptimiser& optimiser = Optimiser();
  std::unique_lock lock(optimiser.lock);
  optimiser.idle.wait(lock, [&] { return optimiser.jobs.empty() && optimiser.running == 0; });
}

void SetShaderOptimiserForTest(ShaderOptimiseFunction compile) {
  ShaderOptimiser& optimiser = Optimiser();
  std::lock_guard lock(optimiser.lock);
  optimiser.testCompile = std::move(compile);
}

void SetShaderBlobReadHookForTest(void (*hook)(const std::filesystem::path& path)) {
  ReadHook().store(hook);
}

}  // namespace quab2gpu

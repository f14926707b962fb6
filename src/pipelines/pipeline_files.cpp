#include "pipelines/pipeline_files.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/config.h"
#include "common/environment.h"
#include "common/log.h"
#include "pipelines/manifest.h"
#include "platform/clock.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

constexpr int64_t kManifestDrainNs = 5'000'000'000;

// The whole buffer into a new or truncated file; false when any of it did not reach the file.
bool WriteWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// A cache folder that cannot take the file fails the same way at every save: one line a process.
void LogFailedSave(const char* step) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  LogPrintf("renderer: pipelines.bin not saved (%s failed); its changes wait for the next save",
            step);
}

}  // namespace

std::filesystem::path PipelineManifestPath() { return GetConfig().cacheDir / L"pipelines.manifest"; }

void PipelineLibraryPath(std::filesystem::path* path) {
  *path = GetConfig().cacheDir / L"pipelines.bin";
}

const std::filesystem::path& BadPipelinesPath() {
  static const std::filesystem::path* path =
      new std::filesystem::path(GetConfig().cacheDir / L"movra-bad-pipelines.txt");
  return *path;
}

bool HasPipelineLibrary(PipelineLibraryState& state) {
  std::shared_lock<ReaderWriterLock> shared(state.libraryLock);
  return state.library.Get() != nullptr;
}

void SavePipelineLibrary(PipelineLibraryState& state) {
  std::lock_guard<std::mutex> save(state.saveLock);
  const int32_t changes = state.libraryChanges.exchange(0);
  // A read-only cache folder keeps the "pipelines.bin" it has; the changes cannot be saved in
  // this run, so they are dropped rather than serialized again at every trigger.
  if (changes == 0 || !CacheFolderWritable()) return;
  const int64_t t0 = NowNs();
  std::vector<uint8_t> bytes;
  {
    std::unique_lock<ReaderWriterLock> exclusive(state.libraryLock);
    const SIZE_T size = state.library ? state.library->GetSerializedSize() : 0;
    if (size != 0) {
      bytes.resize(size);
      if (FAILED(state.library->Serialize(bytes.data(), size))) bytes.clear();
    }
  }
  if (bytes.empty()) {
    state.libraryChanges.fetch_add(changes);  // the next save tries again
    return;
  }
  const int64_t t1 = NowNs();

  std::filesystem::path file;
  PipelineLibraryPath(&file);
  std::filesystem::path temporary = file;
  temporary += L".tmp";
  const char* failed = nullptr;
  if (!WriteWholeFile(temporary, bytes))
    failed = "write";
  else if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING))
    failed = "rename";
  if (failed != nullptr) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    state.libraryChanges.fetch_add(changes);
    LogFailedSave(failed);
    return;
  }
  if (EnvironmentSet("MOVRA_PERF")) {
    LogPrintf("perf: pipeline library saved in the background (%.0f MB): serialize %.0f ms, "
              "write %.0f ms",
              static_cast<double>(bytes.size()) / 1048576.0, static_cast<double>(t1 - t0) / 1e6,
              static_cast<double>(NowNs() - t1) / 1e6);
  }
}

void PipelineLibrarySaver(PipelineLibraryState* state) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  SavePipelineLibrary(*state);
  state->saving.store(false);
}

void FinishPipelineWork() { FinishPipelineWork(RendererState().pipelineLibrary); }

void FinishPipelineWork(PipelineLibraryState& state) {
  WaitManifestDrained(NowNs() + kManifestDrainNs);
  if (state.libraryChanges.load() != 0 && HasPipelineLibrary(state)) SavePipelineLibrary(state);
}

}  // namespace quab2gpu

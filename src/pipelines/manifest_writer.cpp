// The manifest writer: one below-normal thread that runs the manifest's file jobs in posting
// order, and the two jobs with their line formats.
#include <windows.h>

#include <share.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "common/config.h"
#include "common/log.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_files.h"
#include "pipelines/shader_cache.h"
#include "platform/clock.h"

namespace quab2gpu {
namespace {

struct ManifestJobQueue {
  std::mutex lock;
  std::condition_variable work;     // one signal per posted job
  std::condition_variable drained;  // all waiters, when a job ends with the queue empty
  std::deque<std::function<void()>> jobs;
  bool busy = false;  // a job runs
};

ManifestJobQueue& Queue() {
  static ManifestJobQueue* queue = new ManifestJobQueue;  // the writer outlives static teardown
  return *queue;
}

// Writer thread only: the manifest file whose last line this run has already looked at.
std::filesystem::path& CheckedManifest() {
  static std::filesystem::path* checked = new std::filesystem::path;
  return *checked;
}

DWORD WINAPI ManifestWriterThread(void*) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  ManifestJobQueue& queue = Queue();
  std::unique_lock<std::mutex> hold(queue.lock);
  for (;;) {
    queue.work.wait(hold, [&queue] { return !queue.jobs.empty(); });
    std::function<void()> job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.busy = true;
    hold.unlock();
    job();
    job = nullptr;  // its copies go before the queue counts as drained
    hold.lock();
    queue.busy = false;
    if (queue.jobs.empty()) queue.drained.notify_all();
  }
}

void StartManifestWriter() {
  HANDLE thread = CreateThread(nullptr, 0, ManifestWriterThread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    LogPrintf("manifest: the writer thread did not start (%lu); nothing is recorded",
              GetLastError());
    return;
  }
  CloseHandle(thread);
}

// True when the file ends in something other than a newline: a line an earlier run did not finish.
bool LastLineUnfinished(const std::filesystem::path& path) {
  FILE* file = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
  if (file == nullptr) return false;
  bool unfinished = false;
  if (std::fseek(file, -1, SEEK_END) == 0) {
    const int last = std::fgetc(file);
    unfinished = last != EOF && last != '\n';
  }
  std::fclose(file);
  return unfinished;
}

// One line and its newline, in text mode (CR LF here), through an open that lets other readers
// and writers share the file; a file that does not open loses the line.
void AppendManifestLine(const std::string& line) {
  if (!CacheFolderWritable()) return;
  const std::filesystem::path path = PipelineManifestPath();
  std::filesystem::path& checked = CheckedManifest();
  const bool firstAppend = checked != path;
  const bool endTornLine = firstAppend && LastLineUnfinished(path);
  FILE* file = _wfsopen(path.c_str(), L"at", _SH_DENYNO);
  if (file == nullptr) return;
  // Buffered: the pieces reach the file together when it closes.
  if (endTornLine) std::fputc('\n', file);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fclose(file);
  if (firstAppend) checked = path;
}

}  // namespace

void PostManifestJob(std::function<void()> job) {
  static const bool started = (StartManifestWriter(), true);
  (void)started;
  if (!job) return;
  ManifestJobQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.jobs.push_back(std::move(job));
  }
  queue.work.notify_one();
}

bool WaitManifestDrained(int64_t deadlineNs) {
  ManifestJobQueue& queue = Queue();
  std::unique_lock<std::mutex> hold(queue.lock);
  while (!queue.jobs.empty() || queue.busy) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return false;
    queue.drained.wait_for(hold, std::chrono::nanoseconds(left));
  }
  return true;
}

std::string VariantLine(StaticVertexRegistry& registry, uint64_t hash,
                        const std::vector<uint32_t>& microcode) {
  constexpr size_t kMostItems = 32;
  const size_t length = microcode.size();
  std::vector<size_t> best;
  uint64_t bestHash = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    const auto list = registry.byLength.find(length);
    if (list == registry.byLength.end()) return {};
    std::vector<size_t> differences;
    for (const StaticVertexShader& entry : list->second) {
      if (entry.microcode.size() != length) continue;
      differences.clear();
      bool tooMany = false;
      for (size_t i = 0; i < length; ++i) {
        if (microcode[i] == entry.microcode[i]) continue;
        const size_t instruction = i / 3;  // three words to an instruction
        if (!differences.empty() && differences.back() == instruction) continue;
        differences.push_back(instruction);
        if (differences.size() > kMostItems) {
          tooMany = true;
          break;
        }
      }
      if (tooMany) continue;
      if (!found || differences.size() < best.size()) {
        best = differences;
        bestHash = entry.hash;
        found = true;
      }
    }
  }
  if (!found || best.empty()) return {};
  const auto word = [&microcode](size_t i) -> unsigned {
    return i < microcode.size() ? microcode[i] : 0;  // past the end of the microcode
  };
  char piece[64];
  std::snprintf(piece, sizeof(piece), "V %llx %llx", static_cast<unsigned long long>(bestHash),
                static_cast<unsigned long long>(hash));
  std::string line = piece;
  for (const size_t index : best) {
    std::snprintf(piece, sizeof(piece), " %zx:%x.%x.%x", index, word(3 * index),
                  word(3 * index + 1), word(3 * index + 2));
    line += piece;
  }
  return line;
}

void WriteShaderRecord(const std::filesystem::path& path, const std::vector<uint32_t>& microcode,
                       bool variantCheck, uint64_t hash) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::status(path, error))) {
    WriteFileAtomic(path, microcode.data(), microcode.size() * sizeof(uint32_t));
  }
  if (!variantCheck) return;
  const std::string line = VariantLine(ProcessStaticVertexRegistry(), hash, microcode);
  if (!line.empty()) AppendManifestLine(line);
}

void WritePipelineRecord(const PipelineKey& key) {
  char line[128];
  std::snprintf(line, sizeof(line), "P %llx %llx %x %x %x %x %x %x",
                static_cast<unsigned long long>(key.vsHash),
                static_cast<unsigned long long>(key.psHash), key.blendControl, key.depthControl,
                key.mode, key.flags, key.polyOffsetScale, key.polyOffset);
  AppendManifestLine(line);
}

}  // namespace quab2gpu

#include "common/log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/config.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

constexpr size_t kMessageBytes = 2048;
constexpr size_t kLineBytes = 2120;
constexpr size_t kQueueLimit = 200000;
constexpr size_t kEarlyLimit = 5000;
constexpr size_t kHistoryLimit = 2000;

// The last kHistoryLimit lines in a ring, so a full history reuses its strings' storage
// instead of allocating for every line.
struct History {
  std::array<std::string, kHistoryLimit> lines;
  size_t next = 0;
  size_t count = 0;

  void Add(std::string_view line) {
    lines[next].assign(line);
    next = (next + 1) % kHistoryLimit;
    count = std::min(count + 1, kHistoryLimit);
  }
};

struct LogState {
  std::chrono::steady_clock::time_point loadTime = std::chrono::steady_clock::now();

  std::mutex queueMutex;  // taken before fileMutex, never after it
  std::condition_variable queueWake;
  std::vector<std::string> queue;
  History history;
  bool writerStarted = false;
  bool writerStopping = false;  // the writer ends once the queue is empty
  bool writerEnded = false;     // joined: lines are written at once
  std::thread writer;

  std::mutex fileMutex;
  FILE* file = nullptr;
  bool fileAttempted = false;
  std::vector<std::string> early;
};

// Never destroyed: threads that log while the process exits still use the mutexes and buffers
// after static destructors have run, and the writer's thread object may still be joinable.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Taken by a static initializer so that the stamps count from library load, not from the
// first line.
bool InitLog() {
  State();
  return true;
}
[[maybe_unused]] const bool kLogInitialized = InitLog();

// Under fileMutex.
void WriteLineLocked(LogState& state, std::string_view line) {
  fwrite(line.data(), 1, line.size(), stderr);
  if (state.file)
    fwrite(line.data(), 1, line.size(), state.file);
  else if (!state.fileAttempted && state.early.size() < kEarlyLimit)
    state.early.emplace_back(line);
}

// Under fileMutex.
void FlushLocked(LogState& state) {
  fflush(stderr);
  if (state.file) fflush(state.file);
}

void WriterMain() {
  NameThisThread(L"gpu log writer");
  LogState& state = State();
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(state.queueMutex);
      state.queueWake.wait(lock, [&] { return !state.queue.empty() || state.writerStopping; });
      if (state.queue.empty()) return;
      batch.swap(state.queue);
    }
    WriteLogLines(batch);
    batch.clear();
  }
}

bool LogIsAsync() {
  static const bool async = std::getenv("MOVRA_LOG_ASYNC") != nullptr;
  return async;
}

struct LogPlace {
  std::filesystem::path folder;
  bool fromEnvironment = false;  // MOVRA_LOG_DIR's text, joined to the name as text
};

// MOVRA_LOG_DIR when set and not empty; else the cache folder, or the working folder while the
// cache folder is read-only.
LogPlace ChooseLogPlace() {
  const std::optional<std::filesystem::path> dir = EnvironmentPath("MOVRA_LOG_DIR");
  if (dir && !dir->empty()) return {*dir, true};
  if (CacheFolderWritable()) return {GetConfig().cacheDir, false};
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  return {error ? std::filesystem::path(".") : std::move(here), false};
}

}  // namespace

std::filesystem::path LogFolder() { return ChooseLogPlace().folder; }

double LogSecondsSinceLoad() {
  auto elapsed = std::chrono::steady_clock::now() - State().loadTime;
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1e9;
}

void LogLine(const char* prefix, const char* format, va_list args) {
  char message[kMessageBytes];
  if (vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  double seconds = LogSecondsSinceLoad();
  char line[kLineBytes];
  int written = snprintf(line, sizeof line, "[%9.4f] %s%s\n", seconds, prefix ? prefix : "",
                         message);
  if (written <= 0) return;
  std::string_view text(line, std::min(static_cast<size_t>(written), sizeof line - 1));

  LogState& state = State();
  std::lock_guard lock(state.queueMutex);
  state.history.Add(text.substr(0, text.size() - 1));
  if (LogIsAsync() && !state.writerEnded) {
    if (!state.writerStarted) {
      state.writer = std::thread(WriterMain);
      state.writerStarted = true;
    }
    if (state.queue.size() < kQueueLimit) state.queue.emplace_back(text);
    state.queueWake.notify_one();
  } else {
    // Written under the queue mutex so that the file shows lines in the order they entered
    // the history.
    std::lock_guard fileLock(state.fileMutex);
    WriteLineLocked(state, text);
    FlushLocked(state);
  }
}

void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("", format, args);
  va_end(args);
}

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("FATAL: ", format, args);
  va_end(args);
  WaitLogDrained();
  EndProcessNow(1);
}

void WriteLogLines(std::span<const std::string> lines) {
  LogState& state = State();
  std::lock_guard lock(state.fileMutex);
  for (const std::string& line : lines) WriteLineLocked(state, line);
  FlushLocked(state);
}

void OpenLogFile() {
  LogState& state = State();
  std::unique_lock lock(state.fileMutex);
  if (state.fileAttempted) return;
  state.fileAttempted = true;

  const LogPlace place = ChooseLogPlace();
  std::filesystem::path path;
  if (place.fromEnvironment) {
    // Joined as text: a folder given with a trailing backslash yields two, which Windows takes.
    std::filesystem::path::string_type text = place.folder.native();
    text += std::filesystem::path::preferred_separator;
    text += std::filesystem::path("movra.log").native();
    path = std::move(text);
  } else {
    if (!place.folder.empty() && CacheFolderWritable()) {
      std::error_code ignored;
      std::filesystem::create_directories(place.folder, ignored);
    }
    path = place.folder / "movra.log";
  }

  state.file = OpenStdioFile(path, "w");
  const int openError = errno;
  if (state.file) {
    for (const std::string& line : state.early) fwrite(line.data(), 1, line.size(), state.file);
    fflush(state.file);
  }
  std::vector<std::string>().swap(state.early);
  if (state.file) return;
  // Logged once the file mutex is free: a line takes the queue mutex first.
  lock.unlock();
  std::u8string where = std::filesystem::path(path).u8string();
  LogPrintf("gpu: the log file %s cannot be written (%s): the log goes to standard error only",
            reinterpret_cast<const char*>(where.c_str()), std::strerror(openError));
}

void StopLogWriter() {
  LogState& state = State();
  {
    std::lock_guard lock(state.queueMutex);
    state.writerStopping = true;
  }
  state.queueWake.notify_all();
  if (state.writer.joinable()) state.writer.join();
  // Lines queued after the writer's last look; nothing else writes while this lock is held.
  std::lock_guard lock(state.queueMutex);
  state.writerEnded = true;
  if (!state.queue.empty()) {
    WriteLogLines(state.queue);
    state.queue.clear();
  }
}

void WaitLogDrained() {
  using namespace std::chrono_literals;
  LogState& state = State();
  for (int round = 0; round < 40; ++round) {
    {
      std::lock_guard lock(state.queueMutex);
      if (state.queue.empty() || !state.writerStarted || state.writerEnded) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The writer may have taken the last batch off the queue without having written it yet.
  std::this_thread::sleep_for(50ms);
}

std::vector<std::string> RecentLogLines(size_t n) {
  LogState& state = State();
  std::lock_guard lock(state.queueMutex);
  const History& history = state.history;
  size_t count = std::min(n, history.count);
  std::vector<std::string> lines;
  lines.reserve(count);
  size_t first = (history.next + kHistoryLimit - count) % kHistoryLimit;
  for (size_t i = 0; i < count; ++i) lines.push_back(history.lines[(first + i) % kHistoryLimit]);
  return lines;
}

}  // namespace quab2gpu

// The host's log categories. The plug-in formats and filters in its own module with the same
// spdlog headers and only reaches this module through the sink's virtual calls, so the loggers
// are plain spdlog::logger objects outside spdlog's registry (which is per module).
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jovruntime/standin.h"

namespace {

struct LogState {
  std::mutex lock;
  std::vector<std::pair<std::string, spdlog::logger*>> categories;  // id - 1 is the index
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::atomic<bool> enabled{true};
  std::atomic<int> level{spdlog::level::info};

  std::mutex lines_lock;
  std::vector<std::string> lines;
};

// Never destroyed: the plug-in may log while the process tears its modules down.
LogState& Log() {
  static LogState* state = new LogState;
  return *state;
}

class KeepingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const spdlog::string_view_t& level = spdlog::level::to_string_view(msg.level);
    std::string line(level.data(), level.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    // One write of the whole line: the C runtime's formatted print writes in pieces, between
    // which other threads' lines can land.
    std::string shown = "[";
    shown.append(msg.logger_name.data(), msg.logger_name.size());
    shown += "] " + line + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    LogState& state = Log();
    std::lock_guard<std::mutex> guard(state.lines_lock);
    state.lines.push_back(std::move(line));
  }
  void flush_() override { std::fflush(stderr); }
};

}  // namespace

namespace jov {

LogCategoryId RegisterLogCategory(const char* name) {
  if (!name) return 0;
  LogState& state = Log();
  std::lock_guard<std::mutex> guard(state.lock);
  for (size_t index = 0; index < state.categories.size(); ++index)
    if (state.categories[index].first == name) return LogCategoryId(index + 1);
  if (!state.sink) state.sink = std::make_shared<KeepingSink>();
  // Leaked with the state, for the same reason.
  auto* logger = new spdlog::logger(name, state.sink);
  logger->set_level(spdlog::level::level_enum(state.level.load()));
  state.categories.emplace_back(name, logger);
  return LogCategoryId(state.categories.size());
}

spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  LogState& state = Log();
  if (!state.enabled.load()) return nullptr;
  std::lock_guard<std::mutex> guard(state.lock);
  if (id == 0 || id > state.categories.size()) return nullptr;
  return state.categories[id - 1].second;
}

}  // namespace jov

namespace jovstandin {

void SetHostLogger(bool enabled, int level) {
  LogState& state = Log();
  std::lock_guard<std::mutex> guard(state.lock);
  if (level < spdlog::level::trace) level = spdlog::level::trace;
  if (level > spdlog::level::off) level = spdlog::level::off;
  state.enabled.store(enabled);
  state.level.store(level);
  for (auto& category : state.categories)
    category.second->set_level(spdlog::level::level_enum(level));
}

std::vector<std::string> HostLogLines() {
  LogState& state = Log();
  std::lock_guard<std::mutex> guard(state.lines_lock);
  return state.lines;
}

}  // namespace jovstandin

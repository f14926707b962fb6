#include "diagnostics/debug_frames.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "command_processor/live_mailboxes.h"
#include "debug_protocol/command_line.h"
#include "debug_protocol/frame_stats.h"
#include "debug_protocol/name_rules.h"
#include "debug_protocol/replies.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_state.h"
#include "platform/address_wait.h"
#include "platform/clock.h"

namespace quab2gpu {
namespace {

constexpr size_t kMaxFrameIntervals = 200000;
constexpr size_t kMaxPresentStamps = 2000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kLongestWaitMs = 86400000;
constexpr uint32_t kMaxSeries = 120;

// NowNs plus `seconds`, in double, clamped to the clock's range; now when seconds is not above 0.
int64_t DeadlineAfter(double seconds) {
  const int64_t now = NowNs();
  if (!(seconds > 0.0)) return now;
  const double deadline = static_cast<double>(now) + seconds * 1e9;
  // 2^63 as a double: anything at or beyond it does not fit.
  if (deadline >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(deadline);
}

// Waits on frameSignal (held: `hold` locks the debug lock, let go while it sleeps) until `done`
// holds or the system's clock passes `deadline`; whether `done` held. Each wait lasts the
// remaining time rounded up to whole milliseconds (at most a day), so a clock of a test moves it
// on at the next signal.
template <typename Done>
bool WaitSignal(std::unique_lock<std::mutex>& hold, int64_t deadline, Done done) {
  DebugServerState& state = DebugState();
  while (!done()) {
    const int64_t now = NowNs();
    if (now >= deadline) return false;
    const int64_t ms = std::min<int64_t>((deadline - now + kNsPerMs - 1) / kNsPerMs, kLongestWaitMs);
    // Read under the lock: a signal after `done` was tested moves the word on and ends the wait.
    const uint64_t seen = state.frameSignal.load(std::memory_order_acquire);
    state.signalWaits.fetch_add(1);
    WakeAllWaiters(state.signalWaits);
    hold.unlock();
    WaitWhileEqualFor(state.frameSignal, seen, static_cast<uint32_t>(ms));
    hold.lock();
  }
  return true;
}

// After a change under the debug lock (the lock let go): every waiter looks again.
void Signal(DebugServerState& state) {
  state.frameSignal.fetch_add(1, std::memory_order_release);
  WakeAllWaiters(state.frameSignal);
}

std::string FrameBody(uint64_t frame) { return "\"frame\":" + std::to_string(frame); }

// Under the debug lock. While no series runs, the next single shot waiting is what the frame
// end writes.
void RefreshPendingShot(DebugServerState& state) {
  if (state.shotsRemaining > 0) return;
  if (state.shotQueue.empty()) {
    state.pendingShotPath.clear();
  } else {
    state.pendingShotPath = state.shotQueue.front().path;
  }
}

std::string SeriesPath(const DebugServerState& state, uint32_t index) {
  return state.shotsDir + "/s" + std::to_string(index) + state.shotsExtension;
}

}  // namespace

void DebugOnFrame(uint64_t frame) {
  DebugServerState& state = DebugState();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.frameNumber = frame;
    ++state.framesSeen;
    const int64_t now = NowNs();
    if (state.lastFrameNs != 0 && state.frameIntervalsMs.size() < kMaxFrameIntervals)
      state.frameIntervalsMs.push_back(static_cast<float>(now - state.lastFrameNs) / 1000000.0f);
    state.lastFrameNs = now;
    state.presentStamps.push_back(NowNs());
    if (state.presentStamps.size() > kMaxPresentStamps) state.presentStamps.pop_front();
  }
  Signal(state);
}

uint64_t WaitFrames(uint64_t count, double seconds) {
  DebugServerState& state = DebugState();
  std::unique_lock<std::mutex> hold(state.lock);
  const uint64_t target = state.framesSeen + count;
  WaitSignal(hold, DeadlineAfter(seconds), [&] { return state.framesSeen >= target; });
  return state.frameNumber;
}

bool TakePendingShot(std::string* path) {
  DebugServerState& state = DebugState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.pendingShotPath.empty()) return false;
  *path = state.pendingShotPath;
  return true;
}

void ShotWritten(const std::string& path, bool written) {
  DebugServerState& state = DebugState();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.shotsRemaining > 0 && path == state.pendingShotPath) {
      // The running series hands itself on to its next file.
      if (!written) ++state.seriesFailed;
      const uint32_t r = state.shotsRemaining;
      state.shotsRemaining = r - 1;
      if (r > 1) {
        state.pendingShotPath = SeriesPath(state, state.shotsTotal - r + 1);
      } else {
        state.pendingShotPath.clear();
        RefreshPendingShot(state);
      }
    } else if (!state.shotQueue.empty() && state.shotQueue.front().path == path) {
      state.shotResults.emplace_back(state.shotQueue.front().id, written);
      state.shotQueue.pop_front();
      RefreshPendingShot(state);
    }
    ++state.shotsWritten;
  }
  Signal(state);
}

std::string DebugStatus() {
  DebugServerState& state = DebugState();
  std::lock_guard<std::mutex> hold(state.lock);
  const int64_t now = NowNs();
  while (!state.presentStamps.empty() && now - state.presentStamps.front() > 1000000000)
    state.presentStamps.pop_front();
  char body[96];
  std::snprintf(body, sizeof body, "\"frame\":%llu,\"fps\":%zu,\"draws\":%u",
                static_cast<unsigned long long>(state.frameNumber), state.presentStamps.size(),
                LastFrameDraws());
  return ReplyOk(body);
}

std::string DebugFrametimes(ArgStream& args) {
  DebugServerState& state = DebugState();
  std::vector<float> values;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    values.swap(state.frameIntervalsMs);
  }
  if (values.empty()) return ReplyError("no frames");
  return ReplyOk(FrameTimesBody(values, args.Word() == "list"));
}

std::string DebugWait(ArgStream& args) {
  const std::string_view word = args.Word();
  if (!word.empty() && word.back() == 's') {
    // The leading number as atof reads it; a word with none (or not a finite one) sleeps not.
    const double seconds = LeadingNumber(word).value_or(0.0);
    if (seconds > 0.0) SleepCoarselyUntil(DeadlineAfter(seconds));
    DebugServerState& state = DebugState();
    std::lock_guard<std::mutex> hold(state.lock);
    return ReplyOk(FrameBody(state.frameNumber));
  }
  uint64_t count = 1;
  if (!word.empty()) {
    const std::optional<int64_t> n = LeadingInteger(word);
    count = n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
  }
  return ReplyOk(FrameBody(WaitFrames(count, 60.0)));
}

std::string DebugOutput(ArgStream& args) {
  const int64_t w = args.Integer().value_or(0);
  const int64_t h = args.Integer().value_or(0);
  // A size the renderer could never make is refused like a missing one.
  constexpr int64_t kLargest = 16384;
  if (w <= 0 || h <= 0 || w > kLargest || h > kLargest) return ReplyError("output WIDTH HEIGHT");
  PostOutputSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  WaitFrames(3, 5.0);
  return ReplyOk("\"output\":\"" + std::to_string(w) + "x" + std::to_string(h) + "\"");
}

std::string DebugShot(ArgStream& args) {
  std::string path(args.Rest());
  if (path.empty()) path = "out/live.png";
  if (!OutputFileAccepted(path)) return ReplyError(kShotUsage);
  DebugServerState& state = DebugState();
  std::unique_lock<std::mutex> hold(state.lock);
  const uint64_t id = state.nextShotId++;
  state.shotQueue.push_back({id, path});
  RefreshPendingShot(state);
  auto result = state.shotResults.end();
  const bool came = WaitSignal(hold, DeadlineAfter(15.0), [&] {
    result = std::find_if(state.shotResults.begin(), state.shotResults.end(),
                          [&](const auto& entry) { return entry.first == id; });
    return result != state.shotResults.end();
  });
  if (!came) {
    // Withdrawn: a later frame end writes nothing for it.
    state.shotQueue.erase(
        std::remove_if(state.shotQueue.begin(), state.shotQueue.end(),
                       [&](const DebugServerState::ShotRequest& r) { return r.id == id; }),
        state.shotQueue.end());
    RefreshPendingShot(state);
    return ReplyError(kNoShotFrame);
  }
  const bool written = result->second;
  state.shotResults.erase(result);
  if (!written) return ReplyError("can't write " + path);
  return ReplyOk("\"path\":\"" + JsonEscape(path) + "\",\"frame\":" +
                 std::to_string(state.frameNumber));
}

std::string DebugShots(ArgStream& args) {
  const int64_t n = args.Integer().value_or(0);
  std::string dir(args.Rest());
  std::string extension = ".png";
  if (dir.size() > 4 && dir.compare(dir.size() - 4, 4, " raw") == 0) {
    dir.resize(dir.size() - 4);
    extension = ".raw";
  }
  if (n < 1 || n > kMaxSeries || dir.empty()) return ReplyError(kShotsUsage);
  if (!OutputFolderAccepted(dir)) return ReplyError(kShotsFolderUsage);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::u8path(dir), error);
  if (error && !std::filesystem::is_directory(std::filesystem::u8path(dir)))
    return ReplyError("can't make " + dir + ": " + error.message());
  const uint32_t count = static_cast<uint32_t>(n);
  DebugServerState& state = DebugState();
  std::unique_lock<std::mutex> hold(state.lock);
  const uint64_t series = ++state.seriesId;
  state.shotsDir = dir;
  state.shotsExtension = extension;
  state.shotsRemaining = count;
  state.shotsTotal = count;
  state.seriesFailed = 0;
  state.pendingShotPath = SeriesPath(state, 0);
  const bool done = WaitSignal(hold, DeadlineAfter(60.0), [&] {
    return state.seriesId != series || state.shotsRemaining == 0;
  });
  if (state.seriesId != series) return ReplyError("replaced by a later shots command");
  if (!done) {
    state.shotsRemaining = 0;
    state.pendingShotPath.clear();
    RefreshPendingShot(state);
    return ReplyError("not all frames came");
  }
  if (state.seriesFailed != 0)
    return ReplyError("can't write " + std::to_string(state.seriesFailed) + " of the " +
                      std::to_string(count) + " files in " + dir);
  return ReplyOk("\"frames\":" + std::to_string(count));
}

}  // namespace quab2gpu

// DebugServerState: the one record the debug server's commands and the renderer's frame hooks
// share. It exists from library load to process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "debug_protocol/pad_commands.h"

namespace quab2gpu {

struct DebugServerState {
  // The debug lock: guards every field but padActive. Held for short spells only, never across
  // a network call or a sleep; no other lock is taken under it.
  std::mutex lock;
  // Lock-free: moves on, waking every waiter (the address wait), after every frame end and
  // every written screenshot.
  std::atomic<uint64_t> frameSignal{0};

  uint64_t frameNumber = 0;               // frame number of the last frame end
  uint64_t framesSeen = 0;                // frame ends seen
  int64_t lastFrameNs = 0;                // NowNs of the previous frame end; 0 before the first
  std::vector<float> frameIntervalsMs;    // since the last frametimes, at most 200000
  std::deque<int64_t> presentStamps;      // NowNs of the last frame ends, at most 2000

  std::string pendingShotPath;            // where the next frame end writes; empty = none
  std::string shotsDir;
  std::string shotsExtension = ".png";
  uint32_t shotsRemaining = 0;
  uint32_t shotsTotal = 0;
  uint64_t shotsWritten = 0;               // shot attempts reported since load
  // Single shots waiting their turn, oldest first: a second client's shot queues behind the
  // first instead of replacing it, so each reply names the file written for it. The front is
  // pendingShotPath while no series runs.
  struct ShotRequest {
    uint64_t id;
    std::string path;
  };
  std::deque<ShotRequest> shotQueue;
  uint64_t nextShotId = 1;
  // Results of single shots written, by request id, until their command takes them.
  std::vector<std::pair<uint64_t, bool>> shotResults;
  uint64_t seriesId = 0;                  // moves with every shots command
  uint32_t seriesFailed = 0;              // files of the running series that failed

  // Any thread, lock-free: waits begun on frameSignal by the commands, for tests that wait on it
  // with WaitWhileEqual (its waiters are woken at every change) to know a command is waiting.
  std::atomic<uint64_t> signalWaits{0};

  PadState pad;                           // the injected standing gamepad state
  std::vector<PadPulse> padPulses;        // timed injected entries
  std::atomic<uint8_t> padActive{0};      // 1 while injected input may be present
};

// Any thread.
DebugServerState& DebugState();

}  // namespace quab2gpu

// The stream player's waits (kick, vblanks, wait-word): a condition is polled until it holds.
// A wait gives up only after its limit has passed without progress: a watched value that changes
// (the read pointer of a kick, the vertical-blank count) starts the limit again, so a long kick
// that the command processor keeps working through is never taken for a hang, however slow the
// machine, while one that stops moving still ends after the limit.
//
// Header only; the clock and the pause between polls are the caller's, so tests drive the time.
#pragma once

#include <chrono>
#include <cstdint>

namespace movraplay {

// `now()` returns a steady time point, `pause()` waits a little (or moves a test clock on),
// `done()` says whether the condition holds, `watched()` returns the value whose change counts
// as progress (a wait without one passes a function that returns a constant). True when `done`
// held before the limit ran out.
template <typename Now, typename Pause, typename Done, typename Watched>
bool WaitWithProgress(Now now, Pause pause, std::chrono::nanoseconds limit, Done done,
                      Watched watched) {
  auto seen = watched();
  auto deadline = now() + limit;
  while (!done()) {
    const auto value = watched();
    if (value != seen) {
      seen = value;
      deadline = now() + limit;
    } else if (now() > deadline) {
      return false;
    }
    pause();
  }
  return true;
}

}  // namespace movraplay

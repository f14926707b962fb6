// The command processor's frame end at a swap packet: the hand-over of the frame end to the
// renderer (directly or through the draw-worker ring), pacing to the frame-rate cap on absolute
// deadlines, and the hang watchdog that asks the host for stack dumps when swaps stop or crawl.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Command-processor thread, with its context, at each swap packet with the new frame number
// (from 1) and the packet's front-buffer address: ends the segment run, then queues the frame
// end for the draw worker when it runs, else ends the frame through FrameEndFront.
void EndFrameAtSwap(DrawContext& context, uint64_t frame, uint32_t frontBuffer);

// Command-processor thread, right after EndFrameAtSwap: logs the swap now and then, starts the
// watchdog at the first call and blocks until the frame's pacing deadline.
void PaceSwap(uint64_t frame);

// Per-present hook's thread. The frame-rate cap and vsync that vertical blank and pacing use
// from their next turn (plain stores into the settings).
void SetFrameCap(uint32_t cap, bool vsync);

// Body of the watchdog thread that PaceSwap starts, with the frame-end waits' pause between two
// turns; runs until StopHangWatchdog.
void HangWatchdog(void (*pause)(uint32_t ms));

// Shutdown, once the command processor has parked: ends the watchdog's pause at once and joins
// the thread (after the turn it may be in).
void StopHangWatchdog();

// The frame end's two waits, a wired table so tests run pacing and the watchdog on a clock of
// their own.
struct FrameEndWaits {
  // Pacing: returns at or just after `deadline` (NowNs time).
  void (*sleepUntil)(int64_t deadline, int64_t spinMicros);
  // The watchdog's pause between two turns.
  void (*watchdogSleepMs)(uint32_t ms);
};
// Process-wide, any thread: the waits as installed, the system's own until then.
const FrameEndWaits& FrameEndWaitHooks();
// Set-up thread, before the wiring is sealed: the shell's wiring installs the system's own, a
// test its own before it starts anything.
void InstallFrameEndWaits(const FrameEndWaits& waits);
// The system's own: SleepUntil, and a pause that StopHangWatchdog ends at once.
FrameEndWaits SystemFrameEndWaits();

}  // namespace quab2gpu

// The guest's interrupt callback, the vertical-blank thread and its rate, and the interrupt
// thread that delivers vertical blanks to the guest.
#pragma once

#include <atomic>
#include <cstdint>

namespace jov::runtime {
struct PPCContext;
}

namespace quab2gpu {

class StopSignal;

// Host thread (the guest's driver). Stores the callback; the first call starts the guest threads
// "gpu vblank irq" and "gpu command processor".
void SetInterruptTarget(uint32_t routine, uint32_t data);

// Called once by StartGpu: the register presets, then the "gpu vblank" thread.
void StartVblankThread();

// Shutdown, once. Parks the guest threads SetInterruptTarget started where they hold nothing
// (the command processor after its current packet, then the interrupt thread after its current
// delivery; each given `parkMs` at most, with a log line when one takes longer) and stops and
// joins the "gpu vblank" thread in between. False when the command processor may still run:
// what it feeds must then not be stopped.
bool ParkGuestThreads(uint32_t parkMs);

// Any thread. Appends one interrupt for the interrupt thread to deliver (the vertical-blank
// thread's hand-off: source 0, processor 2).
void QueueInterrupt(uint32_t source, uint32_t processor);

// Runs the guest callback once on the calling guest thread: source 0 vertical blank, 1 command
// interrupt; processor is the CPU number the guest sees in its thread block.
void DeliverInterrupt(uint32_t source, uint32_t processor, jov::runtime::PPCContext& context);

// Any thread. The vertical-blank period from a refresh rate (0 or less: the system's own rate).
void SetVblankRate(double hz);
// The current period in microseconds (0: the system's own rate).
int64_t VblankPeriodUs();

// Body of the thread that follows the host's refresh rate: a reading at once, then one every
// 250 ms until `stop` is set, which ends the wait between readings at once. The shell owns the
// thread and the signal.
void VblankRateWatcher(StopSignal& stop);

// The frame cap (frames per second, at least 30) that vertical blank and pacing use.
uint32_t EffectiveFrameCap();

// The period of the next vertical blank in microseconds, from the rules above.
int64_t NextVblankPeriodUs();

// Body of the vertical-blank thread (until ParkGuestThreads), and of the interrupt thread.
void VblankThread();
void InterruptThread(jov::runtime::PPCContext& context);

}  // namespace quab2gpu

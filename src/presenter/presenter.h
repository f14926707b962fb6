// The presenter: device, queue, window, swap chain and the placeholder picture.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

// Called once by StartGpu. Chooses the mode: headless (MOVRA_HEADLESS: no thread, no window, no
// swap chain), host presents (Host::presentImage set and MOVRA_NO_HOST_PRESENT off), or the
// normal mode, which starts the detached "presenter" thread.
void StartPresenter();

// Shutdown: parks the presenter thread after it has made its window, device and swap chain and
// between two pictures, waiting at most `ms`; its window stays until the process ends. False,
// with a log line, when it did not park in time. Nothing in the other modes.
bool StopPresenter(uint32_t ms);

// Any thread. A 1280 × 720 picture of RGBA8 texels, rows top to bottom, for the placeholder loop;
// other sizes are dropped. The vector is always consumed (empty afterwards).
void PostPicture(int32_t width, int32_t height, std::vector<uint8_t>&& picture);

// Any thread. Sets the posted counter to n and wakes the loop, which shows the pulsing colour
// while it holds no full picture.
void PostPresenterTick(uint64_t n);

// The renderer's start-up. Stops the placeholder loop for good; returns the previous value, so
// a second call returns true.
bool TakeOverPresenting();

// Any thread. True in host-presents mode (fixed at StartPresenter).
bool HostPresents();

// Tests: the placeholder loop's turns so far; each takes what was posted before it began and
// presents it, or waits a while for a post.
uint64_t PresenterTurns();

}  // namespace quab2gpu

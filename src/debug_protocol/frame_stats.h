// The frame-time figures of the debug server's frametimes command, from the intervals between
// frame ends. Free of Windows headers; any thread.
#pragma once

#include <string>
#include <vector>

namespace quab2gpu {

// The reply body for `intervalsMs` (milliseconds, in the order recorded; not empty): count,
// mean, the 50th, 99th and 99.9th percentiles (the sorted value at q * n, truncated, at most the
// last), the largest, and how many exceed 20.0 and 33.4 ms; with `list`, every value too, oldest
// first, with one decimal.
std::string FrameTimesBody(const std::vector<float>& intervalsMs, bool list);

}  // namespace quab2gpu

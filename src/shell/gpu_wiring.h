// The plug-in's wiring: the one place that fills the tables between components (the command
// processor's downstream slots, the route ends, the renderer's entries, the clock hooks and the
// frame-end waits), at start, before any thread of the core runs; then it seals them.
#pragma once

namespace quab2gpu {

// Set-up thread, once (StartGpu).
void WireGpu();

}  // namespace quab2gpu

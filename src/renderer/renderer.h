// The renderer: it fills the entries of command_processor/renderer_entries.h, through which
// the draw and frame-end fronts reach it, when it starts.
#pragma once

#include "command_processor/renderer_entries.h"

namespace quab2gpu {

// Any thread, before a fatal creation failure: logs the device-removed reason and what the
// device kept of the failure.
void ReportDeviceRemoved();

}  // namespace quab2gpu

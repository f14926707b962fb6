// The glue's "core" log category on the host's logger: the overlay's lines and those of every other
// glue part that logs to the host share it. Light: the logging macros are in overlay_log_lines.h.
#pragma once

#include "jov/jovruntime.h"

namespace quab2gpu {

// Any thread. The id of "core", registered with the host at the first call (once per process).
jov::LogCategoryId CoreLogCategory();

}  // namespace quab2gpu

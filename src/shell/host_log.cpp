// Kept apart from host_log.h so that looking the logger up does not compile spdlog.
#include "game/overlay_log.h"

namespace quab2gpu {

spdlog::logger* HostLogger() { return jov::GetLoggerRaw(CoreLogCategory()); }

}  // namespace quab2gpu

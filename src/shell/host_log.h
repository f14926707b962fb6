// The host's "core" logger, the channel of the plug-in's glue code (lines start with
// "quab2gpu:" or "movra:"). spdlog is heavy to compile: include this only where the glue logs.
#pragma once

#include <spdlog/spdlog.h>

namespace quab2gpu {

// Any thread. The host's logger, or null when the host has none; never owned by the caller.
spdlog::logger* HostLogger();

}  // namespace quab2gpu

// Logs with {} placeholders and the source location, only when the logger admits the level.
#define QUAB2GPU_HOST_LOG(level, ...)                                                     \
  do {                                                                                    \
    spdlog::logger* hostLogger = ::quab2gpu::HostLogger();                                \
    if (hostLogger && hostLogger->should_log(level))                                      \
      hostLogger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level,     \
                      __VA_ARGS__);                                                       \
  } while (0)
#define HOST_LOG_INFO(...) QUAB2GPU_HOST_LOG(spdlog::level::info, __VA_ARGS__)
#define HOST_LOG_ERROR(...) QUAB2GPU_HOST_LOG(spdlog::level::err, __VA_ARGS__)

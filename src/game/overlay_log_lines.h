// Lines to the "core" category. spdlog is heavy to compile: include this only where the code logs.
#pragma once

#include <spdlog/spdlog.h>

#include "game/overlay_log.h"

// Logs with {} placeholders, only when the host has the logger and admits the level.
#define QUAB2GPU_CORE_LOG(level, ...)                                                     \
  do {                                                                                    \
    spdlog::logger* coreLogger = ::jov::GetLoggerRaw(::quab2gpu::CoreLogCategory());      \
    if (coreLogger && coreLogger->should_log(level)) coreLogger->log(level, __VA_ARGS__); \
  } while (0)
#define CORE_LOG_INFO(...) QUAB2GPU_CORE_LOG(spdlog::level::info, __VA_ARGS__)
#define CORE_LOG_WARN(...) QUAB2GPU_CORE_LOG(spdlog::level::warn, __VA_ARGS__)
#define CORE_LOG_ERROR(...) QUAB2GPU_CORE_LOG(spdlog::level::err, __VA_ARGS__)

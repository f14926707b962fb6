/*
 * Formats printf-style messages into a stack buffer and hands each to one process-wide sink,
 * returning early while that is null.
 */
#include "upscaler_log.h"

#include <cstdarg>

namespace quab2gpu {
namespace {

MovraUpscalerLogSink& Sink() {
  static MovraUpscalerLogSink sink = nullptr;
  return sink;
}

}  // namespace

void SetUpscalerLogSink(MovraUpscalerLogSink sink) { Sink() = sink; }

void UpscalerLog(const char* format, ...) {
  MovraUpscalerLogSink sink = Sink();
  if (!sink) return;
  char line[kUpscalerLogBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A negative count means formatting failed, so nothing reaches the sink.
  if (n < 0) return;
  line[sizeof line - 1] = '\0';
  sink(line);
}

}  // namespace quab2gpu

// The plug-in's log: every line goes to the sink the host sets; without one the plug-in works
// silently.
#pragma once

#include <cstdio>  // defines __MINGW_PRINTF_FORMAT

#include "jovgpu/upscaler_plugin.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define MOVRA_UPSCALER_PRINTF(formatIndex, firstArgument) \
  __attribute__((__format__(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#else
#define MOVRA_UPSCALER_PRINTF(formatIndex, firstArgument) \
  __attribute__((__format__(printf, formatIndex, firstArgument)))
#endif

namespace quab2gpu {

// The longest line the sink receives is one less than this (the buffer stays terminated).
inline constexpr size_t kUpscalerLogBuffer = 1024;

// The host's thread in MovraUpscalersSetLog. Null stops the lines.
void SetUpscalerLogSink(MovraUpscalerLogSink sink);

// Any export's thread. Formats into a 1,024-byte buffer (longer text is cut) and hands it to
// the sink, which makes one log line of it: no line end is added. Every message starts with
// its component word ("dlss: ", "fsr: ", "fg: ", "dlssg: ", ...).
void UpscalerLog(const char* format, ...) MOVRA_UPSCALER_PRINTF(1, 2);

}  // namespace quab2gpu

// The plug-in's own log: lines stamped with the seconds since the library loaded, written to
// standard error and to "movra.log", the last 2000 kept in memory. Free of Windows headers, so
// console logic may log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>  // defines __MINGW_PRINTF_FORMAT
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// mingw's plain "printf" archetype is the msvcrt one, which rejects %zu and %hhu although the
// formatting behind the log (mingw's own vsnprintf) takes them.
#if defined(__MINGW_PRINTF_FORMAT)
#define MOVRA_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((__format__(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#else
#define MOVRA_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((__format__(printf, formatIndex, firstArgument)))
#endif

namespace quab2gpu {

// Any thread. One ordinary line; a message longer than 2047 characters is cut.
void LogPrintf(const char* format, ...) MOVRA_PRINTF_FORMAT(1, 2);

// Any thread. The common path: one line "[seconds] prefix message". prefix may be null.
void LogLine(const char* prefix, const char* format, va_list args) MOVRA_PRINTF_FORMAT(2, 0);

// Any thread. Logs a "FATAL: " line, gives the writer thread time to drain, then ends the
// process at once with exit code 1: no destructors, no exit handlers.
[[noreturn]] void Fatal(const char* format, ...) MOVRA_PRINTF_FORMAT(1, 2);

// Any thread; only the first call has an effect. Opens "movra.log" in LogFolder and writes
// the lines held since load at its head. A file that does not open is logged once, and the log
// goes on on standard error only.
void OpenLogFile();

// Any thread. The folder of "movra.log": MOVRA_LOG_DIR when set and not empty (as given), else
// the cache folder, or the working folder (as a full path) while the cache folder is read-only.
std::filesystem::path LogFolder();

// Any thread. Gives the writer thread up to about 2 s to empty its queue; returns after at
// least 50 ms in every mode.
void WaitLogDrained();

// Shutdown, last: the writer thread (MOVRA_LOG_ASYNC) writes what is queued and ends, and is
// joined; lines logged afterwards are written at once, as without the switch.
void StopLogWriter();

// Any thread. Copies of the last min(n, held) lines, oldest first, without their newlines.
std::vector<std::string> RecentLogLines(size_t n);

// Any thread. Writes finished lines (each with its newline) to standard error and to the file,
// or holds them for the file while it has not been opened yet.
void WriteLogLines(std::span<const std::string> lines);

// Any thread. Seconds since the library loaded, the clock of the line stamps.
double LogSecondsSinceLoad();

}  // namespace quab2gpu

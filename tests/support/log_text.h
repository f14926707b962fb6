// Text helpers for tests that check log lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"

namespace movratest {

// printf-style text, for expected log lines.
inline std::string Text(const char* format, ...) MOVRA_PRINTF_FORMAT(1, 2);
inline std::string Text(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A log line's message after its "[seconds] " stamp.
inline std::string Message(const std::string& line) {
  size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

// The messages of the lines whose message begins with `prefix`, in order.
inline std::vector<std::string> MessagesWithPrefix(const std::vector<std::string>& lines,
                                                   const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    std::string message = Message(line);
    if (message.rfind(prefix, 0) == 0) found.push_back(message);
  }
  return found;
}

// A mark in the log's recent lines: LinesSince gives the messages beginning with `prefix` that
// were logged after it (of the last 2000 lines).
inline size_t LogMark() { return quab2gpu::RecentLogLines(2000).size(); }
inline std::vector<std::string> LinesSince(size_t mark, const std::string& prefix) {
  const std::vector<std::string> lines = quab2gpu::RecentLogLines(2000);
  const std::vector<std::string> later(lines.begin() + static_cast<std::ptrdiff_t>(
                                                          mark < lines.size() ? mark : lines.size()),
                                       lines.end());
  return MessagesWithPrefix(later, prefix);
}

}  // namespace movratest

// Text helpers for tests that check log lines.
#pragma once

#include <cstdarg>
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

}  // namespace movratest

/*
 * Builds the debug server's JSON replies by plain string joining; ReplyError and JsonString pass
 * their text through JsonEscape, while ReplyOk inserts its body as it is.
 */
#include "debug_protocol/replies.h"

namespace quab2gpu {

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // With a signed char, bytes from 0x80 up would be negative and count as control bytes below.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplyOk(std::string_view body) {
  std::string out = "{\"ok\":true";
  if (!body.empty()) {
    out += ',';
    out += body;
  }
  out += '}';
  return out;
}

std::string ReplyError(std::string_view message) {
  return "{\"ok\":false,\"error\":\"" + JsonEscape(message) + "\"}";
}

std::string JsonString(std::string_view text) { return '"' + JsonEscape(text) + '"'; }

}  // namespace quab2gpu

// The debug server's two reply forms and the escaping of texts placed inside them. Free of
// Windows headers; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quab2gpu {

// Text made safe inside a JSON string: a line feed becomes \n, a double quote \", a backslash
// \\; every other byte below 0x20 becomes a space; bytes of 0x80 and above stay as they are.
std::string JsonEscape(std::string_view text);

// {"ok":true} or {"ok":true,BODY}: the body is a comma-separated list of members, already
// escaped by the command that wrote it.
std::string ReplyOk(std::string_view body);

// {"ok":false,"error":"MESSAGE"} with the message escaped.
std::string ReplyError(std::string_view message);

// One JSON string member value: a double quote, the escaped text, a double quote.
std::string JsonString(std::string_view text);

}  // namespace quab2gpu

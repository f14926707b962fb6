// Conversions between UTF-8 and the system's wide text (UTF-16 on Windows, UTF-32 natively).
#pragma once

#include <string>
#include <string_view>

namespace quab2gpu {

// Any thread. Invalid sequences become U+FFFD; empty when the text converts to nothing.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace quab2gpu

// The Win32 form: MultiByteToWideChar and WideCharToMultiByte with the UTF-8 code page.
#include "platform/text.h"

#include <windows.h>

namespace quab2gpu {

// Both conversions call the system twice: first without an output buffer to learn the length, then
// to fill a string of exactly that size. Lengths are passed explicitly, so no terminator is
// counted and embedded nulls are converted too.
std::wstring Utf8ToWide(std::string_view text) {
  // The system call fails on a zero length, so empty text returns early.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string narrow(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

}  // namespace quab2gpu

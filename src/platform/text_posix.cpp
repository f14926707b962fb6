// The POSIX form: UTF-8 decoded and encoded here, one wchar_t per code point.
#include "platform/text.h"

#include <cstdint>

namespace quab2gpu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point at `at`, advancing past it; a malformed sequence yields U+FFFD and advances by
// its longest valid prefix (at least one byte), as the Unicode standard recommends.
char32_t Decode(std::string_view text, size_t& at) {
  const unsigned char lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  size_t length;
  char32_t point;
  char32_t lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 1, point = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 2, point = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 3, point = lead & 0x07, lowest = 0x10000;
  } else {
    return kReplacement;
  }
  for (size_t i = 0; i < length; ++i) {
    if (at >= text.size() || !Continuation(static_cast<unsigned char>(text[at])))
      return kReplacement;
    const char32_t next = (point << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
    // Overlong forms, surrogates and points past U+10FFFF end the sequence at its second byte.
    if (i == 0 && ((lowest == 0x800 && next < 0x20) || (lowest == 0x10000 && next < 0x10) ||
                   (lowest == 0x800 && next >= 0x360 && next < 0x380) ||
                   (lowest == 0x10000 && next >= 0x110)))
      return kReplacement;
    point = next;
    ++at;
  }
  return point;
}

void Encode(char32_t point, std::string& out) {
  if (point >= 0xD800 && point <= 0xDFFF) point = kReplacement;
  if (point > 0x10FFFF) point = kReplacement;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t at = 0; at < text.size();) wide += static_cast<wchar_t>(Decode(text, at));
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) Encode(static_cast<char32_t>(static_cast<uint32_t>(c)), narrow);
  return narrow;
}

}  // namespace quab2gpu

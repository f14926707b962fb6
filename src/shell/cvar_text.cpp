/*
 * Turns console-variable and command-line texts into booleans, integers, filtering levels and
 * output scales. The conversions build on ParseCvarInt, which reads a null-terminated string, so
 * callers holding a string_view copy it into a std::string first. The functions keep no state, and
 * an unusable text yields a fallback value, with a note for the log where the caller can take one.
 */
#include "shell/cvar_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quab2gpu {

bool ParseCvarBool(const char* text) {
  return std::strcmp(text, "1") == 0 || std::strcmp(text, "yes") == 0 ||
         std::strcmp(text, "true") == 0;
}

// A plus sign or leading space gives false, since the first character after the minus must be a
// digit. "12abc" gives 12.
bool ParseCvarInt(const char* text, int32_t* value) {
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t magnitude = 0;
  // The negative range reaches one further: "-2147483648" fits, "2147483648" does not. Negating in
  // 64 bits avoids overflowing on the minimum.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text is.
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

std::string_view Unquote(std::string_view text) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

int32_t CvarInt(std::string_view text, int32_t fallback) {
  std::string plain(Unquote(text));
  int32_t value = fallback;
  return ParseCvarInt(plain.c_str(), &value) ? value : fallback;
}

std::string OverrideValue(const std::vector<std::wstring>& args, std::string_view name) {
  std::wstring prefix = L"--";
  prefix.append(name.begin(), name.end());
  prefix += L'=';
  std::string value;
  for (const std::wstring& arg : args) {
    // An argument shorter than the prefix compares unequal, so it is skipped without a length
    // test.
    if (arg.compare(0, prefix.size(), prefix) != 0) continue;
    for (size_t i = prefix.size(); i < arg.size(); ++i)
      value += static_cast<char>(arg[i] & 0xFF);
  }
  return value;
}

}  // namespace quab2gpu

namespace quab2gpu {

int32_t LiveTextureFilteringFromText(std::string_view text) {
  if (text.empty()) return -1;
  std::string plain(text);
  int32_t value = 0;
  // Here a text without a number becomes 0, while TextureFilteringFromText gives -1 for it.
  if (!ParseCvarInt(plain.c_str(), &value)) value = 0;
  if (value < 1) return value;
  // Samplers take 1x to 16x: higher levels stay at 16x.
  return value >= 5 ? 16 : 1 << (value - 1);
}

int32_t TextureFilteringFromText(std::string_view text, std::string* note) {
  if (note != nullptr) note->clear();
  if (text.empty()) return -1;
  std::string plain(text);
  int32_t v = 0;
  if (!ParseCvarInt(plain.c_str(), &v)) {
    if (note != nullptr)
      *note = "texture filtering '" + plain + "' is not a number: the game's own filtering used";
    return -1;
  }
  if (v < 1) return v;
  // 5 is 16x, the most a sampler takes.
  if (v > 5) {
    if (note != nullptr)
      *note = "texture filtering " + std::to_string(v) + " is past 5 (16x): 16x used";
    return 16;
  }
  // v is 1 to 5 here, so 3 gives 1 << 2, which is 4x.
  return int32_t{1} << (v - 1);
}

uint32_t ResolutionScaleFromText(std::string_view text, std::string& note) {
  note.clear();
  std::string plain(Unquote(text));
  int32_t value = 0;
  if (!ParseCvarInt(plain.c_str(), &value)) {
    note = "resolution_scale '" + plain + "' is not a number: 1 used";
    return 1;
  }
  // "7" becomes 3 and "0" becomes 1, both with a note; "2" passes with the note left empty.
  const int32_t scale = std::clamp(value, 1, 3);
  if (scale != value)
    note = "resolution_scale " + std::to_string(value) + " is outside 1 to 3: " +
           std::to_string(scale) + " used";
  return static_cast<uint32_t>(scale);
}

bool KnownVsyncText(std::string_view text) {
  for (std::string_view known : {"1", "yes", "true", "0", "no", "false"})
    if (text == known) return true;
  return false;
}

}  // namespace quab2gpu

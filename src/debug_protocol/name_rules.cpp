/*
 * Tests names, values, paths and hash words by their bytes alone and keeps no state. File and
 * folder paths share one walk over their parts, OutputPath, which differs only in what it allows
 * at the end. Where a function also fills an out pointer, the value counts only when the result is
 * true.
 */
#include "debug_protocol/name_rules.h"

#include <cstdio>

#include "debug_protocol/command_line.h"

namespace quab2gpu {
namespace {

// The usage texts in the header spell out these same prefixes, so a change here needs one there.
constexpr std::string_view kPrefixes[] = {"MOVRA_", "QUAB2GPU_", "VENDRA_", "TQ5_"};

bool NameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Device names Windows opens in any folder and with any extension.
bool DeviceName(std::string_view part) {
  // The name is judged up to its first dot and without trailing spaces, so "con .txt" gives "CON"
  // and is refused as CON itself is.
  std::string base = UpperAscii(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$" || base == "CLOCK$")
    return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

bool OutputPath(std::string_view path, bool folder) {
  if (path.empty() || path.size() > kMaxOutputPathBytes) return false;
  for (char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    if (c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return false;
  }
  // Parts between separators; the first must be "out", none may be empty but a trailing one
  // of a folder ("out/caps/").
  size_t parts = 0;
  size_t begin = 0;
  // With <= the loop runs once more after a trailing separator: for "out/" the last pass starts at
  // 4, the path's size, and sees an empty last part, which a folder may have and a file may not.
  while (begin <= path.size()) {
    size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    const bool last = end == path.size();
    if (part.empty()) {
      // An absolute or UNC path begins with an empty part while parts is still 0, so it ends here.
      if (!(folder && last && parts > 0)) return false;
    } else {
      // The test for a last dot also rules out "." and "..".
      if (part.back() == '.' || part.back() == ' ' || part.front() == ' ') return false;
      if (DeviceName(part)) return false;
      if (parts == 0 && LowerAscii(part) != "out") return false;
      ++parts;
    }
    begin = end + 1;
  }
  return folder ? parts >= 1 : parts >= 2;
}

}  // namespace

bool SystemVariableName(std::string_view name) {
  bool prefixed = false;
  for (std::string_view prefix : kPrefixes)
    if (name.size() > prefix.size() && name.starts_with(prefix)) prefixed = true;
  if (!prefixed) return false;
  for (char c : name)
    if (!NameByte(c)) return false;
  return true;
}

bool SwitchValue(std::string_view value, bool* on) {
  if (value == "1" || value == "on") {
    *on = true;
    return true;
  }
  if (value == "0" || value == "off") {
    *on = false;
    return true;
  }
  return false;
}

bool OutputFileAccepted(std::string_view path) { return OutputPath(path, false); }

bool OutputFolderAccepted(std::string_view path) { return OutputPath(path, true); }

bool ParseShaderHash(std::string_view word, uint64_t* hash) {
  *hash = 0;
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shifts below lose nothing.
  if (word.empty() || word.size() > 16) return false;
  uint64_t value = 0;
  for (char c : word) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  *hash = value;
  return value != 0;
}

std::string DefaultHlslPath(uint64_t hash) {
  char name[48];
  std::snprintf(name, sizeof name, "out/hlsl/%016llx.hlsl", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace quab2gpu

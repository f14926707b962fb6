/*
 * Reads the arguments of the shader and capture commands and writes the JSON members of their
 * replies. The override commands take the leading hexadecimal digits of a word as the hash, while
 * hlsl uses the strict ParseShaderHash; in both, 0 means no usable hash. Hashes go out as sixteen
 * digits through Hex16 and need no escaping, unlike the path.
 */
#include "debug_protocol/shader_commands.h"

#include <cstdio>

#include "debug_protocol/name_rules.h"
#include "debug_protocol/replies.h"

namespace quab2gpu {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

uint64_t LeadingShaderHash(std::string_view word) {
  size_t at = 0;
  // The prefix is skipped only with a digit behind it; otherwise the read stops at the x and gives
  // 0.
  if (word.size() >= 3 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') &&
      HexDigit(word[2]) >= 0)
    at = 2;
  uint64_t value = 0;
  for (; at < word.size(); ++at) {
    const int digit = HexDigit(word[at]);
    if (digit < 0) break;
    // Leading zeros do not count towards the limit, as they leave value at 0.
    if (value >> 60 != 0) return 0;  // a seventeenth significant digit
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

bool ParseOverride(bool pixel, ArgStream& args, OverrideArguments* out) {
  out->hash = LeadingShaderHash(args.Word());
  std::string_view text = args.Rest();
  if (out->hash == 0) {
    out->text.clear();
    return false;
  }
  constexpr std::string_view kTint = "tint ";
  // "tint 1,0,0" becomes "float4(1,0,0, 1)"; the numbers are copied unread, and for the vertex
  // stage the text stays as typed.
  if (pixel && text.substr(0, kTint.size()) == kTint) {
    out->text = "float4(";
    out->text += text.substr(kTint.size());
    out->text += ", 1)";
  } else {
    out->text = std::string(text);
  }
  return true;
}

std::string OverrideBody(uint64_t alias, bool ready) {
  return "\"alias\":\"" + Hex16(alias) + "\",\"ready\":" + (ready ? "true" : "false");
}

bool ParseHlsl(ArgStream& args, HlslArguments* out) {
  // Cleared first, so path is empty after a refusal.
  out->path.clear();
  if (!ParseShaderHash(args.Word(), &out->hash)) return false;
  const std::string_view path = args.Word();
  if (path.empty()) {
    out->path = DefaultHlslPath(out->hash);
    return true;
  }
  if (!OutputFileAccepted(path)) return false;
  out->path = std::string(path);
  return true;
}

std::string HlslBody(std::string_view path, uint64_t bytes) {
  return "\"path\":\"" + JsonEscape(path) + "\",\"bytes\":" + std::to_string(bytes);
}

std::string DrawPairItem(bool first, uint64_t vertexHash, uint64_t pixelHash, uint32_t draws) {
  return std::string(first ? "" : ",") + "{\"vs\":\"" + Hex16(vertexHash) + "\",\"ps\":\"" +
         Hex16(pixelHash) + "\",\"draws\":" + std::to_string(draws) + "}";
}

bool ParseCaptureFrames(ArgStream& args, uint32_t* frames) {
  const int64_t n = args.Integer().value_or(1);
  // 4294967295 passes, and 4294967296 is refused before the cast could cut it to 0; zero and
  // negative counts become 1.
  if (n > int64_t{0xFFFFFFFF}) return false;
  *frames = n < 1 ? 1 : static_cast<uint32_t>(n);
  return true;
}

}  // namespace quab2gpu

/*
 * Rewrites the HLSL text of a translated shader in place, steered by environment variables and by
 * an override text looked up by hash, and writes dumps to disk. ShaderDebugHooks drives it in a
 * fixed order: dump, then the switches of the shader's stage, then the override, with each step
 * searching the text the step before it left. The edits find their place by exact text match and
 * leave the HLSL unchanged when the anchor is missing, so they depend on the translator's spelling
 * and spacing.
 */
#include "pipelines/shader_debug_hooks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/config.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/shader_cache.h"
#include "platform/text.h"
#include "translator/hlsl_dump.h"

namespace quab2gpu {
namespace {

// Stops the build when the anchor's length changes. The vertex hooks find the entry by exact
// match, so a drifted anchor would otherwise just stop matching at run time.
static_assert(kVertexEntryLine.size() == 63);

constexpr std::string_view kPixelReturn = "return oC[0];";
constexpr std::string_view kIndent = "            ";

const char* const kTintColourTexts[kTintColours] = {
    "1,0,0", "0,1,0",   "0,0,1",   "1,1,0",     "1,0,1",       "0,1,1",
    "1,1,1", "1,0.5,0", "0.5,0,1", "0,0.5,0.3", "0.5,0.5,0.5", "0.3,0.15,0",
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Format(const char* format, ...) MOVRA_PRINTF_FORMAT(1, 2);
// Formats in two passes, one to measure and one to write. An empty result or a formatting error
// gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up the list it is given, so it gets a copy and the original stays
  // valid for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte in the size lets the terminator land on the string's own closing null.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

unsigned long long Hex(uint64_t hash) { return static_cast<unsigned long long>(hash); }

// The position just after the line feed that follows the first `anchor`, or npos.
size_t AfterAnchorLine(const std::string& hlsl, std::string_view anchor) {
  const size_t at = hlsl.find(anchor);
  if (at == std::string::npos) return std::string::npos;
  // The search starts after the anchor, so an anchor that itself ends in a line feed skips one
  // more line: "a\n" in "a\nb\n" gives 4, not 2.
  const size_t feed = hlsl.find('\n', at + anchor.size());
  return feed == std::string::npos ? std::string::npos : feed + 1;
}

// The text after the first colon of a "HASH:..." value whose HASH is `hash`.
bool TextForHash(std::string_view value, uint64_t hash, std::string_view& text) {
  const size_t colon = value.find(':');
  // Parsing stops at the first character that is no hex digit, normally the colon. Only the first
  // colon splits, so the text may hold more of them.
  if (colon == std::string_view::npos || ParseShaderHashText(value) != hash) return false;
  text = value.substr(colon + 1);
  return true;
}

}  // namespace

uint64_t ParseShaderHashText(std::string_view text, size_t* used) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // The prefix counts only when a hex digit follows it. "0xg" therefore reads as the number 0 with
  // one character used, stopping at the x.
  if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      HexDigit(text[at + 2]) >= 0)
    at += 2;
  const size_t first = at;
  uint64_t value = 0;
  bool over = false;
  for (; at < text.size(); ++at) {
    const int digit = HexDigit(text[at]);
    if (digit < 0) break;
    // A bit set in the top four would be lost by the next shift. Testing the value rather than
    // counting digits lets leading zeros pass, and the loop goes on so that the used count covers
    // the whole number.
    if (value >> 60) over = true;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (used) *used = at == first ? 0 : at;
  return over ? ~0ull : value;
}

// For "12, 0x34," the first number uses 2 characters and the comma moves to 3. The second uses 5,
// blank included, and ends at 8, where the comma is the last character, so reading stops with two
// hashes.
std::vector<uint64_t> ParseTintList(std::string_view text) {
  std::vector<uint64_t> hashes;
  size_t at = 0;
  while (hashes.size() < kTintColours) {
    size_t used = 0;
    const uint64_t hash = ParseShaderHashText(text.substr(at), &used);
    if (used == 0) break;
    hashes.push_back(hash);
    at += used;
    if (at >= text.size() || text[at] != ',' || at + 1 == text.size()) break;
    ++at;
  }
  return hashes;
}

const char* TintColour(size_t i) { return i < kTintColours ? kTintColourTexts[i] : ""; }

// Replaces the whole statement, so a later call finds only a further copy of it, or nothing.
bool ReplacePixelReturn(std::string& hlsl, std::string_view value) {
  const size_t at = hlsl.find(kPixelReturn);
  if (at == std::string::npos) return false;
  std::string statement = "return ";
  statement += value;
  statement += ';';
  hlsl.replace(at, kPixelReturn.size(), statement);
  return true;
}

// The position must be the start of a line and no greater than the text's length. Otherwise the
// code splits a line, or the insert throws.
void InsertIndentedLine(std::string& hlsl, size_t position, std::string_view code) {
  std::string line(kIndent);
  line += code;
  line += '\n';
  hlsl.insert(position, line);
}

// Must match the emitted text character for character, braces and line feeds included, because the
// end of the match is taken as the first position inside the block.
std::string BlockHead(std::string_view block) {
  std::string head = "        if (cfpc == ";
  head += block;
  head += "u)\n        {\n";
  return head;
}

bool ApplyDebugVertexLine(std::string& hlsl, uint64_t hash, std::string_view value) {
  std::string_view text;
  if (!TextForHash(value, hash, text)) return false;
  if (!text.empty() && text[0] == '@') {
    const size_t colon = text.find(':', 1);
    if (colon == std::string_view::npos) return false;
    // With text "@5:x = 1;" the colon is at 2, so the block is "5" and the code "x = 1;". The
    // number is compared as text, so "05" would not find block 5.
    const std::string head = BlockHead(text.substr(1, colon - 1));
    const size_t at = hlsl.find(head);
    if (at == std::string::npos) return false;
    InsertIndentedLine(hlsl, at + head.size(), text.substr(colon + 1));
    return true;
  }
  const size_t at = hlsl.find(kVertexEntryLine);
  if (at == std::string::npos) return false;
  InsertIndentedLine(hlsl, at, text);
  return true;
}

bool ApplyTint(std::string& hlsl, uint64_t hash, std::string_view value) {
  bool changed = false;
  const std::vector<uint64_t> hashes = ParseTintList(value);
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != hash) continue;
    // The place in the list picks the colour: in "A,B" shader B gets 0,1,0.
    changed |= ReplacePixelReturn(hlsl, std::string("float4(") + kTintColourTexts[i] + ", 1)");
  }
  return changed;
}

bool ApplyDebugPixelReturn(std::string& hlsl, uint64_t hash, std::string_view value) {
  std::string_view text;
  return TextForHash(value, hash, text) && ReplacePixelReturn(hlsl, text);
}

// Text without a leading @ replaces the pixel return or goes in before the vertex entry. The form
// "@ANCHOR|CODE" inserts CODE below the line holding ANCHOR, indented for vertex shaders only.
std::string ApplyOverrideText(std::string& hlsl, uint64_t hash, bool isPixel,
                              std::string_view text) {
  if (text.empty()) return {};
  const std::string full(text);
  const bool anchored = text[0] == '@';
  // The first bar splits, so the code may contain bars but the anchor can't.
  const size_t bar = text.find('|');
  if (isPixel) {
    if (!anchored) {
      ReplacePixelReturn(hlsl, text);
      return Format("debug: ps alias %016llx returns %s", Hex(hash), full.c_str());
    }
    // A pixel override without a bar is reported as a missing anchor, while the vertex form below
    // returns without a log line.
    const size_t at = bar == std::string_view::npos
                          ? std::string::npos
                          : AfterAnchorLine(hlsl, text.substr(1, bar - 1));
    if (at == std::string::npos)
      return Format("debug: ps alias %016llx: the anchor wasn't found", Hex(hash));
    std::string line(text.substr(bar + 1));
    line += '\n';
    hlsl.insert(at, line);
    return Format("debug: ps alias %016llx runs %s", Hex(hash), full.c_str());
  }
  if (!anchored) {
    const size_t at = hlsl.find(kVertexEntryLine);
    if (at == std::string::npos)
      return Format("debug: vs alias %016llx: the anchor wasn't found", Hex(hash));
    InsertIndentedLine(hlsl, at, text);
    return Format("debug: vs alias %016llx runs %s", Hex(hash), full.c_str());
  }
  if (bar == std::string_view::npos) return {};
  const std::string_view code = text.substr(bar + 1);
  const size_t at = AfterAnchorLine(hlsl, text.substr(1, bar - 1));
  if (at == std::string::npos) {
    if (code.empty()) return {};
    return Format("debug: vs alias %016llx: the anchor wasn't found", Hex(hash));
  }
  InsertIndentedLine(hlsl, at, code);
  return Format("debug: vs alias %016llx runs %s", Hex(hash), std::string(code).c_str());
}

void ShaderDebugHooks(CompiledShader& record) {
  std::string& hlsl = record.translated.hlsl;
  const uint64_t hash = record.hash;
  // The dump holds the text as the translator and the host left it, before the steps below.
  if (HlslDumpEnabled() && !WriteHlslDump(record.isPixel ? 1 : 0, hash, hlsl)) {
    static LogBudget budget;
    if (budget.Take(1))
      LogPrintf("debug: can't write out/hlsl/%s_%016llx.hlsl; HLSL dumps that fail are skipped",
                record.isPixel ? "ps" : "vs", Hex(hash));
  }
  if (!record.isPixel) {
    if (const char* value = std::getenv("MOVRA_DEBUG_VS")) ApplyDebugVertexLine(hlsl, hash, value);
  } else {
    // The order sets precedence: where the shader has one such return, a tint uses it up and the
    // later switches find nothing to replace.
    if (const char* value = std::getenv("MOVRA_TINT_PS")) ApplyTint(hlsl, hash, value);
    if (const char* value = std::getenv("MOVRA_DEBUG_PS_ALL")) ReplacePixelReturn(hlsl, value);
    if (const char* value = std::getenv("MOVRA_DEBUG_PS")) ApplyDebugPixelReturn(hlsl, hash, value);
  }
  // Empty for every hash while no override is registered.
  const std::string text = ShaderOverrideText(hash);
  if (text.empty()) return;
  const std::string line = ApplyOverrideText(hlsl, hash, record.isPixel, text);
  // Passed as an argument, not as the format, since override text may contain percent signs.
  if (!line.empty()) LogPrintf("%s", line.c_str());
}

void DumpFailedMicrocode(const CompiledShader& record) {
  // Read once, on the first call; later changes to the variable have no effect.
  static const bool dump = EnvironmentSet("MOVRA_DUMP_SHADERS");
  if (!dump || !CacheFolderWritable()) return;
  const std::filesystem::path folder = GetConfig().cacheDir / L"shaders";
  std::error_code error;
  // The error-code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(folder, error);
  if (error) {
    static LogBudget budget;
    if (budget.Take(1))
      LogPrintf("debug: can't create %s (%s); failed shaders are not dumped",
                WideToUtf8(folder.wstring()).c_str(), error.message().c_str());
    return;
  }
  // The longest name takes 28 characters and a terminator: 8 before the hash, 16 digits and 4 for
  // the extension.
  char name[48];
  std::snprintf(name, sizeof name, "fail_%s_%016llx.bin", record.isPixel ? "ps" : "vs",
                Hex(record.hash));
  WriteFileAtomic(folder / name, record.microcode.data(), record.microcode.size() * 4);
}

}  // namespace quab2gpu

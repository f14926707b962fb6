/*
 * Splits a debug request line into a command word and arguments, and turns argument words into
 * integers or floating-point numbers. ParseCommandLine reads the first word through an ArgStream,
 * lower-cases it and looks it up in kCommands, then hands back the same stream so that the caller
 * continues with the first argument. The stream keeps one position into a view of the line:
 * reading a word or a number moves it forward, while Rest leaves it where it is. Text that yields
 * no command or number gives nullopt.
 */
#include "debug_protocol/command_line.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace quab2gpu {
namespace {

struct CommandName {
  const char* word;
  DebugCommandId id;
};

// The order of DebugCommandId.
constexpr CommandName kCommands[] = {
    {"ping", DebugCommandId::kPing},         {"status", DebugCommandId::kStatus},
    {"frametimes", DebugCommandId::kFrametimes}, {"wait", DebugCommandId::kWait},
    {"output", DebugCommandId::kOutput},     {"shot", DebugCommandId::kShot},
    {"shots", DebugCommandId::kShots},       {"hold", DebugCommandId::kHold},
    {"press", DebugCommandId::kPress},       {"release", DebugCommandId::kRelease},
    {"stick", DebugCommandId::kStick},       {"trigger", DebugCommandId::kTrigger},
    {"peek", DebugCommandId::kPeek},         {"poke", DebugCommandId::kPoke},
    {"find", DebugCommandId::kFind},         {"ps", DebugCommandId::kPs},
    {"vs", DebugCommandId::kVs},             {"hlsl", DebugCommandId::kHlsl},
    {"drawstats", DebugCommandId::kDrawstats}, {"rdcapture", DebugCommandId::kRdcapture},
    {"capture", DebugCommandId::kCapture},   {"log", DebugCommandId::kLog},
    {"switches", DebugCommandId::kSwitches}, {"switch", DebugCommandId::kSwitch},
    {"env", DebugCommandId::kEnv},           {"type", DebugCommandId::kType},
    {"quit", DebugCommandId::kQuit},
};

// C's white space in the "C" locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// A linear search by exact comparison, so a word with capitals finds nothing unless the caller has
// passed it through LowerAscii first.
std::optional<DebugCommandId> FindDebugCommand(std::string_view lowerWord) {
  for (const CommandName& command : kCommands)
    if (lowerWord == command.word) return command.id;
  return std::nullopt;
}

const char* DebugCommandWord(DebugCommandId id) {
  // The id is used directly as an index, so kCommands needs one row for each enumerator, in the
  // same order. A row inserted elsewhere would make this return another command's word.
  return kCommands[static_cast<size_t>(id)].word;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<int64_t> LeadingInteger(std::string_view word) {
  size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  if (i >= word.size() || word[i] < '0' || word[i] > '9') return std::nullopt;
  // Gathered as a negative number, whose range reaches one further.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    const int digit = word[i] - '0';
    // Tests whether the next step would go below kMin, without overflowing. With digit 9 the bound
    // is -922337203685477579, so a value of -922337203685477580 saturates; with digit 8 the bound
    // is -922337203685477580 and the same value still fits, ending exactly at kMin.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // kMin has no positive counterpart in int64_t, so negating it would overflow. The input
  // 9223372036854775808 arrives here and becomes the maximum.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

std::optional<double> LeadingNumber(std::string_view word) {
  if (word.empty()) return std::nullopt;
  const std::string text(word);  // strtod needs the terminator
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

std::string_view ArgStream::Word() {
  while (position_ < line_.size() && IsSpace(line_[position_])) ++position_;
  // Stopping on the white space after the word, not past it, lets Rest see the exact separators.
  // At the end of the line begin equals the size, which substr accepts and answers with an empty
  // view.
  const size_t begin = position_;
  while (position_ < line_.size() && !IsSpace(line_[position_])) ++position_;
  return line_.substr(begin, position_ - begin);
}

std::optional<int64_t> ArgStream::Integer() { return LeadingInteger(Word()); }

std::optional<double> ArgStream::Number() { return LeadingNumber(Word()); }

std::string_view ArgStream::Rest() const {
  size_t begin = position_;
  while (begin < line_.size() && line_[begin] == ' ') ++begin;
  return line_.substr(begin);
}

CommandLine ParseCommandLine(std::string_view line) {
  // The stream only views the line, so the caller's text must outlive the returned args; the word
  // is a copy of its own.
  CommandLine parsed{.word = {}, .id = std::nullopt, .args = ArgStream(line)};
  parsed.word = LowerAscii(parsed.args.Word());
  parsed.id = FindDebugCommand(parsed.word);
  return parsed;
}

}  // namespace quab2gpu

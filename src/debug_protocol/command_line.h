// A debug request line taken apart: the command word (case-insensitive) looked up in the
// server's table, and its arguments read one after the other as words, decimal integers,
// decimal numbers or the rest of the line. Free of Windows headers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quab2gpu {

enum class DebugCommandId : uint8_t {
  kPing,
  kStatus,
  kFrametimes,
  kWait,
  kOutput,
  kShot,
  kShots,
  kHold,
  kPress,
  kRelease,
  kStick,
  kTrigger,
  kPeek,
  kPoke,
  kFind,
  kPs,
  kVs,
  kHlsl,
  kDrawstats,
  kRdcapture,
  kCapture,
  kLog,
  kSwitches,
  kSwitch,
  kEnv,
  kType,
  kQuit,
};

// The command of a lower-case word; nullopt for a word that names none (the empty word too).
std::optional<DebugCommandId> FindDebugCommand(std::string_view lowerWord);
// The word of a command, as the table has it.
const char* DebugCommandWord(DebugCommandId id);

// ASCII upper and lower case, byte by byte; other bytes stay.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// Leading decimal integer of a word (optional sign, then digits; reading stops at the first
// other byte), saturated to the range of int64; nullopt when the word starts with no digit.
std::optional<int64_t> LeadingInteger(std::string_view word);
// Leading decimal number of a word, as C's strtod reads it; nullopt when there is none.
// "nan" and "inf" are read too: the callers clamp what they get.
std::optional<double> LeadingNumber(std::string_view word);

// The arguments of one request line, read in the order each command's grammar gives. Words are
// runs of bytes other than C's white space. A word that is present but holds no number where
// a number is read is consumed and counts as missing, so the command's default applies.
class ArgStream {
 public:
  explicit ArgStream(std::string_view line) : line_(line) {}

  // The next word; empty when the line has none left.
  std::string_view Word();
  // The next word as an integer or a number; nullopt when missing or not a number.
  std::optional<int64_t> Integer();
  std::optional<double> Number();
  // Everything after the last argument read, with its leading spaces (0x20 only) removed;
  // other white space and trailing spaces stay.
  std::string_view Rest() const;

 private:
  std::string_view line_;
  size_t position_ = 0;
};

// A request line with its command word read.
struct CommandLine {
  std::string word;                   // lower-cased
  std::optional<DebugCommandId> id;   // nullopt: no command of the table
  ArgStream args;                     // positioned after the word
};
CommandLine ParseCommandLine(std::string_view line);

}  // namespace quab2gpu

// The injected gamepad record of the debug server and the commands that change it: hold,
// press, release, stick and trigger, parsed from their arguments and applied to the record.
// Free of Windows headers; the caller holds the debug lock around ApplyPadCommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "debug_protocol/command_line.h"

namespace quab2gpu {

// The standing injected state; its first six fields are laid out as XInput's gamepad record.
struct PadState {
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0;
  uint8_t rightTrigger = 0;
  int16_t thumbLX = 0;
  int16_t thumbLY = 0;
  int16_t thumbRX = 0;
  int16_t thumbRY = 0;
  uint8_t sticksSet = 0;    // stick values were set without a time
  uint8_t triggersSet = 0;  // trigger values were set without a time
  bool operator==(const PadState&) const = default;
};

// One timed entry: it ends at deadlineNs (NowNs time).
struct PadPulse {
  int64_t deadlineNs = 0;
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0;
  uint8_t rightTrigger = 0;
  int16_t thumbLX = 0;
  int16_t thumbLY = 0;
  int16_t thumbRX = 0;
  int16_t thumbRY = 0;
  uint8_t isStick = 0;
  uint8_t isTrigger = 0;
  bool operator==(const PadPulse&) const = default;
};

// Timed entries stay until `release` (all) clears them; beyond this many, entries already ended
// make room, and when none has ended the command is refused, so a client cannot grow the list
// without bound.
constexpr size_t kMaxPadPulses = 4096;
// Times of press, stick and trigger are capped at a day, so a deadline cannot overflow.
constexpr int64_t kMaxPadMs = 24LL * 3600 * 1000;

// A pad command with its arguments read.
struct PadCommand {
  DebugCommandId id = DebugCommandId::kHold;
  uint16_t mask = 0;     // hold, press, release
  bool all = false;      // BUTTONS missing or "all"
  int64_t ms = 0;        // press: at least 0; stick, trigger: negative = standing
  bool left = false;     // stick, trigger
  int16_t x = 0;         // stick
  int16_t y = 0;
  uint8_t value = 0;     // trigger
};

// The XInput bit of an upper-case button name; 0 for none.
uint16_t ButtonBit(std::string_view upperName);
// The mask of a BUTTONS word: missing or exactly "all" gives every bit (and *all), else the
// bits of the names between "+" (upper-cased; unknown names skipped).
uint16_t ButtonMask(std::string_view word, bool* all);
// A stick axis from a client's number: above 1 full, below -1 full negative, NaN centred.
int16_t StickValue(double v);
// A trigger from a client's number: above 1 full, below 0 none, NaN none.
uint8_t TriggerValue(double v);

// Reads the arguments of hold, press, release, stick or trigger; an error text when the
// command is refused ("unknown button: WORD"), else empty.
std::string ParsePadCommand(DebugCommandId id, ArgStream& args, PadCommand* command);
// Applies a parsed command to the standing state and the timed entries at time nowNs; an error
// text when it is refused (both then stay as they were), else empty.
std::string ApplyPadCommand(const PadCommand& command, int64_t nowNs, PadState& pad,
                            std::vector<PadPulse>& pulses);

}  // namespace quab2gpu

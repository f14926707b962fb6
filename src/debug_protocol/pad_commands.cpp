/*
 * Turns the words of a pad command into a PadCommand, then carries it out on the shared record;
 * only that second step needs the caller's lock. Changes without a time go into the PadState,
 * while timed ones are appended to the pulse list and leave the PadState alone. Ended pulses are
 * dropped here only when the list is full, so whoever reads the list has to compare each deadline
 * with the clock.
 */
#include "debug_protocol/pad_commands.h"

#include <algorithm>
#include <cmath>

namespace quab2gpu {
namespace {

struct ButtonName {
  const char* name;
  uint16_t bit;
};
constexpr ButtonName kButtons[] = {
    {"UP", 0x0001},    {"DOWN", 0x0002}, {"LEFT", 0x0004}, {"RIGHT", 0x0008}, {"START", 0x0010},
    {"BACK", 0x0020},  {"LS", 0x0040},   {"RS", 0x0080},   {"LB", 0x0100},    {"RB", 0x0200},
    {"A", 0x1000},     {"B", 0x2000},    {"X", 0x4000},    {"Y", 0x8000},
};

int64_t ClampMs(int64_t ms) { return std::min(ms, kMaxPadMs); }

// Makes room for one more timed entry; false when every entry still runs.
bool RoomForPulse(std::vector<PadPulse>& pulses, int64_t nowNs) {
  if (pulses.size() < kMaxPadPulses) return true;
  std::erase_if(pulses, [nowNs](const PadPulse& p) { return p.deadlineNs <= nowNs; });
  return pulses.size() < kMaxPadPulses;
}

}  // namespace

uint16_t ButtonBit(std::string_view upperName) {
  for (const ButtonName& button : kButtons)
    if (upperName == button.name) return button.bit;
  return 0;
}

uint16_t ButtonMask(std::string_view word, bool* all) {
  *all = word.empty() || word == "all";
  if (*all) return 0xFFFF;
  uint16_t mask = 0;
  // Reads one name per pass: "a+foo+RB" gives 0x1000, 0 and 0x0200, so 0x1200. On the last name
  // plus is npos, and substr then takes the rest of the word.
  while (true) {
    const size_t plus = word.find('+');
    mask |= ButtonBit(UpperAscii(word.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    word.remove_prefix(plus + 1);
  }
  return mask;
}

// Scales to 32767 on both sides and cuts the fraction: 0.5 gives 16383, -1 gives -32767. NaN has
// to go first, because it would slip through both comparisons and converting it to an integer is
// undefined.
int16_t StickValue(double v) {
  if (std::isnan(v)) return 0;
  if (v > 1) return 32767;
  return static_cast<int16_t>(std::max(v, -1.0) * 32767);
}

// 0.5 gives 127, cut down from 127.5; NaN goes first for the same reason as in StickValue.
uint8_t TriggerValue(double v) {
  if (std::isnan(v)) return 0;
  if (v > 1) return 255;
  return static_cast<uint8_t>(std::max(v, 0.0) * 255);
}

std::string ParsePadCommand(DebugCommandId id, ArgStream& args, PadCommand* command) {
  *command = PadCommand{};
  command->id = id;
  switch (id) {
    case DebugCommandId::kHold:
    case DebugCommandId::kPress:
    case DebugCommandId::kRelease: {
      const std::string_view word = args.Word();
      command->mask = ButtonMask(word, &command->all);
      // Refused only when no name was known; beside one known name the unknown ones are dropped
      // silently.
      if (command->mask == 0) return "unknown button: " + std::string(word);
      if (id == DebugCommandId::kPress)
        command->ms = std::clamp<int64_t>(args.Integer().value_or(120), 0, kMaxPadMs);
      return {};
    }
    case DebugCommandId::kStick:
    case DebugCommandId::kTrigger: {
      const std::string_view side = args.Word();
      command->left = !side.empty() && (side[0] == 'L' || side[0] == 'l');
      if (id == DebugCommandId::kStick) {
        command->x = StickValue(args.Number().value_or(0));
        command->y = StickValue(args.Number().value_or(0));
      } else {
        command->value = TriggerValue(args.Number().value_or(0));
      }
      const int64_t ms = args.Integer().value_or(-1);
      // Every negative time becomes -1, the mark of a standing value, while 0 makes a timed entry
      // whose deadline is the current time.
      command->ms = ms < 0 ? -1 : ClampMs(ms);
      return {};
    }
    default:
      return "not a pad command";
  }
}

std::string ApplyPadCommand(const PadCommand& command, int64_t nowNs, PadState& pad,
                            std::vector<PadPulse>& pulses) {
  const bool timed = command.id == DebugCommandId::kPress ||
                     ((command.id == DebugCommandId::kStick ||
                       command.id == DebugCommandId::kTrigger) && command.ms >= 0);
  if (timed && !RoomForPulse(pulses, nowNs))
    return "too many timed pad entries (release clears them)";
  PadPulse pulse;
  // 120 ms adds 120,000,000 ns; for a command that is not timed the sum goes unused.
  pulse.deadlineNs = nowNs + command.ms * 1000000;
  switch (command.id) {
    case DebugCommandId::kHold:
      pad.buttons |= command.mask;
      break;
    case DebugCommandId::kRelease:
      pad.buttons &= static_cast<uint16_t>(~command.mask);
      // Releasing named buttons touches only the held ones, and a pulse of the same button runs
      // on. Releasing all also resets the sticks, the triggers and their set marks.
      if (command.all) {
        pad = PadState{};
        pulses.clear();
      }
      break;
    case DebugCommandId::kPress:
      pulse.buttons = command.mask;
      pulses.push_back(pulse);
      break;
    case DebugCommandId::kStick:
      if (!timed) {
        pad.sticksSet = 1;
        (command.left ? pad.thumbLX : pad.thumbRX) = command.x;
        (command.left ? pad.thumbLY : pad.thumbRY) = command.y;
      } else {
        (command.left ? pulse.thumbLX : pulse.thumbRX) = command.x;
        (command.left ? pulse.thumbLY : pulse.thumbRY) = command.y;
        pulse.isStick = 1;
        pulses.push_back(pulse);
      }
      break;
    case DebugCommandId::kTrigger:
      if (!timed) {
        pad.triggersSet = 1;
        (command.left ? pad.leftTrigger : pad.rightTrigger) = command.value;
      } else {
        (command.left ? pulse.leftTrigger : pulse.rightTrigger) = command.value;
        pulse.isTrigger = 1;
        pulses.push_back(pulse);
      }
      break;
    default:
      return "not a pad command";
  }
  return {};
}

}  // namespace quab2gpu

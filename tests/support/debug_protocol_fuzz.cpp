/*
 * Runs arbitrary bytes through the line framing and command parsers of the debug protocol and
 * returns the first broken rule as text, or an empty string. The first input byte sets how many
 * bytes reach the framer at a time; each line it hands out is put into an error reply, parsed and
 * given to the parser of its command. Refused input is a normal outcome: the faults are accepted
 * values out of range and replies out of form. Pad commands act on a local record and searches on
 * the line itself, so a run needs no live target.
 */
#include "support/debug_protocol_fuzz.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "debug_protocol/command_line.h"
#include "debug_protocol/line_framing.h"
#include "debug_protocol/memory_commands.h"
#include "debug_protocol/name_rules.h"
#include "debug_protocol/pad_commands.h"
#include "debug_protocol/replies.h"
#include "debug_protocol/shader_commands.h"

namespace movratest {
namespace {

using namespace quab2gpu;

// A JSON string body holds no raw control byte and no quote that is not escaped.
std::string CheckEscaped(std::string_view escaped) {
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as control bytes.
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20) return "a control byte left in an escaped text";
    if (c == '\\') {
      if (i + 1 >= escaped.size()) return "an escaped text ends in a lone backslash";
      // Stepping over the escaped character keeps the quote of a \" pair from being taken for a
      // bare one.
      const char next = escaped[++i];
      if (next != '\\' && next != '"' && next != 'n') return "an unknown escape";
    } else if (c == '"') {
      return "an unescaped quote";
    }
  }
  return {};
}

// No part of an accepted path may leave the output folder.
std::string CheckPath(std::string_view path, bool folder) {
  if (path.size() > kMaxOutputPathBytes) return "an accepted path is too long";
  const std::string lower = LowerAscii(path);
  if (lower.rfind("out", 0) != 0) return "an accepted path outside out";
  // The bare folder "out" passes, while "outer/x" fails because its fourth character is no
  // separator.
  if (path.size() > 3 && path[3] != '/' && path[3] != '\\') return "an accepted path beside out";
  if (!folder && path.size() <= 4) return "an accepted file path without a name";
  // Only a whole part of two dots is refused: "out/../x" fails at position 4, but "out/a..b"
  // passes because its dots do not start a part.
  for (size_t at = 0; (at = path.find("..", at)) != std::string_view::npos; ++at) {
    const bool startsPart = at == 0 || path[at - 1] == '/' || path[at - 1] == '\\';
    const size_t end = at + 2;
    if (startsPart && (end == path.size() || path[end] == '/' || path[end] == '\\'))
      return "an accepted path with ..";
  }
  // On Windows a colon can name a drive or an alternate data stream.
  if (path.find(':') != std::string_view::npos) return "an accepted path with a colon";
  return {};
}

// Checks one framed line and returns the first broken rule. Commands that return from the first
// switch are done; the others go on to the path checks of the second.
std::string RunLine(std::string_view line) {
  if (line.empty()) return "an empty line was handed out";
  if (line.size() > kMaxDebugLineBytes) return "a line past the limit was handed out";
  if (line.find('\n') != std::string_view::npos) return "a line holds a line feed";
  const std::string error = ReplyError("unknown command: " + std::string(line));
  if (error.rfind("{\"ok\":false,\"error\":\"", 0) != 0 || error.back() != '}')
    return "an error reply out of form";
  // Cuts off the 21 bytes of the prefix and the closing quote and brace, 23 in all, leaving just
  // the escaped text.
  if (std::string broken = CheckEscaped(std::string_view(error).substr(21, error.size() - 23));
      !broken.empty())
    return broken;

  CommandLine parsed = ParseCommandLine(line);
  for (char c : parsed.word)
    if (c >= 'A' && c <= 'Z') return "an upper-case command word";
  if (!parsed.id) return {};
  ArgStream& args = parsed.args;
  switch (*parsed.id) {
    case DebugCommandId::kHold:
    case DebugCommandId::kPress:
    case DebugCommandId::kRelease:
    case DebugCommandId::kStick:
    case DebugCommandId::kTrigger: {
      PadCommand command;
      PadState pad;
      std::vector<PadPulse> pulses;
      if (ParsePadCommand(*parsed.id, args, &command).empty()) {
        if (!ApplyPadCommand(command, 1'000'000'000, pad, pulses).empty())
          return "a pad command refused on an empty record";
        // The command was applied at a time of one second, so a deadline lies between that and
        // kMaxPadMs later, at 1'000'000 ns per millisecond.
        for (const PadPulse& pulse : pulses)
          if (pulse.deadlineNs < 1'000'000'000 ||
              pulse.deadlineNs > 1'000'000'000 + kMaxPadMs * 1'000'000)
            return "a pad deadline out of range";
        // The limit is -32767, not the -32768 of a signed 16-bit value, so both directions reach
        // equally far.
        if (pad.thumbLX < -32767 || pad.thumbLY < -32767 || pad.thumbRX < -32767 ||
            pad.thumbRY < -32767)
          return "a stick value below -32767";
      }
      return {};
    }
    case DebugCommandId::kPeek: {
      const PeekArguments peek = ParsePeek(args);
      if (peek.count > kMaxPeekBytes) return "a peek count past the limit";
      return {};
    }
    case DebugCommandId::kPoke: {
      PokeArguments poke;
      // A byte takes two hex digits: DEADBEEF is 8 characters for 4 bytes.
      if (ParsePoke(args, &poke) && poke.bytes.size() * 2 > line.size())
        return "poke data longer than its text";
      return {};
    }
    case DebugCommandId::kFind: {
      const std::string_view text = args.Rest();
      if (text.empty()) return {};
      std::vector<FindHit> hits;
      // The line is its own search region, based at 0, so each hit address is an offset into it.
      SearchRegion(reinterpret_cast<const uint8_t*>(line.data()), line.size(), 0,
                   FindPatterns(text), hits);
      if (hits.size() > kMaxFindHits) return "more than 64 find hits";
      for (const FindHit& hit : hits)
        if (hit.address >= line.size()) return "a find hit outside its region";
      const std::string body = FindHitsBody(hits);
      if (body.back() != ']') return "a find body out of form";
      return {};
    }
    case DebugCommandId::kSwitch:
    case DebugCommandId::kEnv: {
      const std::string_view name = args.Word();
      if (SystemVariableName(name) && name.find('=') != std::string_view::npos)
        return "an accepted name with =";
      bool on = false;
      SwitchValue(args.Word(), &on);
      return {};
    }
    case DebugCommandId::kHlsl: {
      HlslArguments hlsl;
      // Parsing a copy leaves args unread for the second switch.
      ArgStream copy = args;
      if (ParseHlsl(copy, &hlsl)) {
        if (hlsl.hash == 0) return "an hlsl hash of 0 accepted";
        if (!OutputFileAccepted(hlsl.path)) return "an hlsl path outside the output folder";
        if (std::string broken = CheckPath(hlsl.path, false); !broken.empty()) return broken;
        if (std::string broken = CheckEscaped(JsonEscape(hlsl.path)); !broken.empty())
          return broken;
      } else if (!hlsl.path.empty()) {
        return "a refused hlsl request kept a path";
      }
      break;
    }
    case DebugCommandId::kPs:
    case DebugCommandId::kVs: {
      OverrideArguments request;
      ArgStream copy = args;
      const bool accepted = ParseOverride(*parsed.id == DebugCommandId::kPs, copy, &request);
      // Holds both ways: an accepted request has a nonzero hash, and a refused one leaves it 0.
      if (accepted != (request.hash != 0)) return "an override accepted with a hash of 0";
      if (request.text.size() > line.size() + 11) return "an override text longer than its line";
      const std::string body = OverrideBody(request.hash, accepted);
      if (body.size() != 39 && body.size() != 40) return "an override body out of form";
      break;
    }
    case DebugCommandId::kRdcapture: {
      uint32_t frames = 0;
      if (ParseCaptureFrames(args, &frames) && frames == 0) return "a capture of no frames";
      return {};
    }
    default:
      break;
  }
  switch (*parsed.id) {
    case DebugCommandId::kShot:
    case DebugCommandId::kShots:
    case DebugCommandId::kHlsl:
    case DebugCommandId::kPs:
    case DebugCommandId::kVs: {
      const std::string_view word = args.Word();
      uint64_t hash = 0;
      if (ParseShaderHash(word, &hash)) {
        const std::string path = DefaultHlslPath(hash);
        if (!OutputFileAccepted(path)) return "a default shader path refused";
      }
      const std::string_view rest = args.Rest();
      // Both texts are tried as file and as folder, whatever the command expects, so the path
      // rules meet more input.
      for (std::string_view path : {word, rest}) {
        if (OutputFileAccepted(path))
          if (std::string broken = CheckPath(path, false); !broken.empty()) return broken;
        if (OutputFolderAccepted(path))
          if (std::string broken = CheckPath(path, true); !broken.empty()) return broken;
      }
      return {};
    }
    default:
      return {};
  }
}

std::vector<uint8_t> Input(uint8_t chunk, std::string_view text) {
  std::vector<uint8_t> input{chunk};
  input.insert(input.end(), text.begin(), text.end());
  return input;
}

}  // namespace

std::string RunDebugProtocolInput(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  // Adding 1 gives chunks of 1 to 256 bytes and keeps the loop below from standing still on a zero
  // byte.
  const size_t chunk = size_t{data[0]} + 1;
  LineFramer framer;
  std::string line;
  for (size_t at = 1; at < size; at += chunk) {
    framer.Append(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
    // Takes out all finished lines before more bytes are added, so what Pending counts afterwards
    // is a partial line.
    for (LineFramer::Next next; (next = framer.Take(&line)) != LineFramer::Next::kNone;) {
      // An overlong line ends the run without a fault.
      if (next == LineFramer::Next::kTooLong) return {};
      if (std::string broken = RunLine(line); !broken.empty()) return broken;
    }
    if (framer.Pending() > kMaxDebugLineBytes) return "a partial line past the limit is kept";
  }
  return {};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> DebugProtocolFuzzSeeds() {
  using namespace std::literals;
  // The sv suffix keeps the length of each literal, so the zero byte in the "memory" seed does not
  // cut it short. Chunk byte 255 delivers that seed in one piece, while 0 feeds "unknown" byte by
  // byte.
  return {
      {"ping", Input(3, "PING\r\n\r\n   \nping x\n"sv)},
      {"pad", Input(15, "hold A+B\nrelease A\npress START 500\nstick L 1.5 -2\n"
                        "stick R 0.5 0 200\ntrigger left 2\ntrigger x 0.5 10\nrelease\n"sv)},
      {"memory", Input(255, "peek 0x82000000 0x10\npoke 1000 DEADBEEF\npoke 1 ABC\n"
                            "find ab\nfind \x00\x61\n"sv)},
      {"names", Input(7, "switch MOVRA_NO_GAMMA on\nswitch movra_x 1\nenv MOVRA_X a b c\n"
                         "env A=B\nenv\n"sv)},
      {"paths", Input(31, "shot out/live.png\nshots 3 out/caps raw\nhlsl 0123456789abcdef\n"
                          "hlsl abc ../x\nshot C:\\x\nps 12 tint 1,0,0\n"sv)},
      {"shaders", Input(9, "ps 0xAB tint 1,0,0\nvs 00ff @a|b\nps zz\nhlsl abc out/x.hlsl\n"
                           "hlsl 0 out/y\nhlsl 1ffffffffffffffff\nrdcapture 5\nrdcapture -1\n"
                           "rdcapture 99999999999\ndrawstats\ncapture\n"sv)},
      {"unknown", Input(0, "GET / HTTP/1.1\r\nHost: x\r\n\r\nfro\"b\\\n"sv)},
  };
}

}  // namespace movratest

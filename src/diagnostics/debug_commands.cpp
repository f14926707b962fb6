/*
 * Takes one command line from a client to its JSON reply. ParseCommandLine splits the line,
 * DebugCommandReply picks the handler by id, and the handler reads its arguments from the
 * ArgStream in order. Pad, log, switch, environment, typing and quit commands are answered by the
 * helpers here, most others by the Debug functions. Pad commands change the shared DebugState
 * under its lock.
 */
#include "diagnostics/debug_commands.h"

#include <windows.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/switches.h"
#include "debug_protocol/command_line.h"
#include "debug_protocol/name_rules.h"
#include "debug_protocol/pad_commands.h"
#include "debug_protocol/replies.h"
#include "diagnostics/debug_frames.h"
#include "diagnostics/debug_memory.h"
#include "diagnostics/debug_shaders.h"
#include "diagnostics/debug_state.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace quab2gpu {
namespace {

// Parsing and the refusal of bad words come before the lock is taken, so it is held just for the
// change itself.
std::string PadCommandReply(DebugCommandId id, ArgStream& args) {
  PadCommand command;
  std::string error = ParsePadCommand(id, args, &command);
  if (!error.empty()) return ReplyError(error);
  DebugServerState& state = DebugState();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    error = ApplyPadCommand(command, NowNs(), state.pad, state.padPulses);
  }
  if (!error.empty()) return ReplyError(error);
  // Reached only after a command was applied, release included; a refused one leaves the flag as
  // it was.
  state.padActive.exchange(1);
  return ReplyOk("");
}

std::string LogReply(ArgStream& args) {
  int64_t n = args.Integer().value_or(40);
  // Clamped to 1 to 2000 while still signed, since a negative count cast to size_t would become a
  // huge one: -5 gives 1 and 9999 gives 2000.
  if (n < 2) n = 1;
  if (n > 2000) n = 2000;
  std::string body = "\"lines\":[";
  bool first = true;
  for (const std::string& line : RecentLogLines(static_cast<size_t>(n))) {
    if (!first) body += ',';
    first = false;
    body += JsonString(line);
  }
  body += ']';
  return ReplyOk(body);
}

std::string SwitchesReply() {
  std::string body = "\"switches\":{";
  bool first = true;
  for (const auto& [name, on] : ListSwitches()) {
    if (!first) body += ',';
    first = false;
    body += JsonString(name) + (on ? ":true" : ":false");
  }
  body += '}';
  return ReplyOk(body);
}

std::string SwitchReply(ArgStream& args) {
  const std::string name(args.Word());
  const std::string_view value = args.Word();
  bool on = false;
  // Both tests come before SetSwitch, so a refused name or value changes nothing.
  if (!SystemVariableName(name) || !SwitchValue(value, &on)) return ReplyError(kSwitchUsage);
  const bool reached = SetSwitch(name, on);
  return ReplyOk("\"name\":" + JsonString(name) + ",\"on\":" + (on ? "true" : "false") +
                 ",\"reached\":" + (reached ? "true" : "false"));
}

std::string EnvReply(ArgStream& args) {
  const std::string name(args.Word());
  const std::string value(args.Rest());
  // c_str() is read up to the first zero byte, so a value holding one would be set cut short.
  if (!SystemVariableName(name) || value.size() > kMaxEnvValueBytes ||
      value.find('\0') != std::string::npos)
    return ReplyError(kEnvUsage);
  // With no value given, a null pointer is passed and not an empty string.
  SetEnvironmentValue(name.c_str(), value.empty() ? nullptr : value.c_str());
  return ReplyOk("");
}

std::string TypeReply(ArgStream& args) {
  const std::string_view text = args.Rest();
  // The presenter's own window; when the system draws into the host's window there is none.
  if (HWND window = FindWindowW(L"movra", nullptr)) {
    // One message per byte, queued without waiting for the window; the unsigned cast keeps bytes
    // from 0x80 up from growing into huge values by sign extension.
    for (char c : text)
      PostMessageW(window, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 0);
  }
  return ReplyOk("");
}

std::string QuitReply() {
  LogPrintf("debug: quit requested");
  std::fflush(nullptr);
  // The reply has 200 ms to leave. The process then ends at once: a normal exit from this side
  // thread would run other threads' detach work and could hang on locks held by threads it
  // stopped.
  try {
    // Detached because the handler returns at once, and destroying a thread object that is still
    // joinable calls std::terminate. When no thread can be started the constructor throws, and the
    // process runs on.
    std::thread([] {
      Sleep(200);
      // The flush follows the wait, so it also covers what was written to the C streams meanwhile.
      WaitLogDrained();
      std::fflush(nullptr);
      EndProcessNow(0);
    }).detach();
  } catch (const std::system_error&) {
    return ReplyError("quit: no thread to end the process on");
  }
  return ReplyOk("");
}

}  // namespace

// The flag beside the text is true just for an unknown command word; a known command with refused
// arguments gives false. A new id needs a case here, or it ends in the unknown reply at the
// bottom.
DebugReply DebugCommandReply(std::string_view line) {
  CommandLine parsed = ParseCommandLine(line);
  if (!parsed.id) return {ReplyError("unknown command: " + parsed.word), true};
  ArgStream& args = parsed.args;
  switch (*parsed.id) {
    case DebugCommandId::kPing:
      return {ReplyOk(""), false};
    case DebugCommandId::kStatus:
      return {DebugStatus(), false};
    case DebugCommandId::kFrametimes:
      return {DebugFrametimes(args), false};
    case DebugCommandId::kWait:
      return {DebugWait(args), false};
    case DebugCommandId::kOutput:
      return {DebugOutput(args), false};
    case DebugCommandId::kShot:
      return {DebugShot(args), false};
    case DebugCommandId::kShots:
      return {DebugShots(args), false};
    case DebugCommandId::kHold:
    case DebugCommandId::kPress:
    case DebugCommandId::kRelease:
    case DebugCommandId::kStick:
    case DebugCommandId::kTrigger:
      return {PadCommandReply(*parsed.id, args), false};
    case DebugCommandId::kPeek:
      return {DebugPeek(args), false};
    case DebugCommandId::kPoke:
      return {DebugPoke(args), false};
    case DebugCommandId::kFind:
      return {DebugFind(args), false};
    case DebugCommandId::kPs:
    case DebugCommandId::kVs:
      return {DebugOverride(*parsed.id == DebugCommandId::kPs, args), false};
    case DebugCommandId::kHlsl:
      return {DebugHlsl(args), false};
    case DebugCommandId::kDrawstats:
      return {DebugDrawstats(), false};
    case DebugCommandId::kRdcapture:
      return {DebugRdcapture(args), false};
    case DebugCommandId::kCapture:
      return {DebugCapture(), false};
    case DebugCommandId::kLog:
      return {LogReply(args), false};
    case DebugCommandId::kSwitches:
      return {SwitchesReply(), false};
    case DebugCommandId::kSwitch:
      return {SwitchReply(args), false};
    case DebugCommandId::kEnv:
      return {EnvReply(args), false};
    case DebugCommandId::kType:
      return {TypeReply(args), false};
    case DebugCommandId::kQuit:
      return {QuitReply(), false};
  }
  // Every command of the table is handled above.
  return {ReplyError("unknown command: " + parsed.word), true};
}

// For callers that need only the text; the unknown-command flag is dropped.
std::string DebugCommand(std::string_view line) { return DebugCommandReply(line).text; }

}  // namespace quab2gpu

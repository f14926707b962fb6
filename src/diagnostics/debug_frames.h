// The debug server's frame commands (status, frametimes, wait, output) and screenshot commands
// (shot, shots), on the frame record the frame end keeps through DebugOnFrame, TakePendingShot
// and ShotWritten (diagnostics/debug_server.h). Client threads.
#pragma once

#include <string>

namespace quab2gpu {

class ArgStream;

std::string DebugStatus();
std::string DebugFrametimes(ArgStream& args);
std::string DebugWait(ArgStream& args);
std::string DebugOutput(ArgStream& args);
std::string DebugShot(ArgStream& args);
std::string DebugShots(ArgStream& args);

// The error texts a client sees.
inline constexpr const char* kNoShotFrame = "no frame came (the game may be loading or paused)";
inline constexpr const char* kShotUsage = "shot [PATH] (PATH a file inside out/)";
inline constexpr const char* kShotsUsage = "shots N DIR [raw] (N up to 120)";
inline constexpr const char* kShotsFolderUsage = "shots N DIR [raw] (DIR a folder inside out/)";

}  // namespace quab2gpu

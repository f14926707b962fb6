// The debug server's shader and capture commands: ps and vs (shader overrides, answered once the
// overridden shader is drawn), hlsl (a shader's HLSL text into a file inside the output folder),
// drawstats (the shader pairs of one frame), rdcapture (a capture by the graphics debugger the
// process already runs under) and capture (the renderer's trace of a frame). Client threads.
#pragma once

#include <cstdint>
#include <string>

namespace quab2gpu {

class ArgStream;

// What the commands ask of the shader management and the renderer. The process's own unless a
// test installs its stand-ins (platform/wired_table.h).
struct DebugShaderService {
  uint64_t (*setShaderOverride)(uint64_t hash, const std::string& text);
  bool (*isShaderInUse)(uint64_t alias);
  std::string (*getShaderSource)(uint64_t hash);
  void (*armDrawTrace)();
};
DebugShaderService SystemDebugShaderService();
// Set-up or a test, before any command runs.
void InstallDebugShaderService(const DebugShaderService& service);

std::string DebugOverride(bool pixel, ArgStream& args);
std::string DebugHlsl(ArgStream& args);
std::string DebugDrawstats();
std::string DebugRdcapture(ArgStream& args);
std::string DebugCapture();

// Client thread. Has the renderer count the shader pairs (the draws' own hashes, before any
// override) of the one whole frame after the next frame end, waiting for that at most 2 s on the
// system's clock, and returns them as comma-separated JSON items in hash order: what was counted
// by then, nothing when no frame ended. Requests of several clients run one after the other.
std::string CollectDrawPairsJson();

// The error texts a client sees.
inline constexpr const char* kNoRenderdoc = "not running under RenderDoc";
inline constexpr const char* kRenderdocApiFailed = "RENDERDOC_GetAPI failed";

}  // namespace quab2gpu

// The shader and capture commands' arguments and reply bodies: the override commands' hash and
// text (with the pixel stage's tint shorthand), hlsl's hash and its file inside the output
// folder, the draw-pair items, and rdcapture's frame count. Free of Windows headers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "debug_protocol/command_line.h"

namespace quab2gpu {

// The error texts a client sees.
inline constexpr const char* kOverrideUsage = "ps HASH [EXPR | tint R,G,B]";
inline constexpr const char* kHlslUsage =
    "hlsl HASH [PATH] (HASH up to 16 hex digits, PATH a file inside out/)";
inline constexpr const char* kNoShaderSource = "no such shader (not drawn yet?)";
inline constexpr const char* kRdcaptureUsage = "rdcapture [N] (N up to 4294967295)";

// A hash word of the override commands, as a C hexadecimal read takes it: optional 0x, then
// hexadecimal digits up to the first other byte (leading zeros may be left out). 0 when nothing
// is readable or the value does not fit 64 bits.
uint64_t LeadingShaderHash(std::string_view word);

struct OverrideArguments {
  uint64_t hash = 0;
  std::string text;  // empty: the override is removed
};
// ps (`pixel`) or vs HASH [EXPR]: EXPR is the rest of the line. For the pixel stage "tint R,G,B"
// becomes the opaque colour "float4(R,G,B, 1)". False when the hash reads as 0.
bool ParseOverride(bool pixel, ArgStream& args, OverrideArguments* out);

// "alias":"%016llx","ready":true|false
std::string OverrideBody(uint64_t alias, bool ready);

struct HlslArguments {
  uint64_t hash = 0;
  std::string path;  // the client's path, or the default one named from the parsed hash
};
// hlsl HASH [PATH]: false (write nothing) unless HASH is 1 to 16 hexadecimal digits that are not
// all zero and PATH, when given, is a file inside the output folder.
bool ParseHlsl(ArgStream& args, HlslArguments* out);

// "path":"PATH","bytes":N with the path escaped.
std::string HlslBody(std::string_view path, uint64_t bytes);

// One draw-pair item, with a comma in front when it is not the first.
std::string DrawPairItem(bool first, uint64_t vertexHash, uint64_t pixelHash, uint32_t draws);

// rdcapture [N]: N frames, 1 when missing or not a number; false for a count past 32 bits.
bool ParseCaptureFrames(ArgStream& args, uint32_t* frames);

}  // namespace quab2gpu

// MOVRA_DUMP_HLSL: each translated shader's HLSL is written to "out/hlsl/vs_<hash>.hlsl" or
// "out/hlsl/ps_<hash>.hlsl" under the working directory. Free of Windows headers.
#pragma once

#include <cstdint>
#include <string>

namespace quab2gpu {

// The switch, read once when the plug-in loads (on when the variable exists).
bool HlslDumpEnabled();

// Any thread. Creates "out/hlsl" when needed and writes the text, replacing an older file;
// false when the folder or the file cannot be written.
bool WriteHlslDump(uint32_t type, uint64_t hash, const std::string& hlsl);

}  // namespace quab2gpu

// What the debug server accepts of the names and paths a client sends: switch and environment
// names (the system's own prefixes only), switch values, output paths confined to the output
// folder, and shader hashes. A local client must not reach other variables or write files
// outside "out". Free of Windows headers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quab2gpu {

// A name of the system's own variables: one of the prefixes MOVRA_, QUAB2GPU_, VENDRA_, TQ5_
// (case as written) followed by at least one more byte, and only letters, digits and "_" (so no
// "=", no white space, no byte a C string would cut).
bool SystemVariableName(std::string_view name);

// A switch value: exactly "0", "1", "on" or "off"; *on says which.
bool SwitchValue(std::string_view value, bool* on);

// The error texts of the two commands.
inline constexpr const char* kSwitchUsage =
    "switch MOVRA_NAME|QUAB2GPU_NAME|VENDRA_NAME|TQ5_NAME 0|1";
inline constexpr const char* kEnvUsage =
    "env NAME [VALUE] (NAME starts with MOVRA_, QUAB2GPU_, VENDRA_ or TQ5_)";
// Longest environment value accepted (the Win32 limit of a variable is 32767 characters).
constexpr size_t kMaxEnvValueBytes = 32766;

// A path relative to the working folder whose first part is the output folder "out" (any case):
// no absolute, drive, UNC or device path, no ".." or other part that Windows would shorten
// (ending in a dot or space), no ":" (streams), no reserved device name (CON, NUL, COM1 ...),
// no byte below 0x20 or above 0x7E, none of < > " | ? *, at most kMaxOutputPathBytes bytes.
// A file path needs a part after "out"; a folder may be "out" itself.
constexpr size_t kMaxOutputPathBytes = 200;
bool OutputFileAccepted(std::string_view path);
bool OutputFolderAccepted(std::string_view path);

// A shader hash word: 1 to 16 hexadecimal digits (leading zeros may be left out) and nothing
// else; false for anything else or for the value 0.
bool ParseShaderHash(std::string_view word, uint64_t* hash);
// "out/hlsl/" + the hash as sixteen lower-case digits + ".hlsl".
std::string DefaultHlslPath(uint64_t hash);

}  // namespace quab2gpu

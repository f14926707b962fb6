// C files opened by a path in the system's own text, so non-ASCII folders work on Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace quab2gpu {

// Any thread. fopen of `path` with a mode such as "w" or "rb" (_wfopen on Windows); null when
// it does not open. The caller closes it.
std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode);

// The thread that owns `file`. Moves its position to the absolute byte `offset`, past 2 GiB as
// well (_fseeki64 on Windows, fseeko elsewhere); false when the stream refuses.
bool SeekStdioFile(std::FILE* file, uint64_t offset);

// Any thread. Moves the file `from` over `to`, replacing a file there (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename elsewhere); false when it could not.
bool ReplaceFileWith(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quab2gpu

// The Win32 form: _wfopen and MoveFileExW with the wide path.
#include "platform/file.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace quab2gpu {

// Opens, seeks and replaces files through the wide-path and 64-bit calls, reporting failure as
// null or false.
std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode) {
  // Widens char by char, which suits ASCII modes such as "rb".
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
}

bool SeekStdioFile(std::FILE* file, uint64_t offset) {
  // An offset of 2^63 or more would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

bool ReplaceFileWith(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace quab2gpu

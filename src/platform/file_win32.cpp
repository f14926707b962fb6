// The Win32 form: _wfopen with the wide path.
#include "platform/file.h"

#include <string>

namespace quab2gpu {

std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
}

}  // namespace quab2gpu

// The POSIX form: paths are bytes already.
#include "platform/file.h"

namespace quab2gpu {

std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace quab2gpu

// The POSIX form: paths are bytes already.
#include "platform/file.h"

#include <sys/types.h>

#include <limits>

namespace quab2gpu {

// Hands the paths' own bytes to the C library and reports failure as null or false.
std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool SeekStdioFile(std::FILE* file, uint64_t offset) {
  // off_t is signed, so a larger offset could turn negative in the cast below.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool ReplaceFileWith(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename does not cross file systems; such a move returns false.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace quab2gpu

// Throw-away stand-in until the shader cache lands; deleted then.
#include <cstdio>
#include <string>
#include <system_error>

#include "pipelines/shader_cache.h"

namespace quab2gpu {

// Writes a ".tmp" sibling and renames it over the target, so a failed write leaves the existing
// file as it was. Failures are not reported.
void WriteFileAtomic(const std::filesystem::path& path, const void* data, size_t length) {
  std::filesystem::path temporary = path;
  temporary += L".tmp";
  FILE* file = _wfopen(temporary.c_str(), L"wb");
  if (file == nullptr) return;
  const bool written = std::fwrite(data, 1, length, file) == length;
  // Buffered bytes may fail as late as the close, so its result counts too.
  const bool closed = std::fclose(file) == 0;
  std::error_code error;
  if (written && closed) std::filesystem::rename(temporary, path, error);
  if (!written || !closed || error) std::filesystem::remove(temporary, error);
}

}  // namespace quab2gpu

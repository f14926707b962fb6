/*
 * Implements exact reads by absolute offset, from memory or a stdio file, plus a retrying wrapper.
 */
#include "formats/byte_source.h"

#include <cstring>

#include "platform/file.h"

namespace quab2gpu {

bool MemorySource::ReadExact(uint64_t offset, void* out, size_t length) {
  // Comparing against the remaining bytes avoids a wrapping offset + length.
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
  return true;
}

bool FileSource::ReadExact(uint64_t offset, void* out, size_t length) {
  if (file_ == nullptr || !SeekStdioFile(file_, offset)) return false;
  return std::fread(out, 1, length, file_) == length;
}

bool ReadAt(ByteSource& source, uint64_t offset, void* buffer, size_t length) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt starts over at offset, overwriting what a partial read left.
    if (source.ReadExact(offset, buffer, length)) return true;
  }
  return false;
}

}  // namespace quab2gpu

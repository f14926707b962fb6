/*
 * Checks a container front to back, each test bounding the reads of the next, and returns the
 * phrase of the first that fails.
 */
#include "common/shader_container.h"

#include <cstring>

namespace quab2gpu {
namespace {

constexpr size_t kSizeField = 24;
constexpr size_t kPartCountField = 28;
constexpr size_t kPartHeaderBytes = 8;  // four-character code, part size

// Built from single bytes, so a part offset needs no alignment.
uint32_t Read32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

const char* ShaderContainerFault(const void* bytes, size_t size) {
  if (bytes == nullptr || size < kShaderContainerHeaderBytes)
    return "shorter than a container header";
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (std::memcmp(data, "DXBC", 4) != 0) return "no DXBC magic";
  if (Read32(data + kSizeField) != size) return "its size field differs from its length";
  // In 64 bits, so that no count or offset can wrap around a bound.
  const uint64_t parts = Read32(data + kPartCountField);
  // With 3 parts the table ends at 32 + 12 = 44, the lowest offset a part may have.
  const uint64_t tableEnd = kShaderContainerHeaderBytes + parts * 4;
  if (tableEnd > size) return "its part offsets run past its end";
  for (uint64_t i = 0; i < parts; ++i) {
    const uint64_t offset = Read32(data + kShaderContainerHeaderBytes + i * 4);
    // The whole header must fit before its size field, at offset + 4, is read.
    if (offset < tableEnd || offset + kPartHeaderBytes > size)
      return "a part header lies outside it";
    // The part size leaves out the header: offset 44 with size 20 ends at 72, which may equal the
    // container's size.
    if (offset + kPartHeaderBytes + Read32(data + offset + 4) > size)
      return "a part runs past its end";
  }
  return nullptr;
}

}  // namespace quab2gpu

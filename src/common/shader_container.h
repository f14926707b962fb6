// The container that holds compiled shader code, the same for DXBC (fxc) and DXIL (DXC): the
// four bytes "DXBC", a 16-byte checksum, a version, the container's total size, the number of
// parts and that many offsets, each to a part header (a four-character code and the part's
// size) followed by the part's bytes. Everything little-endian. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quab2gpu {

inline constexpr size_t kShaderContainerHeaderBytes = 32;

// Any thread. Null when the `size` bytes at `bytes` are one whole container: its magic, a size
// field equal to `size`, the part offsets inside the bytes past the header, and every part's
// header and bytes inside the container. Otherwise a short phrase that says what is wrong, for
// a log line. The checksum is not checked: DXC leaves it zero when no validator signs the code.
const char* ShaderContainerFault(const void* bytes, size_t size);

inline bool ShaderContainerValid(const void* bytes, size_t size) {
  return ShaderContainerFault(bytes, size) == nullptr;
}

}  // namespace quab2gpu

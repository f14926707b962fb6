// Compiled-shader containers for the tests and the compiler stand-ins: a well-formed container
// around a text (the stand-ins' "compiled code", the tests' cache files), and the text back out
// of one. Header only and free of every other header of the project, so the stand-in programs
// can take it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace movratest {

inline void PutLittleEndian32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline uint32_t LittleEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// "DXBC", a zero checksum, version 1, the total size, one part: "TEXT" and the text's length,
// then the text.
inline std::string ShaderContainerAround(const std::string& text) {
  constexpr size_t kPart = 36;  // the 32-byte header and one part offset
  std::string bytes(kPart + 8, '\0');
  std::memcpy(bytes.data(), "DXBC", 4);
  PutLittleEndian32(bytes, 20, 1);
  PutLittleEndian32(bytes, 24, static_cast<uint32_t>(kPart + 8 + text.size()));
  PutLittleEndian32(bytes, 28, 1);
  PutLittleEndian32(bytes, 32, kPart);
  std::memcpy(bytes.data() + kPart, "TEXT", 4);
  PutLittleEndian32(bytes, kPart + 4, static_cast<uint32_t>(text.size()));
  return bytes + text;
}

// The text ShaderContainerAround put in `bytes`; "no container: " and the bytes when they are not
// exactly such a container.
inline std::string TextInContainer(const std::string& bytes) {
  const bool framed = bytes.size() >= 44 && bytes.compare(0, 4, "DXBC") == 0 &&
                      LittleEndian32(bytes, 24) == bytes.size() && LittleEndian32(bytes, 28) == 1 &&
                      LittleEndian32(bytes, 32) == 36 && bytes.compare(36, 4, "TEXT") == 0 &&
                      LittleEndian32(bytes, 40) == bytes.size() - 44;
  return framed ? bytes.substr(44) : "no container: " + bytes;
}

}  // namespace movratest

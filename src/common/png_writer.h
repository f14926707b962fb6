// The image dumps' file format: RGBA8 PNG files whose pixels sit in stored (uncompressed)
// deflate blocks, so no compression library is needed. Free of Windows headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

namespace quab2gpu {

// Appends `value` most significant byte first.
void PushBigEndian32(std::vector<uint8_t>& bytes, uint32_t value);

// One chunk: length, the four type characters, the data, the CRC-32 of type and data.
void WritePngChunk(std::ostream& out, const char (&type)[5], const std::vector<uint8_t>& data);

// Any thread. The whole file for `width` × `height` pixels of 4 bytes, rows top to bottom
// (`rgba` holds at least 4 × width × height bytes); empty when the image is too large for the
// file's one image chunk (2 GiB).
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint8_t* rgba);

// Any thread. Writes EncodePng's file to `path`, replacing one that exists. False when the file
// cannot be created or a write failed, and (with a log line, creating nothing) when the image
// is too large.
bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const uint8_t* rgba);

}  // namespace quab2gpu

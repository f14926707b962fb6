// "vendra_static_shaders.bin", the harvest kept for later starts: little-endian {"SDNV",
// version 1, record count N}, then N records {kind (0 vertex, any other value pixel), word count
// W of 1 to 32768, W microcode words byte for byte as the game stores them}. No checksum, no
// trailer; bytes after the N-th record are ignored. Free of Windows headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/byte_source.h"
#include "formats/static_shader.h"

namespace quab2gpu {

inline constexpr uint32_t kStaticShaderFileMagic = 0x564E4453;  // "SDNV" read little-endian
inline constexpr uint32_t kStaticShaderFileVersion = 1;
inline constexpr uint32_t kStaticShaderMaxWords = 32768;

// Any thread. The whole file for `shaders`, kinds written as 0 or 1. A program of no words or of
// more than kStaticShaderMaxWords (which the reader would refuse) is left out.
std::vector<uint8_t> EncodeStaticShaderFile(const std::vector<StaticShader>& shaders);

// The caller's thread. Reads the file from `source` from its first byte into `out` (replacing
// what it held); false, with `out` empty, when the header is short or not "SDNV" version 1, or a
// record is short or has a word count outside 1..32768: the file is rejected whole.
bool ReadStaticShaderFile(ByteSource& source, std::vector<StaticShader>* out);

// The harvest's thread. Writes the file for `shaders` at `path` as later starts expect it: the
// folders on the way made (errors ignored), the bytes written to `path` + ".tmp", and that moved
// over `path` only when every write and the close succeeded. True when the file was replaced; a
// failed write leaves the temporary file and the old file as they were.
bool WriteStaticShaderFile(const std::filesystem::path& path,
                           const std::vector<StaticShader>& shaders);

// The caller's thread. Reads the file at `path` into `out`; false (with `out` empty) when it
// does not open or is rejected as by ReadStaticShaderFile.
bool LoadStaticShaderFile(const std::filesystem::path& path, std::vector<StaticShader>* out);

}  // namespace quab2gpu

/*
 * Turns harvested shaders into one little-endian byte image and back. Writing encodes the whole
 * image in memory, puts it in a temporary file and swaps that over the target; loading opens the
 * file and walks its records through a ByteSource, each record's word count giving the offset of
 * the next. Encoder and reader share one word limit, so an encoded record passes the reader's
 * word-count check.
 */
#include "formats/static_shader_file.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file.h"

namespace quab2gpu {
namespace {

void PutLittle32(std::vector<uint8_t>& out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  out.insert(out.end(), bytes, bytes + 4);
}

bool Storable(const StaticShader& shader) {
  return !shader.words.empty() && shader.words.size() <= kStaticShaderMaxWords;
}

}  // namespace

// Both passes skip by the same Storable test, so the count in the header matches the records that
// follow. Programs of 3 and 0 words give a count of 1 and 12 + 8 + 12 = 32 bytes.
std::vector<uint8_t> EncodeStaticShaderFile(const std::vector<StaticShader>& shaders) {
  uint32_t count = 0;
  size_t bytes = 12;
  for (const StaticShader& shader : shaders) {
    if (!Storable(shader)) continue;
    ++count;
    bytes += 8 + shader.words.size() * 4;
  }
  std::vector<uint8_t> out;
  out.reserve(bytes);
  PutLittle32(out, kStaticShaderFileMagic);
  PutLittle32(out, kStaticShaderFileVersion);
  PutLittle32(out, count);
  for (const StaticShader& shader : shaders) {
    if (!Storable(shader)) continue;
    PutLittle32(out, shader.type != 0 ? 1 : 0);
    PutLittle32(out, static_cast<uint32_t>(shader.words.size()));
    const size_t at = out.size();
    out.resize(at + shader.words.size() * 4);
    // Words are copied as they lie in memory, not through PutLittle32, which keeps the guest byte
    // order intact.
    std::memcpy(out.data() + at, shader.words.data(), shader.words.size() * 4);
  }
  return out;
}

bool ReadStaticShaderFile(ByteSource& source, std::vector<StaticShader>* out) {
  out->clear();
  uint8_t head[12];
  if (!source.ReadExact(0, head, 12) || LoadLittle32(head) != kStaticShaderFileMagic ||
      LoadLittle32(head + 4) != kStaticShaderFileVersion) {
    return false;
  }
  const uint32_t count = LoadLittle32(head + 8);
  uint64_t at = 12;
  // No reservation by the count: it is the file's word, and each record proves itself by its
  // bytes.
  for (uint32_t r = 0; r < count; ++r) {
    // Zeroed because the kind is decoded below even when the read failed.
    uint8_t record[8] = {};
    bool good = source.ReadExact(at, record, 8);
    const uint32_t words = good ? LoadLittle32(record + 4) : 0;
    good = good && words >= 1 && words <= kStaticShaderMaxWords;
    StaticShader shader{LoadLittle32(record) != 0 ? 1u : 0u, {}};
    if (good) {
      shader.words.resize(words);
      good = source.ReadExact(at + 8, shader.words.data(), words * 4u);
    }
    if (!good) {
      out->clear();
      return false;
    }
    at += 8 + words * 4ull;
    out->push_back(std::move(shader));
  }
  return true;
}

bool WriteStaticShaderFile(const std::filesystem::path& path,
                           const std::vector<StaticShader>& shaders) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::FILE* out = OpenStdioFile(temporary, "wb");
  if (out == nullptr) return false;
  const std::vector<uint8_t> bytes = EncodeStaticShaderFile(shaders);
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose stands first so it runs even after a short write; buffered bytes may leave the process
  // only here, so its failure counts too.
  written = std::fclose(out) == 0 && written;
  return written && ReplaceFileWith(temporary, path);
}

bool LoadStaticShaderFile(const std::filesystem::path& path, std::vector<StaticShader>* out) {
  out->clear();
  std::FILE* in = OpenStdioFile(path, "rb");
  if (in == nullptr) return false;
  FileSource source(in);
  const bool read = ReadStaticShaderFile(source, out);
  std::fclose(in);
  return read;
}

}  // namespace quab2gpu

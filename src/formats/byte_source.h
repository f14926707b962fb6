// Where the game-file readers get their bytes: a file on disk or bytes in memory, read by
// absolute offset. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace quab2gpu {

// One reader's view of a file. Not shared between threads: each reader opens its own.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly `length` bytes at absolute `offset` into `out`; false when the seek fails or
  // fewer bytes arrive (what did arrive may be in `out`).
  virtual bool ReadExact(uint64_t offset, void* out, size_t length) = 0;
};

// Bytes in memory, borrowed for the source's life. Reads past the end fail.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ReadExact(uint64_t offset, void* out, size_t length) override;

 private:
  std::span<const uint8_t> bytes_;
};

// An open stdio file, borrowed: the caller opened it (raw bytes, "rb") and closes it.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  bool ReadExact(uint64_t offset, void* out, size_t length) override;

 private:
  std::FILE* file_;
};

// The reader's thread. Up to three attempts of a seek to `offset` and a read of all `length`
// bytes; true after the first that read every byte.
bool ReadAt(ByteSource& source, uint64_t offset, void* buffer, size_t length);

// Big- and little-endian fields of the game's files, read from bytes known to be in range.
inline uint32_t LoadBig32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t LoadLittle32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline uint16_t LoadLittle16(const uint8_t* p) {
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

}  // namespace quab2gpu

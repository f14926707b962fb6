#include "common/png_writer.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"

namespace quab2gpu {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kStoredBlockMax = 65535;  // LEN is 16 bits

// Bit by bit: the dumps are rare, and no table has to be built or shared between threads.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

uint32_t Adler32(const std::vector<uint8_t>& bytes) {
  constexpr uint32_t kModulus = 65521;
  uint32_t a = 1, b = 0;
  // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the reduction.
  for (size_t start = 0; start < bytes.size(); start += 5552) {
    const size_t end = std::min(bytes.size(), start + 5552);
    for (size_t i = start; i < end; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
  }
  return (b << 16) | a;
}

void PushLittleEndian16(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// The zlib stream's size for the image, or 0 when it would not fit one chunk, whose length is
// at most 2^31 - 1.
uint64_t ZlibStreamSize(uint32_t width, uint32_t height) {
  constexpr uint64_t kChunkMax = 0x7FFFFFFF;
  const uint64_t row = uint64_t{width} * 4 + 1;
  if (height != 0 && row > kChunkMax / height) return 0;
  const uint64_t raw = row * height;
  const uint64_t blocks = std::max<uint64_t>(1, (raw + kStoredBlockMax - 1) / kStoredBlockMax);
  const uint64_t size = 2 + raw + 5 * blocks + 4;
  return size <= kChunkMax ? size : 0;
}

// The zlib stream of the filtered image: every row behind filter byte 0 (none).
std::vector<uint8_t> ZlibStream(uint32_t width, uint32_t height, const uint8_t* rgba) {
  const size_t rowBytes = size_t{width} * 4;
  std::vector<uint8_t> raw;
  raw.reserve(size_t{height} * (rowBytes + 1));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = rgba + y * rowBytes;
    raw.insert(raw.end(), row, row + rowBytes);
  }

  std::vector<uint8_t> stream;
  stream.reserve(ZlibStreamSize(width, height));
  stream.push_back(0x78);  // deflate, 32 KiB window
  stream.push_back(0x01);  // no preset dictionary, fastest level; 0x7801 is a multiple of 31
  size_t at = 0;
  do {
    const size_t length = std::min(kStoredBlockMax, raw.size() - at);
    const bool last = at + length == raw.size();
    stream.push_back(last ? 0x01 : 0x00);  // BFINAL, block type 00 (stored)
    PushLittleEndian16(stream, static_cast<uint32_t>(length));
    PushLittleEndian16(stream, static_cast<uint32_t>(~length & 0xFFFF));
    stream.insert(stream.end(), raw.begin() + at, raw.begin() + at + length);
    at += length;
  } while (at < raw.size());
  PushBigEndian32(stream, Adler32(raw));
  return stream;
}

void WriteBytes(std::ostream& out, const uint8_t* bytes, size_t count) {
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

// The whole file, front to back.
void WriteFile(std::ostream& out, uint32_t width, uint32_t height, const uint8_t* rgba) {
  WriteBytes(out, kSignature, sizeof(kSignature));
  std::vector<uint8_t> header;
  PushBigEndian32(header, width);
  PushBigEndian32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  WritePngChunk(out, "IHDR", header);
  WritePngChunk(out, "IDAT", ZlibStream(width, height, rgba));
  WritePngChunk(out, "IEND", {});
}

}  // namespace

void PushBigEndian32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void WritePngChunk(std::ostream& out, const char (&type)[5], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> head;
  PushBigEndian32(head, static_cast<uint32_t>(data.size()));
  head.insert(head.end(), type, type + 4);
  uint32_t crc = Crc32Update(0xFFFFFFFFu, head.data() + 4, 4);
  crc = Crc32Update(crc, data.data(), data.size()) ^ 0xFFFFFFFFu;
  std::vector<uint8_t> tail;
  PushBigEndian32(tail, crc);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint8_t* rgba) {
  if (ZlibStreamSize(width, height) == 0) return {};
  std::ostringstream out(std::ios::binary);
  WriteFile(out, width, height, rgba);
  const std::string bytes = std::move(out).str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const uint8_t* rgba) {
  if (ZlibStreamSize(width, height) == 0) {
    LogPrintf("png: %ux%u pixels do not fit one image chunk; nothing written", width, height);
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  WriteFile(out, width, height, rgba);
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace quab2gpu

// Game files built byte by byte for the readers of src/formats/: BIG4 archives, RefPack streams,
// shader containers and Xbox disc images, shared by the tests, the fuzzers' seeds and the bench.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ucode_assembler.h"
#include "xenos/ucode_program.h"

namespace movratest::formats {

using Bytes = std::vector<uint8_t>;

// The bytes as the file at `path`, its folders made first.
inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void PutBig32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline void PutLittle32(Bytes& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline void PokeBig32(Bytes& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
inline void PokeLittle32(Bytes& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
inline void PokeLittle16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A program of `count` (3 or more) guest-order dwords that uses its first three: one exec clause
// of one instruction ending the program and a nop whose unused field holds `seed` (so programs of
// different seeds differ), then words it never reaches.
inline std::vector<uint32_t> ThreeWordProgram(uint32_t count, uint32_t seed) {
  std::vector<uint32_t> words =
      ucode::PackCf({ucode::Exec({.kind = quab2gpu::kCfExecEnd, .address = 0, .count = 1}),
                     ucode::MakeCf(quab2gpu::kCfNop, seed & 0x7FFF)});
  words.resize(count, 0);
  for (uint32_t k = 3; k < count; ++k) words[k] = 0x01000000u * (k + 1) + seed;
  return ucode::ToGuestOrder(words);
}

// `words` as the bytes guest memory (and the container) holds them.
inline Bytes WordBytes(const std::vector<uint32_t>& words) {
  Bytes out(words.size() * 4);
  if (!words.empty()) std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// One compiled shader container: magic, type byte, header size H (at least 32), data size, the
// shader info at 24 pointing at the info's two words at offset 28 {microcode offset, length};
// the data block holds `dataPad` bytes before the microcode and `dataTail` after it.
struct ContainerShape {
  uint8_t type = 0;            // even: pixel, odd: vertex
  uint32_t headerBytes = 36;   // the info sits at 28..35
  uint32_t dataPad = 0;
  uint32_t dataTail = 0;
  int64_t lengthOverride = -1; // the stored microcode length, when not the real one
};
inline Bytes ShaderContainer(const std::vector<uint32_t>& guestWords, ContainerShape shape = {}) {
  const Bytes code = WordBytes(guestWords);
  Bytes out = {0x10, 0x2A, 0x11, shape.type};
  PutBig32(out, shape.headerBytes);
  PutBig32(out, static_cast<uint32_t>(shape.dataPad + code.size() + shape.dataTail));
  out.resize(24, 0xEE);
  PutBig32(out, 28);
  PutBig32(out, shape.dataPad);
  PutBig32(out, shape.lengthOverride >= 0 ? static_cast<uint32_t>(shape.lengthOverride)
                                          : static_cast<uint32_t>(code.size()));
  out.resize(shape.headerBytes, 0);
  out.resize(out.size() + shape.dataPad, 0x55);
  Append(out, code);
  out.resize(out.size() + shape.dataTail, 0x66);
  return out;
}

// `bytes` as a RefPack stream of literal commands only (flags 0x10, 3-byte expanded size).
inline Bytes RefPackLiterals(const Bytes& bytes) {
  Bytes out = {0x10, 0xFB, static_cast<uint8_t>(bytes.size() >> 16),
               static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
  size_t p = 0;
  while (bytes.size() - p >= 4) {
    const size_t run = std::min<size_t>((bytes.size() - p) / 4, 28);  // 4 to 112 literals
    out.push_back(static_cast<uint8_t>(0xE0 + run - 1));
    out.insert(out.end(), bytes.begin() + p, bytes.begin() + p + run * 4);
    p += run * 4;
  }
  out.push_back(static_cast<uint8_t>(0xFC + (bytes.size() - p)));
  out.insert(out.end(), bytes.begin() + p, bytes.end());
  return out;
}

// One index record of a BIG4 archive.
struct BigItem {
  std::string name;
  Bytes data;
  int64_t offsetOverride = -1;  // the stored data offset, when not where the data lies
  int64_t sizeOverride = -1;    // the stored data size
};
// A BIG4 archive: header, index, then each item's data in order.
inline Bytes BigArchive(const std::vector<BigItem>& items, int64_t countOverride = -1) {
  uint32_t indexBytes = 16;
  for (const BigItem& item : items) indexBytes += 8 + static_cast<uint32_t>(item.name.size()) + 1;
  Bytes out = {'B', 'I', 'G', '4', 0, 0, 0, 0};
  PutBig32(out, countOverride >= 0 ? static_cast<uint32_t>(countOverride)
                                   : static_cast<uint32_t>(items.size()));
  PutBig32(out, indexBytes);
  uint32_t at = indexBytes;
  for (const BigItem& item : items) {
    PutBig32(out, item.offsetOverride >= 0 ? static_cast<uint32_t>(item.offsetOverride) : at);
    PutBig32(out, item.sizeOverride >= 0 ? static_cast<uint32_t>(item.sizeOverride)
                                         : static_cast<uint32_t>(item.data.size()));
    out.insert(out.end(), item.name.begin(), item.name.end());
    out.push_back(0);
    at += static_cast<uint32_t>(item.data.size());
  }
  for (const BigItem& item : items) Append(out, item.data);
  return out;
}

// An Xbox disc image in memory, written entry by entry: the magic at partition base `base`, the
// root directory's sector and size, and directory blocks at their sectors.
class DiscImageBuilder {
 public:
  explicit DiscImageBuilder(uint64_t base = 0) : base_(base) {}

  // Also makes the root's block part of the image.
  void Root(uint32_t sector, uint32_t size) {
    Ensure(base_ + 0x10020);
    Ensure(Sector(sector) + size);
    std::memcpy(image_.data() + base_ + 0x10000, "MICROSOFT*XBOX*MEDIA", 20);
    PokeLittle32(image_, base_ + 0x10014, sector);
    PokeLittle32(image_, base_ + 0x10018, size);
  }
  // One entry at byte `offset` of the directory block at `sector`.
  void Entry(uint32_t sector, uint32_t offset, uint16_t left, uint16_t right, uint32_t target,
             uint32_t size, uint8_t attributes, const std::string& name) {
    const uint64_t at = Sector(sector) + offset;
    Ensure(at + 14 + name.size());
    PokeLittle16(image_, at, left);
    PokeLittle16(image_, at + 2, right);
    PokeLittle32(image_, at + 4, target);
    PokeLittle32(image_, at + 8, size);
    image_[at + 12] = attributes;
    image_[at + 13] = static_cast<uint8_t>(name.size());
    std::memcpy(image_.data() + at + 14, name.data(), name.size());
  }
  // A directory at `sector` whose entries are a chain of right links, 4-byte aligned; returns the
  // block's size.
  struct Item {
    std::string name;
    uint32_t target;
    uint32_t size;
    bool folder = false;
  };
  uint32_t Directory(uint32_t sector, const std::vector<Item>& items) {
    uint32_t offset = 0;
    for (size_t k = 0; k < items.size(); ++k) {
      const uint32_t next = (offset + 14 + static_cast<uint32_t>(items[k].name.size()) + 3) & ~3u;
      Entry(sector, offset, 0, k + 1 < items.size() ? static_cast<uint16_t>(next / 4) : 0,
            items[k].target, items[k].size, items[k].folder ? 0x10 : 0x20, items[k].name);
      offset = next;
    }
    Ensure(Sector(sector) + offset);
    return offset;
  }
  uint64_t Sector(uint32_t sector) const { return base_ + uint64_t{sector} * 2048; }
  void Ensure(uint64_t bytes) {
    if (image_.size() < bytes) image_.resize(bytes, 0);
  }
  const Bytes& Image() const { return image_; }

 private:
  uint64_t base_;
  Bytes image_;
};

}  // namespace movratest::formats

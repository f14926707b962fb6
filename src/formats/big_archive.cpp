/*
 * Finds the shader effect entries of an archive in two stages. The reader checks the fixed header
 * before it allocates anything, then loads the whole index into one buffer; the walk then steps
 * through that buffer without further reads. A refused header or short index yields an empty list
 * and one log line.
 */
#include "formats/big_archive.h"

#include <cstring>
#include <memory>

#include "common/log.h"

namespace quab2gpu {
namespace {

bool EndsWithFxo(const uint8_t* name, size_t length) {
  if (length < 4) return false;
  const uint8_t* tail = name + length - 4;
  auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
  return tail[0] == '.' && lower(tail[1]) == 'f' && lower(tail[2]) == 'x' && lower(tail[3]) == 'o';
}

}  // namespace

std::vector<FxoEntry> WalkBigIndex(const uint8_t* index, uint32_t indexBytes, uint32_t count,
                                   uint64_t archiveOffset, uint64_t archiveSize) {
  std::vector<FxoEntry> entries;
  // Records start after the header, which the buffer includes.
  size_t p = 16;
  for (uint32_t i = 0; i < count; ++i) {
    // Nine bytes are the two words plus at least a terminator; testing p first keeps the
    // subtraction from wrapping.
    if (p > indexBytes || indexBytes - p < 9) break;
    const uint8_t* name = index + p + 8;
    const void* end = std::memchr(name, 0, indexBytes - (p + 8));
    if (end == nullptr) break;  // the last name runs to the end of the index
    const size_t n = static_cast<const uint8_t*>(end) - name;
    const uint32_t dataOffset = LoadBig32(index + p);
    const uint32_t dataSize = LoadBig32(index + p + 4);
    // Summed in 64 bits, since two 32-bit values can exceed 32 bits.
    const uint64_t dataEnd = static_cast<uint64_t>(dataOffset) + dataSize;
    // The absolute offset must not wrap either: the archive's offset comes from a disc listing.
    if (dataSize >= 1 && dataSize <= kBigMaxEntryBytes && n >= 5 && dataEnd <= archiveSize &&
        dataOffset <= UINT64_MAX - archiveOffset && EndsWithFxo(name, n)) {
      entries.push_back(FxoEntry{archiveOffset + dataOffset, dataSize});
    }
    // Skips rejected entries too: "a.fxo" has n = 5, so a record at 16 is followed by one at 30.
    p += 8 + n + 1;
  }
  return entries;
}

std::vector<FxoEntry> ReadBigIndex(ByteSource& source, uint64_t archiveOffset,
                                   uint64_t archiveSize) {
  uint8_t header[16];
  const char* refused = nullptr;
  uint32_t count = 0, indexBytes = 0;
  // The bound also keeps archiveOffset + 16 below from wrapping.
  if (archiveOffset > UINT64_MAX - 16 || !source.ReadExact(archiveOffset, header, 16)) {
    refused = "short header";
  } else if (std::memcmp(header, "BIG4", 4) != 0) {
    refused = "not BIG4";
  } else {
    count = LoadBig32(header + 8);
    indexBytes = LoadBig32(header + 12);
    // Both limits hold before the allocation, and the minimum of 16 keeps indexBytes - 16 from
    // underflowing.
    if (count > kBigMaxEntries)
      refused = "too many entries";
    else if (indexBytes < 16 || indexBytes > kBigMaxIndexBytes)
      refused = "index size out of range";
  }
  std::unique_ptr<uint8_t[]> index;
  if (refused == nullptr) {
    index.reset(new uint8_t[indexBytes]);
    std::memcpy(index.get(), header, 16);
    if (!source.ReadExact(archiveOffset + 16, index.get() + 16, indexBytes - 16))
      refused = "short index";
  }
  if (refused != nullptr) {
    LogPrintf("harvest: archive at %llu refused (%s)",
              static_cast<unsigned long long>(archiveOffset), refused);
    return {};
  }
  return WalkBigIndex(index.get(), indexBytes, count, archiveOffset, archiveSize);
}

}  // namespace quab2gpu

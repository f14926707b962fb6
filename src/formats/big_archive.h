// The game's BIG4 archives: a 16-byte big-endian header {"BIG4", unread, entry count, index
// size}, then the index of {data offset, data size, zero-terminated name} records. Only the
// ".fxo" entries (shader effect files) are of interest. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/byte_source.h"

namespace quab2gpu {

inline constexpr uint32_t kBigMaxEntries = 0x100000;     // C: at most 1048576 entries
inline constexpr uint32_t kBigMaxIndexBytes = 0x1000000; // S: the index, header included
inline constexpr uint32_t kBigMaxEntryBytes = 0xFFFFFF;  // one entry: under 16 MiB

// One ".fxo" entry: where its bytes start in the file and how many there are.
struct FxoEntry {
  uint64_t offset;  // absolute: the archive's offset plus the entry's data offset
  uint32_t size;
};

// The harvest worker's thread. The ".fxo" entries of the archive at `archiveOffset` in
// `source`, `archiveSize` bytes long (all ones when the file's size is not known), in index
// order: one read of the header, one of the index. Empty when the header is refused or the index
// is short, with one line; entries that fail a bound are passed over silently.
std::vector<FxoEntry> ReadBigIndex(ByteSource& source, uint64_t archiveOffset,
                                   uint64_t archiveSize);

// The same walk over an index already in memory (`index` starts with the 16-byte header and
// holds S bytes); for the reader above and the tests.
std::vector<FxoEntry> WalkBigIndex(const uint8_t* index, uint32_t indexBytes, uint32_t count,
                                   uint64_t archiveOffset, uint64_t archiveSize);

}  // namespace quab2gpu

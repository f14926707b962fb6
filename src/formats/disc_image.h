// The Xbox disc image's file system (XDVDFS): at partition base P + 0x10000 the magic
// "MICROSOFT*XBOX*MEDIA" and the root directory's first sector and size (little-endian); each
// directory a block holding a tree of entries {left, right, sector, size, attributes, name}.
// Free of Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/byte_source.h"

namespace quab2gpu {

// One file of the image.
struct DiscEntry {
  std::string path;  // from the root, "/" between folders, lower-case (A to Z only)
  uint64_t offset;   // of the file's first byte in the image
  uint32_t size;
};

inline constexpr uint64_t kDiscPartitionBases[] = {0, 0x2080000, 0xFD90000, 0x18300000};
inline constexpr uint32_t kDiscSectorBytes = 2048;
inline constexpr uint32_t kDiscMaxDirectories = 4096;     // visited, the root included
inline constexpr uint32_t kDiscMaxDirectoryBytes = 0x1000000;
// The listing's own bounds: directories that share one block can append entries without end
// (4096 visits of 65536 entries each), so the work list, the entries listed, a path's length and
// the bytes of all paths stop there.
inline constexpr uint32_t kDiscMaxListed = 262144;
inline constexpr uint32_t kDiscMaxPathBytes = 1024;
inline constexpr uint64_t kDiscMaxListedPathBytes = 32u << 20;  // all paths listed together

// The caller's thread. Clears `entries`, then lists every file of the image in `source`
// breadth-first by folder; true when at least one file was listed. No magic at any partition
// base, or an unreadable root, gives false. A damaged directory is skipped or cut short; a walk
// that reaches a listing bound stops there with one line.
bool ListDiscImage(ByteSource& source, std::vector<DiscEntry>* entries);

}  // namespace quab2gpu

#include "formats/disc_image.h"

#include <bitset>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace quab2gpu {
namespace {

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";

struct Directory {
  std::string prefix;
  uint32_t sector;
  uint32_t size;
};

// Entry offsets are 16-bit links in 4-byte units, so no entry starts past this, and no byte of
// one lies past its name's end: a block is read no further.
constexpr uint32_t kReachableBytes = 0xFFFF * 4 + 14 + 255;

}  // namespace

bool ListDiscImage(ByteSource& source, std::vector<DiscEntry>* entries) {
  entries->clear();
  uint64_t base = 0;
  bool found = false;
  for (uint64_t candidate : kDiscPartitionBases) {
    char magic[20];
    if (ReadAt(source, candidate + 0x10000, magic, 20) && std::memcmp(magic, kMagic, 20) == 0) {
      base = candidate;
      found = true;
      break;
    }
  }
  if (!found) return false;
  uint8_t root[8];
  if (!ReadAt(source, base + 0x10014, root, 4) || !ReadAt(source, base + 0x10018, root + 4, 4))
    return false;

  std::vector<Directory> work;
  work.push_back(Directory{"", LoadLittle32(root), LoadLittle32(root + 4)});
  std::unique_ptr<uint8_t[]> block(new uint8_t[kReachableBytes]);
  std::bitset<0x10000> visited;  // entry offsets / 4 already walked in this directory
  std::vector<uint32_t> stack;
  const char* stopped = nullptr;
  bool droppedFolders = false, longPaths = false;
  uint64_t pathBytes = 0;
  for (size_t j = 0; j < work.size() && j < kDiscMaxDirectories && stopped == nullptr; ++j) {
    const uint32_t size = work[j].size;
    if (size < 1 || size > kDiscMaxDirectoryBytes) continue;
    const uint32_t readBytes = size < kReachableBytes ? size : kReachableBytes;
    const uint64_t at = base + static_cast<uint64_t>(work[j].sector) * kDiscSectorBytes;
    // A block must lie in the image whole, as if read whole: past its reachable part only its
    // last byte is read.
    uint8_t last;
    if (!ReadAt(source, at, block.get(), readBytes) ||
        (readBytes < size && !ReadAt(source, at + size - 1, &last, 1))) {
      continue;
    }
    const std::string prefix = work[j].prefix;  // `work` grows below
    visited.reset();
    stack.assign(1, 0);
    while (!stack.empty()) {
      const uint32_t o = stack.back();
      stack.pop_back();
      if (visited[o / 4]) continue;
      visited[o / 4] = true;
      // o + 14 + n never exceeds kReachableBytes, so the bounds by the block's size suffice.
      if (o + 14 > size) continue;
      const uint8_t* e = block.get() + o;
      const uint16_t left = LoadLittle16(e), right = LoadLittle16(e + 2);
      const uint32_t n = e[13];
      if (left == 0xFFFF || o + 14 + n > size) continue;
      if (left != 0) stack.push_back(left * 4u);
      if (right != 0) stack.push_back(right * 4u);
      if (prefix.size() + n + 1 > kDiscMaxPathBytes) {
        longPaths = true;
        continue;
      }
      std::string path(prefix.size() + n, '\0');
      std::memcpy(path.data(), prefix.data(), prefix.size());
      char* name = path.data() + prefix.size();
      for (uint32_t k = 0; k < n; ++k) {
        const uint8_t c = e[14 + k];
        name[k] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      const uint32_t sector = LoadLittle32(e + 4), bytes = LoadLittle32(e + 8);
      if ((e[12] & 0x10) != 0) {
        // Folders past the visit limit would never be read; the list stops growing there.
        if (work.size() < kDiscMaxDirectories)
          work.push_back(Directory{path + "/", sector, bytes});
        else
          droppedFolders = true;
      } else {
        pathBytes += path.size();
        entries->push_back(DiscEntry{std::move(path), base + uint64_t{sector} * kDiscSectorBytes,
                                     bytes});
        if (entries->size() >= kDiscMaxListed || pathBytes >= kDiscMaxListedPathBytes) {
          stopped = entries->size() >= kDiscMaxListed ? "files" : "MiB of paths";
          break;
        }
      }
    }
  }
  if (stopped != nullptr) {
    LogPrintf("disc: listing stopped at %llu %s",
              static_cast<unsigned long long>(*stopped == 'f' ? kDiscMaxListed
                                                              : kDiscMaxListedPathBytes >> 20),
              stopped);
  } else if (droppedFolders || longPaths) {
    LogPrintf("disc: listing cut short (%s%s%s)", droppedFolders ? "over 4096 folders" : "",
              droppedFolders && longPaths ? ", " : "",
              longPaths ? "paths over 1024 bytes" : "");
  }
  return !entries->empty();
}

}  // namespace quab2gpu

/*
 * Finds a path the opening movie can be played from and keeps it for the rest of the process. A
 * lookup tries the loose file in the game folder, then a copy extracted earlier, and only then
 * lists the disc image and copies the entry out. One lock guards the cached path, the time of the
 * last lookup and the lookup itself, so calls through the same locator never write the copy at the
 * same time. A failed lookup leaves the cached path empty, so a later call tries again.
 */
#include "game/boot_movie.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "formats/byte_source.h"
#include "formats/disc_image.h"
#include "game/game_location.h"
#include "platform/file.h"

namespace quab2gpu {
namespace {

constexpr char kImageEntry[] = "movies/tq001_002_003.wmv";
constexpr size_t kCopyChunk = size_t{4} << 20;
// Lookups that find nothing are repeated no sooner than this.
constexpr uint64_t kLookupPauseMs = 1999;

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);  // follows links
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The movie's entry in the disc image `image`: its offset and size, or false when the image holds
// no such file or lists it with a size of 0.
bool FindImageMovie(const std::filesystem::path& image, uint64_t* offset, uint64_t* size) {
  std::FILE* file = OpenStdioFile(image, "rb");
  if (file == nullptr) return false;
  FileSource source(file);
  std::vector<DiscEntry> entries;
  ListDiscImage(source, &entries);
  std::fclose(file);
  for (const DiscEntry& entry : entries) {
    if (entry.path == kImageEntry && entry.size != 0) {
      *offset = entry.offset;
      *size = entry.size;
      return true;
    }
  }
  return false;
}

std::filesystem::path LookUp(const BootMovieSources& sources) {
  if (!sources.gameFolder.empty()) {
    std::filesystem::path movie = sources.gameFolder / L"Movies" / L"tq001_002_003.wmv";
    if (IsRegularFile(movie)) return movie;
  }
  if (sources.discImage.empty()) return {};
  if (sources.executableFolder.empty()) return {};
  const std::filesystem::path target =
      sources.executableFolder / L"userdata" / L"cache" / L"boot_opening.wmv";
  // A copy gets this name only after it is complete, so finding the file is enough to skip the
  // extraction.
  if (IsRegularFile(target)) return target;
  uint64_t offset = 0, size = 0;
  if (!FindImageMovie(sources.discImage, &offset, &size)) return {};
  if (!ExtractImageFile(sources.discImage, offset, size, target)) return {};
  return target;
}

}  // namespace

bool ExtractImageFile(const std::filesystem::path& image, uint64_t offset, uint64_t size,
                      const std::filesystem::path& target) {
  std::FILE* in = OpenStdioFile(image, "rb");
  if (in == nullptr) return false;
  std::error_code ignored;
  std::filesystem::create_directories(target.parent_path(), ignored);
  std::filesystem::path part = target;
  part += L".part";
  std::FILE* out = OpenStdioFile(part, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  FileSource source(in);
  // Never larger than the file itself: 10 MiB goes through a 4 MiB buffer as chunks of 4, 4 and 2
  // MiB.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kCopyChunk)));
  bool copied = true;
  for (uint64_t at = 0; at < size && copied;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - at, kCopyChunk));
    copied = ReadAt(source, offset + at, buffer.data(), chunk) &&
             std::fwrite(buffer.data(), 1, chunk, out) == chunk;
    at += chunk;
  }
  std::fclose(in);
  // A close that fails may have lost buffered bytes: the copy is not complete.
  copied = std::fclose(out) == 0 && copied;
  // Both handles are closed by now, so the rename does not meet a file this function still holds
  // open.
  if (copied) copied = ReplaceFileWith(part, target);
  if (!copied) RemoveQuietly(part);
  return copied;
}

std::filesystem::path BootMovieLocator::Locate(
    uint64_t nowMs, const std::function<BootMovieSources()>& sources) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!path_.empty()) return path_;
  // `looked_` lets the very first call through whatever the tick count is. After a failed lookup
  // at 5000, a call at 6999 returns empty and one at 7000 looks again.
  if (looked_ && nowMs - lastLookup_ <= kLookupPauseMs) return {};
  looked_ = true;
  lastLookup_ = nowMs;
  path_ = LookUp(sources());
  return path_;
}

std::filesystem::path LocateBootMovie() {
  static BootMovieLocator locator;
  return locator.Locate(GetTickCount64(), [] {
    return BootMovieSources{GameDirectory(), GameImagePath(), ExecutableFolder()};
  });
}

}  // namespace quab2gpu

// The game's opening movie, "tq001_002_003.wmv": in the game folder's "Movies", else copied once
// out of the Xbox disc image to "userdata\cache\boot_opening.wmv" beside the executable (written
// through a ".part" file and renamed when complete). The boot picture and the boot music both
// play from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

namespace quab2gpu {

// Where a lookup looks; gathered only when a lookup is made.
struct BootMovieSources {
  std::filesystem::path gameFolder;        // empty: none
  std::filesystem::path discImage;         // empty: none
  std::filesystem::path executableFolder;  // the extracted copy lives below it
};

// The movie-path cache: the path once found, and the time of the last lookup, which throttles
// lookups that find nothing to one per 2 seconds.
class BootMovieLocator {
 public:
  // Any thread; serialised by the locator's lock (the movie-path lock), so a caller that comes
  // during an extraction waits for it. `nowMs` is a millisecond tick count; `sources` is called
  // only when a lookup is made.
  std::filesystem::path Locate(uint64_t nowMs, const std::function<BootMovieSources()>& sources);

 private:
  std::mutex lock_;
  std::filesystem::path path_;
  uint64_t lastLookup_ = 0;
  bool looked_ = false;
};

// Any thread. The process's locator over the game folder, the disc image and GetTickCount64.
std::filesystem::path LocateBootMovie();

// The caller's thread. Copies `size` bytes at `offset` of the file `image` to `target` through
// `target` + ".part" in chunks of 4 MiB (each read with up to three attempts); true once the copy
// is renamed to `target`. On failure neither the ".part" file nor `target` is left.
bool ExtractImageFile(const std::filesystem::path& image, uint64_t offset, uint64_t size,
                      const std::filesystem::path& target);

}  // namespace quab2gpu

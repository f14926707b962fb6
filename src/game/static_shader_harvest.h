// The harvest of the game's static shaders: its BIG4 archives found in the game folder (or in an
// Xbox disc image), read by a few worker threads whose shader containers fill one HarvestState,
// and the list kept in "vendra_static_shaders.bin" for later starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/disc_image.h"
#include "formats/fxo_shaders.h"
#include "formats/static_shader.h"

namespace quab2gpu {

// One archive to read: a ".big" file of its own (offset 0) or a file inside a disc image.
struct ArchiveRef {
  std::filesystem::path path;
  uint64_t offset;
  uint64_t size;  // all ones when the file's size could not be read
};

// Where LoadStaticShaders looks; the tests give their own.
struct HarvestSources {
  std::filesystem::path cacheFile;  // "vendra_static_shaders.bin"
  std::filesystem::path gameFolder; // VENDRA_GAME_DIR's text (empty when unset or too long)
  std::filesystem::path discImage;  // GameImagePath (empty: none)
  unsigned hardwareThreads;
};

// Any thread. Workers for H hardware threads: 4 above 9, 2 below 5, else H / 2.
unsigned HarvestWorkerCount(unsigned hardwareThreads);

// Any thread. The ".big" files (any letter case) of `folder` and of its "data" subfolder, not
// descending further, in listing order; none when `folder` holds no regular "default.xex".
bool GameFolderAccepted(const std::filesystem::path& folder);
std::vector<ArchiveRef> GameFolderArchives(const std::filesystem::path& folder);

// Any thread. The archives of a disc listing: files ending in ".big" at the root or directly in
// "data/".
std::vector<ArchiveRef> DiscImageArchives(const std::filesystem::path& image,
                                          const std::vector<DiscEntry>& entries);

// Any thread. The archives the sources name: the game folder when accepted (even with none in
// it), else the disc image's, else none.
std::vector<ArchiveRef> FindArchives(const HarvestSources& sources);

// A harvest worker (below-normal priority). Claims archives by `next` until none is left and
// scans each one's ".fxo" entries into `state`.
void HarvestArchives(std::atomic<uint64_t>& next, const std::vector<ArchiveRef>& archives,
                     HarvestState& state);

// The caller's thread, blocked until every worker has been joined. The new programs of all
// `archives`, each once, read by `workers` threads.
std::vector<StaticShader> HarvestStaticShaders(const std::vector<ArchiveRef>& archives,
                                               unsigned workers);

// The caller's thread. The cache file's list when it reads cleanly; else a harvest of the
// sources' archives, written to the cache file when it found a program. Empty when neither
// yields anything.
std::vector<StaticShader> LoadStaticShadersFrom(const HarvestSources& sources);

// Any thread. True when the cache file exists and reads cleanly: a rejected file counts as
// missing, so the caller shows its "PREPARING SHADERS" screen while it is harvested again.
bool StaticShaderFileUsable(const std::filesystem::path& cacheFile);

}  // namespace quab2gpu

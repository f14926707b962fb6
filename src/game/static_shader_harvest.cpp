/*
 * Collects static shaders from a cache file or, failing that, from the game's archives.
 * LoadStaticShadersFrom drives it: FindArchives turns a game folder or disc image into a list of
 * path, offset and size, and HarvestStaticShaders starts threads that claim list positions from
 * one atomic counter. Each worker opens its archive itself and feeds the decoded entries into the
 * one HarvestState they share. The list must stay unchanged until the workers are joined; only
 * then is the result moved out and written to the cache.
 */
#include "game/static_shader_harvest.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "formats/big_archive.h"
#include "formats/byte_source.h"
#include "formats/refpack.h"
#include "formats/static_shader_file.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace quab2gpu {
namespace {

bool IsRegularFile(const std::filesystem::path& path) {
  // The error_code overload reports failure as false instead of throwing, so an unreadable path
  // counts as no file.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);  // follows links
}

bool HasBigExtension(const std::filesystem::path& path) {
  const std::wstring extension = path.extension().wstring();
  if (extension.size() != 4 || extension[0] != L'.') return false;
  const wchar_t expected[] = L"big";
  for (size_t k = 0; k < 3; ++k) {
    wchar_t c = extension[k + 1];
    // Folds ASCII capitals only: 'B' is 66 and becomes 98, 'b'.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    if (c != expected[k]) return false;
  }
  return true;
}

// The ".big" regular files directly in `folder`; none when it cannot be listed.
void ListFolderArchives(const std::filesystem::path& folder, std::vector<ArchiveRef>* out) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return;
  // A failed increment ends the walk, but the archives found up to then stay in the list.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::filesystem::path& path = it->path();
    if (!HasBigExtension(path) || !IsRegularFile(path)) continue;
    std::error_code sizeError;
    const uintmax_t size = std::filesystem::file_size(path, sizeError);
    out->push_back(ArchiveRef{path, 0, sizeError ? UINT64_MAX : static_cast<uint64_t>(size)});
  }
}

// The programs of one archive's ".fxo" entries, in index order, into `state`.
void HarvestArchive(const ArchiveRef& archive, HarvestState& state) {
  std::FILE* file = OpenStdioFile(archive.path, "rb");
  if (file == nullptr) return;
  FileSource source(file);
  const std::vector<FxoEntry> entries = ReadBigIndex(source, archive.offset, archive.size);
  // A fresh budget for each archive: one that stops the scan here does not cut the next archive
  // short.
  FxoScanBudget budget;
  std::vector<uint8_t> bytes;
  for (const FxoEntry& entry : entries) {
    if (budget.stopped) break;
    bytes.assign(entry.size, 0);
    // An entry that cannot be read is skipped; the rest of the archive is still scanned.
    if (!ReadAt(source, entry.offset, bytes.data(), bytes.size())) continue;
    const std::vector<uint8_t> expanded = DecodeRefPack(bytes);
    ExtractFxoShaders(expanded, state, budget);
  }
  std::fclose(file);
}

}  // namespace

unsigned HarvestWorkerCount(unsigned hardwareThreads) {
  if (hardwareThreads > 9) return 4;
  if (hardwareThreads < 5) return 2;
  // Only 5 to 9 get here, giving 2 to 4 workers, so the count never falls as threads rise. A count
  // of 0 has already returned 2.
  return hardwareThreads / 2;
}

bool GameFolderAccepted(const std::filesystem::path& folder) {
  // An empty folder is refused first, as the joined path would otherwise be looked up in the
  // current directory.
  return !folder.empty() && IsRegularFile(folder / L"default.xex");
}

std::vector<ArchiveRef> GameFolderArchives(const std::filesystem::path& folder) {
  std::vector<ArchiveRef> archives;
  if (!GameFolderAccepted(folder)) return archives;
  ListFolderArchives(folder, &archives);
  ListFolderArchives(folder / L"data", &archives);
  return archives;
}

std::vector<ArchiveRef> DiscImageArchives(const std::filesystem::path& image,
                                          const std::vector<DiscEntry>& entries) {
  std::vector<ArchiveRef> archives;
  for (const DiscEntry& entry : entries) {
    const std::string& path = entry.path;
    // The length test rules out a bare ".big", and the suffix must match in lower case.
    if (path.size() <= 4 || path.compare(path.size() - 4, 4, ".big") != 0) continue;
    const size_t folder = path.rfind('/');
    const bool inRoot = folder == std::string::npos;
    // The last slash must be the one right after "data": "data/a.big" passes, while "data/x/a.big"
    // has its last slash at 6 and is left out.
    const bool inData = folder == 4 && path.compare(0, 5, "data/") == 0;
    if (!inRoot && !inData) continue;
    archives.push_back(ArchiveRef{image, entry.offset, entry.size});
  }
  return archives;
}

std::vector<ArchiveRef> FindArchives(const HarvestSources& sources) {
  if (GameFolderAccepted(sources.gameFolder)) return GameFolderArchives(sources.gameFolder);
  if (sources.discImage.empty()) return {};
  std::FILE* file = OpenStdioFile(sources.discImage, "rb");
  if (file == nullptr) return {};
  FileSource source(file);
  std::vector<DiscEntry> entries;
  ListDiscImage(source, &entries);
  std::fclose(file);
  return DiscImageArchives(sources.discImage, entries);
}

void HarvestArchives(std::atomic<uint64_t>& next, const std::vector<ArchiveRef>& archives,
                     HarvestState& state) {
  // The priority is not restored, so this belongs on a thread made for the harvest.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  for (;;) {
    // Each fetch_add yields a different position. With 3 archives and 2 workers, 0, 1 and 2 are
    // read, and the claims of 3 and 4 end the workers.
    const uint64_t claimed = next.fetch_add(1);
    if (claimed >= archives.size()) return;
    HarvestArchive(archives[claimed], state);
  }
}

std::vector<StaticShader> HarvestStaticShaders(const std::vector<ArchiveRef>& archives,
                                               unsigned workers) {
  HarvestState state;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned k = 0; k < workers; ++k)
    threads.emplace_back([&] { HarvestArchives(next, archives, state); });
  // The lambdas hold references to the locals above, so every thread must end before the shaders
  // are moved out and the function returns.
  for (std::thread& thread : threads) thread.join();
  return std::move(state.shaders);
}

bool StaticShaderFileUsable(const std::filesystem::path& cacheFile) {
  std::vector<StaticShader> shaders;
  return LoadStaticShaderFile(cacheFile, &shaders);
}

std::vector<StaticShader> LoadStaticShadersFrom(const HarvestSources& sources) {
  std::vector<StaticShader> shaders;
  if (LoadStaticShaderFile(sources.cacheFile, &shaders)) {
    LogPrintf("harvest: %zu static shaders from the cache file", shaders.size());
    return shaders;
  }
  std::error_code error;
  // Affects only the log: it tells a rejected cache file from a missing one, and both lead to a
  // harvest.
  if (std::filesystem::exists(sources.cacheFile, error))
    LogPrintf("harvest: the cache file does not read cleanly; harvesting again");

  const int64_t start = NowNs();
  const std::vector<ArchiveRef> archives = FindArchives(sources);
  if (archives.empty()) {
    LogPrintf("harvest: no game archives found");
    return {};
  }
  const unsigned workers = HarvestWorkerCount(sources.hardwareThreads);
  shaders = HarvestStaticShaders(archives, workers);
  LogPrintf("harvest: %zu static shaders from %zu archives in %.1f s (%u workers)",
            shaders.size(), archives.size(), static_cast<double>(NowNs() - start) / 1e9,
            workers);
  // An empty result is not stored, so the next start harvests again. A failed write costs only the
  // cache, as the shaders are still returned.
  if (!shaders.empty() && !WriteStaticShaderFile(sources.cacheFile, shaders))
    LogPrintf("harvest: the cache file could not be written");
  return shaders;
}

}  // namespace quab2gpu

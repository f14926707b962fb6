// A folder that takes no new file while the object lives, for root too, as a cache folder on a
// read-only share or disc does: its write bits are cleared (which stops anyone but root) and it
// is marked immutable (the Linux attribute, which stops root as well). Files already in it can
// be read. Measured under Wine: it honours both, while it ignores the read-only attribute of a
// folder, and a root process passes the write bits alone. Only the folder itself is locked:
// entries can be neither added to it nor removed, but its files and subfolders stay writable,
// so a writer that should have left it alone still leaves a trace a test can see.
//
// An immutable folder left behind would stop the removal of the tree it is in, so a watchdog
// shell started with the lock makes the folder writable again by itself once the object has
// not released it within kReadOnlyFolderMostSeconds (a test killed at its time limit).
#pragma once

#include <filesystem>
#include <string>

namespace movratest {

// Longer than any test's time limit.
constexpr int kReadOnlyFolderMostSeconds = 150;

class ReadOnlyFolder {
 public:
  // The folder must exist, in a folder that takes files (the lock's scripts lie beside it).
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();  // writable again
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False when this machine could not lock the folder (no right to mark files immutable, or a
  // file system without the attribute); why() then says what failed.
  bool made() const { return made_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
  std::string why_;
};

// True when a new file can be made in `folder` (made and removed again at once).
bool TakesNewFile(const std::filesystem::path& folder);

// Per platform: the folder's path as /bin/sh names it (empty when there is none), and a run of
// the script file `script` by /bin/sh to its end; false when it could not be run.
std::string ShellPath(const std::filesystem::path& path);
bool RunShellScript(const std::filesystem::path& script);

}  // namespace movratest

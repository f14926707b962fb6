// A folder that takes no new file while the object lives, for root too, as a cache folder on a
// read-only share or disc does: its write bits are cleared (which stops anyone but root) and it
// is marked immutable (the Linux attribute, which stops root as well). Files already in it can
// be read. Measured under Wine: it honours both, while it ignores the read-only attribute of a
// folder, and a root process passes the write bits alone. Only the folder itself is locked:
// entries can be neither added to it nor removed, but its files and subfolders stay writable,
// so a writer that should have left it alone still leaves a trace a test can see.
#pragma once

#include <filesystem>
#include <string>

namespace movratest {

class ReadOnlyFolder {
 public:
  // The folder must exist. made() tells whether it is now read-only.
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

}  // namespace movratest

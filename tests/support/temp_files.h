// Files of the tests: a fresh folder of the process's own under the system's temporary folder
// (also as the working folder of a scope), and a file's whole contents.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "support/child_process.h"

namespace movratest {

// "movra_<name>_<process id>" under the temporary folder, emptied and made again.
inline std::filesystem::path TempFolder(const char* name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (std::string("movra_") + name + "_" + std::to_string(CurrentProcessId()));
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  return folder;
}

// TempFolder(name) as the working folder while this lives; then the working folder is again the
// one before, and the folder is removed.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const char* name)
      : folder_(TempFolder(name)), before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_);
  }
  ~ScopedWorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(before_, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path before_;
};

// The file's bytes; empty when it cannot be opened.
inline std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace movratest

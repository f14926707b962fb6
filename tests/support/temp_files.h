// Files of the tests: a fresh folder of the process's own under the system's temporary folder,
// and a file's whole contents.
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

// The file's bytes; empty when it cannot be opened.
inline std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace movratest

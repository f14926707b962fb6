// The inputs kept in tests/fuzz_regressions/<target>/, in their fuzzer's input form: every file
// there but the folder's README, for the tests that replay them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace movratest {

// Inputs by file name; `error` says why the folder could not be read.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> FuzzRegressions(
    const char* target, std::string& error) {
  std::string file = __FILE__;
  std::string folder =
      file.substr(0, file.find_last_of("/\\") + 1) + "../fuzz_regressions/" + target;
#ifdef _WIN32
  if (!folder.empty() && folder[0] == '/') folder = "Z:" + folder;
#endif
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  std::error_code code;
  std::filesystem::directory_iterator it(folder, code);
  if (code) {
    error = folder + ": " + code.message();
    return inputs;
  }
  for (const std::filesystem::directory_entry& entry : it) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::vector<uint8_t> bytes;
    if (std::FILE* in = std::fopen(entry.path().string().c_str(), "rb")) {
      uint8_t buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
      std::fclose(in);
    }
    inputs.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  return inputs;
}

}  // namespace movratest

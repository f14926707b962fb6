// Files of the tests that run a case in a folder of its own: this test program's path, files
// placed beside it, and the lines a case's child printed or logged.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace movratest {

inline std::filesystem::path TestProgram() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A link of `from` at `to` (a copy where links are refused); the test fails when neither works.
inline void PlaceFileAt(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_hard_link(from, to, error);
  if (error) std::filesystem::copy_file(from, to, error);
  ASSERT_TRUE(std::filesystem::exists(to)) << from << ": " << error.message();
}

// A file that is no program, as a broken download leaves one.
inline void WriteNoProgram(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "no program", 10, &written, nullptr);
  CloseHandle(file);
}

// "<root>/<name>-<process id>", emptied and made again, with a link of this test program and of
// the stand-in jovruntime.dll it imports. Wine will not delete a link of a running program, so
// such folders are emptied natively around the tests.
inline std::filesystem::path ProgramCase(const std::filesystem::path& root,
                                         const std::string& name) {
  const std::filesystem::path folder = root / (name + "-" + std::to_string(GetCurrentProcessId()));
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  PlaceFileAt(TestProgram(), folder / TestProgram().filename());
  PlaceFileAt(TestProgram().parent_path() / "jovruntime.dll", folder / "jovruntime.dll");
  return folder;
}

// The lines of `text` that start with `prefix`; with `stamped`, only the log's lines, taken
// after their "[stamp] ".
inline std::vector<std::string> LinesOf(const std::string& text, const char* prefix,
                                        bool stamped) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (stamped) {
      const size_t stamp = line.find("] ");
      if (line.rfind("[", 0) != 0 || stamp == std::string::npos) continue;
      line = line.substr(stamp + 2);
    }
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace movratest

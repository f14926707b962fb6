// Folders for the compiler tests: a link of the test program (the host) and whichever of
// movra-dxc.exe and the compiler stand-ins a case puts beside it, so that the product finds
// exactly those beside "its executable". Paths come from the build (MOVRA_TEST_*).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/case_files.h"

namespace movratest {

enum CasePiece : unsigned {
  kWorkerProgram = 1,  // movra-dxc.exe of the build
  kDxcExe = 2,         // the dxc.exe stand-in
  kDxcompiler = 4,     // the dxcompiler.dll and dxil.dll stand-ins
  kHost = 8,           // a link of this test program
  kBrokenWorker = 16,  // a movra-dxc.exe that is no program
  kBrokenDxcExe = 32,  // a dxc.exe that is no program
  kFakeWorker = 64,    // as movra-dxc.exe, a worker that breaks its replies
};

// A link of `from` in `folder` (a copy where links are refused).
inline void PlaceFile(const std::filesystem::path& from, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path to = folder / from.filename();
  std::filesystem::create_hard_link(from, to, error);
  if (error) std::filesystem::copy_file(from, to, error);
}

// A new, empty folder for the case, named for it and for this process. Wine refuses to delete
// a link of a program that runs (this test program's, above all), so what the cases leave is
// removed natively around the tests (the CompilerCases fixture).
inline std::filesystem::path CaseFolder(const std::string& name) {
  const std::filesystem::path root = MOVRA_TEST_CASES_DIR;
  std::error_code error;
  const std::filesystem::path folder = root / (name + "-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  return folder;
}

inline std::filesystem::path MakeCase(const std::string& name, unsigned pieces) {
  const std::filesystem::path folder = CaseFolder(name);
  const std::filesystem::path standins = MOVRA_TEST_STANDIN_DIR;
  if (pieces & kHost) {
    // The test program and the stand-in runtime it imports.
    PlaceFile(TestProgram(), folder);
    PlaceFile(TestProgram().parent_path() / "jovruntime.dll", folder);
  }
  if (pieces & kWorkerProgram)
    PlaceFile(std::filesystem::path(MOVRA_TEST_BIN_DIR) / "movra-dxc.exe", folder);
  if (pieces & kDxcExe) PlaceFile(standins / "dxc.exe", folder);
  if (pieces & kBrokenWorker) WriteNoProgram(folder / "movra-dxc.exe");
  if (pieces & kFakeWorker) {
    std::error_code error;
    std::filesystem::create_hard_link(standins / "fake-movra-dxc.exe", folder / "movra-dxc.exe",
                                      error);
  }
  if (pieces & kBrokenDxcExe) WriteNoProgram(folder / "dxc.exe");
  if (pieces & kDxcompiler) {
    PlaceFile(standins / "dxcompiler.dll", folder);
    PlaceFile(standins / "dxil.dll", folder);
  }
  return folder;
}

inline std::wstring HostIn(const std::filesystem::path& folder) {
  return (folder / TestProgram().filename()).wstring();
}

// As far as Wine lets it.
inline void RemoveCase(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

// The compiler lines of a child's log ("dxc: ..." and "d3dcompiler: ..."), without their
// time stamps.
inline std::vector<std::string> CompilerLogLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    for (const char* prefix : {"] dxc: ", "] d3dcompiler: "}) {
      const size_t found = line.find(prefix);
      if (line.rfind("[", 0) == 0 && found != std::string::npos) {
        lines.push_back(line.substr(found + 2));
        break;
      }
    }
    at = end + 1;
  }
  return lines;
}

// A shader text the stand-in compilers answer by its marker.
inline std::string MarkedSource(const std::string& marker) {
  return "// standin:" + marker + "\nfloat4 main() : SV_Target { return 1; }\n";
}

}  // namespace movratest

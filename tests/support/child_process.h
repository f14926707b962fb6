// Child processes for tests of process-wide behaviour (environment, one-time settings, exits):
// the test executable runs itself again with --child=NAME, and the child's main is the
// function registered under that name.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/text_lines.h"

namespace movratest {

struct ChildResult {
  int exitCode = -1;
  std::string out;  // standard output, CR LF turned into LF
  std::string err;  // standard error, likewise
};

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs this executable as the child NAME with extra arguments; waits at most 60 s.
ChildResult RunChild(const std::string& name, const std::vector<std::string>& args = {},
                     const EnvChanges& env = {});

// Win32 only. RunChild through another path to this executable (a link of it in a folder of
// the test's own making): the child sees that path as its own.
ChildResult RunChildFrom(const std::wstring& exe, const std::string& name,
                         const std::vector<std::string>& args = {}, const EnvChanges& env = {});

using ChildMain = int (*)(int argc, char** argv);
bool RegisterChild(const char* name, ChildMain main);

// The calling process's id, for names of files a child and its parent share.
int CurrentProcessId();

}  // namespace movratest

// Defines the body of a child process: int main-like, with the child's extra arguments.
#define MOVRA_CHILD(name)                                                            \
  static int ChildMain_##name(int argc, char** argv);                                \
  static const bool kChildRegistered_##name =                                        \
      ::movratest::RegisterChild(#name, &ChildMain_##name);                          \
  static int ChildMain_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

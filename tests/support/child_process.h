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

// Win32 only. A child started from `exe` as RunChildFrom does, that runs while the test reads
// its standard output line by line and ends it when it likes. Unlike RunChild's children it is
// in no job of the runner's, so whatever it leaves behind when it ends stays there for the test
// to find. Its standard error goes to the file `errorPath`; standard input is NUL.
class StartedChild {
 public:
  StartedChild(const std::wstring& exe, const std::string& name,
               const std::vector<std::string>& args, const EnvChanges& env,
               const std::wstring& errorPath);
  ~StartedChild();  // ends the child (exit code 99) when it still runs
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  bool Started() const { return process_ != nullptr; }
  // The next line of standard output without its line end; false once the output has ended, or
  // after 60 s without a whole line.
  bool ReadLine(std::string& line);
  // Ends the child with `exitCode` and waits until it has ended.
  void Terminate(unsigned exitCode);
  // Waits up to 60 s for the child to end; its exit code, -1 when it still runs.
  int Wait();

 private:
  void* process_ = nullptr;  // HANDLE
  void* output_ = nullptr;   // read end of its standard output
  std::string pending_;
};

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

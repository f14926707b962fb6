// The POSIX form of the child runner: posix_spawn of /proc/self/exe with pipes, polled until
// the child ends.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <string>

extern char** environ;

namespace movratest {
namespace {

std::vector<std::string> EnvironmentWith(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p; ++p) {
    const std::string entry = *p;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Moves what is waiting in the pipe into `text`; false once the pipe is closed and empty.
bool ReadAvailable(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
      continue;
    }
    return got < 0 && errno == EAGAIN;
  }
}

}  // namespace

int CurrentProcessId() { return static_cast<int>(getpid()); }

ChildResult RunChild(const std::string& name, const std::vector<std::string>& args,
                     const EnvChanges& env) {
  ChildResult result;
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) {
    result.err = "no path of the test executable\n";
    return result;
  }
  exe[length] = '\0';

  std::vector<std::string> argStrings = {exe, "--child=" + name};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed\n";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    result.err = "posix_spawn failed (" + std::to_string(spawned) + ")\n";
    close(out[0]);
    close(err[0]);
    return result;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);

  // Poll instead of reading to the end: a process the child starts may inherit the pipes and
  // keep them open long after the child has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool outOpen = true, errOpen = true;
  for (;;) {
    const bool exited = waitpid(pid, &status, WNOHANG) == pid;
    if (outOpen) outOpen = ReadAvailable(out[0], result.out);
    if (errOpen) errOpen = ReadAvailable(err[0], result.err);
    if (exited) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = 99 << 8;  // as the Win32 form's TerminateProcess(99)
      break;
    }
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    poll(fds, 2, 1);
  }
  close(out[0]);
  close(err[0]);
  // A child ended by a signal reports 128 + its number, as shells do.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : -1;
  return result;
}

}  // namespace movratest

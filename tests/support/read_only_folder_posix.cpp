// The POSIX form of the read-only folder's shell: the paths as they are, /bin/sh through
// system().
#include "support/read_only_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace movratest {

std::string ShellPath(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).string();
}

bool RunShellScript(const std::filesystem::path& script) {
  const std::string command = "/bin/sh '" + ShellPath(script) + "'";
  // Zero needs the script's last command to succeed; the lock's script ends by starting a
  // background job, so a failed chattr does not show here.
  return std::system(command.c_str()) == 0;
}

bool TakesNewFile(const std::filesystem::path& folder) {
  for (int n = 0;; ++n) {
    const std::string probe =
        (folder / ("movra-test-probe-" + std::to_string(getpid()) + "-" + std::to_string(n) +
                   ".tmp"))
            .string();
    // O_EXCL refuses an existing name, so a leftover probe cannot pass for a new file.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return true;
    }
    // Only a taken name moves on to the next n; another error, such as EACCES, answers false.
    if (errno != EEXIST) return false;
  }
}

}  // namespace movratest

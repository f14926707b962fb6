// The POSIX form of the read-only folder: chmod, and the immutable flag through the ioctl that
// chattr uses.
#include "support/read_only_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace movratest {
namespace {

// Sets or clears the immutable flag; false with errno when the file system or the caller's
// rights do not allow it.
bool SetImmutable(const std::filesystem::path& folder, bool on) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int error = errno;
  close(fd);
  errno = error;
  return done;
}

}  // namespace

bool TakesNewFile(const std::filesystem::path& folder) {
  const std::string probe = (folder / "movra-test-probe.tmp").string();
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  // The chmod alone stops a user; the immutable flag needs root and a file system with it.
  chmod(folder_.c_str(), 0555);
  const bool immutable = SetImmutable(folder_, true);
  const int error = errno;
  made_ = !TakesNewFile(folder_);
  if (!made_)
    why_ = std::string("the folder still takes a new file after chmod 555") +
           (immutable ? "" : std::string(" (immutable flag: ") + std::strerror(error) + ")");
}

ReadOnlyFolder::~ReadOnlyFolder() {
  SetImmutable(folder_, false);
  chmod(folder_.c_str(), 0755);
}

}  // namespace movratest

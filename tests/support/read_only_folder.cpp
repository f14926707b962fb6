#include "support/read_only_folder.h"

#include <fstream>
#include <system_error>

namespace movratest {
namespace {

// `text` as one word of /bin/sh.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool RunScript(const std::filesystem::path& folder, const std::string& lines) {
  std::filesystem::path script = folder;
  script += ".sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << lines;
    if (!out.flush()) return false;
  }
  const bool ran = RunShellScript(script);
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  return ran;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  const std::string path = ShellPath(folder_);
  if (path.empty()) {
    why_ = "no /bin/sh path for the folder";
    return;
  }
  const std::string q = Quoted(path);
  const std::string held = Quoted(path + ".held");
  // The chmod alone stops a user; chattr needs root and a file system with the attribute. The
  // watchdog ends once the marker is gone, or unlocks the folder itself in the end.
  const std::string lines =
      "chmod a-w " + q + "\n"
      "chattr +i " + q + " 2>/dev/null\n"
      ": > " + held + "\n"
      "setsid /bin/sh -c 'n=0; while [ -e \"$1.held\" ] && [ $n -lt " +
      std::to_string(kReadOnlyFolderMostSeconds) +
      " ]; do sleep 1; n=$((n+1)); done; rm -f \"$1.held\"; chattr -i \"$1\" 2>/dev/null; "
      "chmod u+w \"$1\"' watchdog " + q + " </dev/null >/dev/null 2>&1 &\n";
  if (!RunScript(folder_, lines)) {
    why_ = "/bin/sh did not run the lock's script";
    return;
  }
  made_ = !TakesNewFile(folder_);
  if (!made_) why_ = "the folder still takes a new file after chmod a-w and chattr +i";
}

ReadOnlyFolder::~ReadOnlyFolder() {
  const std::string path = ShellPath(folder_);
  if (path.empty()) return;
  const std::string q = Quoted(path);
  // The immutable flag goes first: it refuses a chmod too.
  RunScript(folder_, "rm -f " + Quoted(path + ".held") + "\nchattr -i " + q +
                         " 2>/dev/null\nchmod u+w " + q + "\n");
}

}  // namespace movratest

// The children's registry and the entry the test main calls for --child=NAME.
#include "support/child_process.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace movratest {
namespace {

std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

}  // namespace

bool RegisterChild(const char* name, ChildMain main) {
  Children()[name] = main;
  return true;
}

int RunRegisteredChild(const std::string& name, int argc, char** argv) {
  auto it = Children().find(name);
  if (it == Children().end()) {
    fprintf(stderr, "no child named %s\n", name.c_str());
    return 98;
  }
  int code = it->second(argc, argv);
  fflush(stdout);
  fflush(stderr);
  return code;
}

}  // namespace movratest

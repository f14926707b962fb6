// Test main: runs the GoogleTest cases, or, with --child=NAME as first argument, the child
// process NAME (see child_process.h) with the remaining arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace movratest {
int RunRegisteredChild(const std::string& name, int argc, char** argv);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0)
    return movratest::RunRegisteredChild(argv[1] + 8, argc - 2, argv + 2);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

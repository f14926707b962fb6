// Test main: runs the GoogleTest cases, or, with --child=NAME as first argument, the child
// process NAME (see child_process.h) with the remaining arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif
#include <string>

namespace movratest {
int RunRegisteredChild(const std::string& name, int argc, char** argv);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0)
    return movratest::RunRegisteredChild(argv[1] + 8, argc - 2, argv + 2);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef _WIN32
  // Under Wine the server kills a process one second after its last thread has ended; what runs
  // after that point (the exit handlers and destructors of the Vulkan driver's libraries, which
  // join the driver's threads) can take longer on a loaded machine, and the test then ends by
  // SIGKILL after it passed. Ending here skips that teardown; the results are written already.
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
#endif
  return result;
}

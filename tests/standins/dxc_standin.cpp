// Test fixture, never shipped: a dxc.exe of our own. STANDIN_DXC_MODE chooses what it does:
//   ok (or unset)  writes a shader container (support/shader_container_bytes.h) around
//                  "STANDIN-DXC|<arguments between -nologo and -Fo>|<source bytes>" to the -Fo
//                  file and exits 0
//   garbage        writes that text without the container and exits 0
//   error          writes an error text to the -Fe file and exits 1
//   crash          writes to address 0
//   crash-first    crashes when the file STANDIN_DXC_STATE does not exist yet (and makes it),
//                  else as ok
//   hang           never ends
// With STANDIN_DXC_LOG set it first appends its whole command line to that file, one line a run.
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/shader_container_bytes.h"

namespace {

int* volatile g_nowhere = nullptr;

std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text; ++text) narrow += static_cast<char>(*text < 128 ? *text : '?');
  return narrow;
}

bool WriteText(const wchar_t* path, const std::string& text) {
  FILE* file = _wfopen(path, L"wb");
  if (!file) return false;
  std::fwrite(text.data(), 1, text.size(), file);
  return std::fclose(file) == 0;
}

}  // namespace

int main() {
  const char* mode = std::getenv("STANDIN_DXC_MODE");
  const std::string m = mode ? mode : "ok";
  if (const char* log = std::getenv("STANDIN_DXC_LOG")) {
    if (FILE* file = std::fopen(log, "ab")) {
      std::fprintf(file, "%s\n", Narrow(GetCommandLineW()).c_str());
      std::fclose(file);
    }
  }
  if (m == "hang") Sleep(INFINITE);
  if (m == "crash") *g_nowhere = 1;
  if (m == "crash-first") {
    const char* state = std::getenv("STANDIN_DXC_STATE");
    if (state && GetFileAttributesA(state) == INVALID_FILE_ATTRIBUTES) {
      if (FILE* file = std::fopen(state, "wb")) std::fclose(file);
      *g_nowhere = 1;
    }
  }

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const wchar_t* object = nullptr;
  const wchar_t* errors = nullptr;
  std::string arguments;
  bool inArguments = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"-Fo") == 0 && i + 1 < argc) {
      object = argv[++i];
      inArguments = false;
    } else if (std::wcscmp(argv[i], L"-Fe") == 0 && i + 1 < argc) {
      errors = argv[++i];
    } else if (std::wcscmp(argv[i], L"-nologo") == 0) {
      inArguments = true;
    } else if (inArguments) {
      arguments += (arguments.empty() ? "" : " ") + Narrow(argv[i]);
    }
  }
  const wchar_t* source = argc > 1 ? argv[argc - 1] : L"";
  std::string bytes = "?";
  if (FILE* file = _wfopen(source, L"rb")) {
    std::fseek(file, 0, SEEK_END);
    bytes = std::to_string(std::ftell(file));
    std::fclose(file);
  }
  if (m == "error") {
    if (errors) WriteText(errors, "standin.hlsl:1:1: error: marked to fail");
    return 1;
  }
  if (!object) return 3;
  const std::string text = "STANDIN-DXC|" + arguments + "|" + bytes;
  return WriteText(object, m == "garbage" ? text : movratest::ShaderContainerAround(text)) ? 0 : 4;
}

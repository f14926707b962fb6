// Test fixture, never shipped: a movra-dxc.exe that answers the way STANDIN_WORKER_REPLY says,
// breaking the reply frame or the object inside a whole one, for the plug-in's side of the
// protocol:
//   bad-magic    a reply header with another magic
//   huge-object  an object length past the limit
//   huge-text    a whole object, then a text length past the limit
//   half         half a reply header, then the end
//   garbage      a whole reply, success, with an object that is no shader container
//   cut          a whole reply, success, with a shader container cut short by one byte
//   container    a whole reply, success, with a shader container around "FAKE-WORKER"
//   failed-garbage  a whole reply, a compile error with its text and an object of garbage
// It reads one request first and, but for "half", waits for its input to end before it exits
// with 0, so the plug-in sees only what it wrote.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "jovgpu/dxc_worker.h"
#include "support/shader_container_bytes.h"

namespace {

bool ReadAll(HANDLE input, void* data, DWORD size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(input, at, size, &got, nullptr) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

void Write(HANDLE output, const void* data, DWORD size) {
  DWORD written = 0;
  WriteFile(output, data, size, &written, nullptr);
}

// A reply frame whole: header, object, text length, text.
void WriteReply(HANDLE output, int32_t status, const std::string& object, const std::string& text) {
  const DxcWorkerReply reply{MOVRA_DXC_MAGIC, status, static_cast<uint32_t>(object.size())};
  const uint32_t textLength = static_cast<uint32_t>(text.size());
  Write(output, &reply, sizeof reply);
  Write(output, object.data(), static_cast<DWORD>(object.size()));
  Write(output, &textLength, sizeof textLength);
  Write(output, text.data(), textLength);
}

}  // namespace

int main() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DxcWorkerRequest request;
  if (!ReadAll(input, &request, sizeof request)) return 0;
  std::string source(request.sourceLength, '\0');
  if (!ReadAll(input, source.data(), request.sourceLength)) return 0;
  const char* mode = std::getenv("STANDIN_WORKER_REPLY");
  const std::string m = mode ? mode : "";
  DxcWorkerReply reply{MOVRA_DXC_MAGIC, 0, 4};
  if (m == "bad-magic") {
    reply.magic = 0x12345678;
    Write(output, &reply, sizeof reply);
  } else if (m == "huge-object") {
    reply.objectLength = MOVRA_DXC_MAX_LENGTH + 1;
    Write(output, &reply, sizeof reply);
  } else if (m == "huge-text") {
    const uint32_t textLength = MOVRA_DXC_MAX_LENGTH + 1;
    Write(output, &reply, sizeof reply);
    Write(output, "DXIL", 4);
    Write(output, &textLength, sizeof textLength);
  } else if (m == "garbage") {
    WriteReply(output, 0, "FAKE-WORKER: bytes that are no shader container", "");
  } else if (m == "cut") {
    const std::string container = movratest::ShaderContainerAround("FAKE-WORKER");
    WriteReply(output, 0, container.substr(0, container.size() - 1), "");
  } else if (m == "container") {
    WriteReply(output, 0, movratest::ShaderContainerAround("FAKE-WORKER"), "");
  } else if (m == "failed-garbage") {
    WriteReply(output, static_cast<int32_t>(0x80070057), "FAKE-WORKER: garbage",
               "standin.hlsl:1:1: error: marked to fail");
  } else {
    Write(output, &reply, 6);
    return 0;
  }
  char rest[256];
  while (ReadAll(input, rest, 1)) {
  }
  return 0;
}

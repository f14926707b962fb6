// movra-dxc: compiles HLSL to DXIL with the DirectX Shader Compiler beside this program, one
// request at a time, for the plug-in that started it. Requests come on standard input, replies
// go to standard output (jovgpu/dxc_worker.h); nothing else is written anywhere. A crash of the
// compiler ends only this process, which the plug-in replaces.
//
// Exit codes: 0 when the input ends or breaks (the plug-in closed its end, a frame was
// malformed or too long) or a reply cannot be written; 2 when the compiler cannot be set up.
#include <string>

#include "d3d12/d3d12_extra.h"
#include "jovgpu/dxc_worker.h"

namespace {

constexpr int kInputEnded = 0;
constexpr int kNoCompiler = 2;

// This program's folder with its trailing separator, however long its path is; empty when it
// cannot be read.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The libraries are loaded only from this program's folder, by full path.
IDxcCompiler3* MakeCompiler() {
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return nullptr;
  LoadLibraryExW((folder + L"dxil.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  HMODULE module =
      LoadLibraryExW((folder + L"dxcompiler.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return nullptr;
  auto create = reinterpret_cast<DxcCreateInstanceProc>(
      reinterpret_cast<void*>(GetProcAddress(module, "DxcCreateInstance")));
  IDxcCompiler3* compiler = nullptr;
  if (!create || FAILED(create(CLSID_DxcCompiler, __uuidof(IDxcCompiler3),
                               reinterpret_cast<void**>(&compiler))))
    return nullptr;
  return compiler;
}

bool ReadAll(HANDLE input, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(input, at, chunk, &got, nullptr) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

bool WriteAll(HANDLE output, const void* data, size_t size) {
  auto* at = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!WriteFile(output, at, chunk, &written, nullptr) || written == 0) return false;
    at += written;
    size -= written;
  }
  return true;
}

struct Compiled {
  HRESULT status = S_OK;
  std::string object;
  std::string text;
};

Compiled Compile(IDxcCompiler3* compiler, const std::string& source, bool pixel) {
  Compiled compiled;
  const wchar_t* arguments[MOVRA_DXC_MAX_ARGUMENTS];
  const UINT32 count = MovraDxcArguments(pixel, arguments);
  const DxcBuffer buffer{source.data(), source.size(), DXC_CP_UTF8};
  IDxcResult* result = nullptr;
  const HRESULT hr = compiler->Compile(&buffer, const_cast<LPCWSTR*>(arguments), count, nullptr,
                                       __uuidof(IDxcResult), reinterpret_cast<void**>(&result));
  if (FAILED(hr) || !result) {
    compiled.status = FAILED(hr) ? hr : E_FAIL;
    return compiled;
  }
  result->GetStatus(&compiled.status);
  IDxcBlobUtf8* text = nullptr;
  if (SUCCEEDED(result->GetOutput(DXC_OUT_ERRORS, __uuidof(IDxcBlobUtf8),
                                  reinterpret_cast<void**>(&text), nullptr)) &&
      text) {
    if (text->GetStringLength() != 0)
      compiled.text.assign(text->GetStringPointer(), text->GetStringLength());
    text->Release();
  }
  if (SUCCEEDED(compiled.status)) {
    IDxcBlob* object = nullptr;
    if (SUCCEEDED(result->GetOutput(DXC_OUT_OBJECT, __uuidof(IDxcBlob),
                                    reinterpret_cast<void**>(&object), nullptr)) &&
        object) {
      compiled.object.assign(static_cast<const char*>(object->GetBufferPointer()),
                             object->GetBufferSize());
      object->Release();
    }
  }
  result->Release();
  return compiled;
}

int DxcWorkerMain() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  IDxcCompiler3* compiler = MakeCompiler();
  if (!compiler) return kNoCompiler;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string source;
  for (;;) {
    DxcWorkerRequest request;
    if (!ReadAll(input, &request, sizeof request)) return kInputEnded;
    if (request.magic != MOVRA_DXC_MAGIC || request.sourceLength > MOVRA_DXC_MAX_LENGTH)
      return kInputEnded;
    source.resize(request.sourceLength);
    if (!ReadAll(input, source.data(), source.size())) return kInputEnded;

    const Compiled compiled = Compile(compiler, source, request.stage == 1);
    const DxcWorkerReply reply{MOVRA_DXC_MAGIC, static_cast<int32_t>(compiled.status),
                               static_cast<uint32_t>(compiled.object.size())};
    const uint32_t textLength = static_cast<uint32_t>(compiled.text.size());
    if (!WriteAll(output, &reply, sizeof reply) ||
        !WriteAll(output, compiled.object.data(), compiled.object.size()) ||
        !WriteAll(output, &textLength, sizeof textLength) ||
        !WriteAll(output, compiled.text.data(), compiled.text.size()))
      return kInputEnded;
  }
}

}  // namespace

int main() { return DxcWorkerMain(); }

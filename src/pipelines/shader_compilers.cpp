#include "pipelines/shader_compilers.h"

#include <string>

#include "common/log.h"

namespace quab2gpu {
namespace {

using D3DCompileFn = HRESULT(WINAPI*)(const void*, SIZE_T, const char*, const D3D_SHADER_MACRO*,
                                      ID3DInclude*, const char*, const char*, UINT, UINT,
                                      ID3DBlob**, ID3DBlob**);

// The module beside the host executable, else the one in the system folder; null when neither
// loads. Never freed.
HMODULE LoadD3DCompiler() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length != 0 && length < MAX_PATH) {
    std::wstring beside(path, length);
    size_t slash = beside.find_last_of(L"\\/");
    beside.resize(slash == std::wstring::npos ? 0 : slash + 1);
    beside += L"d3dcompiler_47.dll";
    if (HMODULE module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      LogPrintf("d3dcompiler: %s", "using d3dcompiler_47.dll beside the executable");
      return module;
    }
  }
  LogPrintf("d3dcompiler: %s", "using the system's d3dcompiler_47.dll");
  HMODULE module = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr)
    LogPrintf("d3dcompiler: d3dcompiler_47.dll not found: no shader can be compiled");
  return module;
}

D3DCompileFn FindD3DCompile() {
  static D3DCompileFn compile = [] {
    HMODULE module = LoadD3DCompiler();
    return module == nullptr
               ? nullptr
               : reinterpret_cast<D3DCompileFn>(
                     reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")));
  }();
  return compile;
}

}  // namespace

HRESULT CallD3DCompile(const void* source, SIZE_T sourceSize, const char* sourceName,
                       const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                       const char* entryPoint, const char* target, UINT flags1, UINT flags2,
                       ID3DBlob** code, ID3DBlob** errors) {
  if (errors != nullptr) *errors = nullptr;
  D3DCompileFn compile = FindD3DCompile();
  if (compile == nullptr) return E_NOTIMPL;
  return compile(source, sourceSize, sourceName, defines, include, entryPoint, target, flags1,
                 flags2, code, errors);
}

}  // namespace quab2gpu

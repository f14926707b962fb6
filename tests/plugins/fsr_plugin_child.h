// What the FSR tests of movra-upscalers.dll share: each case is a child process that loads the
// build's plug-in from test-bin/fsr-plugin/ (MOVRA_TEST_FSR_PLUGIN_DIR), where the scripted
// FidelityFX loader stand-in lies beside it, and prints the plug-in's log lines ("log: ") and
// the stand-in's trace ("ffx: ") in the order they come. The child's own thread calls these.
#pragma once

#include <windows.h>
#include <d3d12.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

// A namespace of its own, for the test files to take in whole.
namespace movratest::fsr_child {

// The plug-in, loaded on the first call; null when it cannot be.
inline HMODULE Plugin() {
  static HMODULE module = LoadLibraryExW(
      (std::filesystem::path(MOVRA_TEST_FSR_PLUGIN_DIR) / "movra-upscalers.dll")
          .make_preferred()
          .c_str(),
      nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}
// The stand-in the plug-in loaded.
inline HMODULE Standin() { return GetModuleHandleW(L"amd_fidelityfx_loader_dx12.dll"); }

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Prints the stand-in's trace lines that came since the last call, each as "ffx: <line>".
inline void PrintNewTrace() {
  static size_t shown = 0;
  const std::string text(Export<const char* (*)()>(Standin(), "MovraFfxStandinTrace")());
  size_t start = shown;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::printf("ffx: %s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
  shown = text.size();
}

// The plug-in's log sink: each line as "log: <line>".
inline void PrintLine(const char* line) { std::printf("log: %s\n", line); }

// A resource description for a DescribedResource: a 2D texture unless said otherwise.
inline D3D12_RESOURCE_DESC Texture(
    UINT64 width, UINT height, DXGI_FORMAT format,
    D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE,
    D3D12_RESOURCE_DIMENSION dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D, UINT16 depth = 1,
    UINT16 mips = 1) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = dimension;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = depth;
  desc.MipLevels = mips;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  return desc;
}

}  // namespace movratest::fsr_child

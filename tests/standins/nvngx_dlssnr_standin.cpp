// Test and demo fixture, never shipped: a stand-in for the neural runtime nvngx_dlssnr.dll that
// movra-nr loads beside itself, with the six exports the plug-in binds. It reads the plug-in's
// parameter blocks through their accessors. What it answers comes from MOVRA_NR_RUNTIME_SCRIPT,
// "step=HEX;..." with the steps init, create and evaluate and an NGX result in hex (all succeed
// when unset). A successful evaluation copies DLSSNR.Color into DLSSNR.Output on the command
// list, so the pass leaves the frame as it was. With MOVRA_NR_RUNTIME_TRACE set, each call writes
// one line to standard error; a value other than 1 names a file the line is appended to as well
// (the demo test gives it the FidelityFX stand-in's trace file, so the two read in call order).
#include <windows.h>

#include <d3d12.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ngx_layer.h"

using namespace quab2gpu;

namespace {

uint32_t Scripted(const char* step) {
  const char* script = std::getenv("MOVRA_NR_RUNTIME_SCRIPT");
  if (!script) return kNgxSuccess;
  const std::string text(script);
  const std::string key = std::string(step) + "=";
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ';')
      return static_cast<uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 16));
    at += key.size();
  }
  return kNgxSuccess;
}

void Trace(const char* format, ...) {
  const char* trace = std::getenv("MOVRA_NR_RUNTIME_TRACE");
  if (!trace) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "nvngx stand-in: %s\n", line);
  std::fflush(stderr);
  if (*trace != '\0' && std::strcmp(trace, "1") != 0) {
    if (FILE* file = std::fopen(trace, "a")) {
      std::fprintf(file, "nvngx stand-in: %s\n", line);
      std::fclose(file);
    }
  }
}

uint32_t nextFeature = 0;

void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

}  // namespace

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_Init_Ext(unsigned long long applicationId,
                                                 const wchar_t*, ID3D12Device* device,
                                                 uint32_t sdkVersion, const NgxFeatureInfo*) {
  Trace("Init_Ext application %llu sdk %X device %s", applicationId, sdkVersion,
        device ? "set" : "null");
  return Scripted("init");
}

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_CreateFeature(ID3D12GraphicsCommandList*, uint32_t feature,
                                                      NgxParameters* parameters,
                                                      NgxFeatureHandle** out) {
  uint32_t width = 0, height = 0;
  int32_t preset = 0;
  if (parameters) {
    parameters->GetUnsigned("DLSSNR.Width", &width);
    parameters->GetUnsigned("DLSSNR.Height", &height);
    parameters->GetInt("DLSSNR.Hint.Render.Preset", &preset);
  }
  const uint32_t result = Scripted("create");
  Trace("CreateFeature %u %ux%u preset %d", feature, width, height, preset);
  if (NgxFailed(result) || !out) return result;
  *out = new NgxFeatureHandle{++nextFeature};
  return result;
}

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_EvaluateFeature(ID3D12GraphicsCommandList* list,
                                                        const NgxFeatureHandle* feature,
                                                        NgxParameters* parameters, void*) {
  const uint32_t result = Scripted("evaluate");
  Trace("EvaluateFeature %u", feature ? feature->id : 0);
  if (NgxFailed(result)) return result;
  ID3D12Resource* colour = nullptr;
  ID3D12Resource* output = nullptr;
  if (list && parameters && parameters->GetResource("DLSSNR.Color", &colour) &&
      parameters->GetResource("DLSSNR.Output", &output) && colour && output) {
    const auto read =
        static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                                           D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    Transition(list, colour, read, D3D12_RESOURCE_STATE_COPY_SOURCE);
    Transition(list, output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyResource(output, colour);
    Transition(list, output, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    Transition(list, colour, D3D12_RESOURCE_STATE_COPY_SOURCE, read);
  }
  return result;
}

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_ReleaseFeature(NgxFeatureHandle* feature) {
  Trace("ReleaseFeature %u", feature ? feature->id : 0);
  delete feature;
  return kNgxSuccess;
}

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_Shutdown1(ID3D12Device*) {
  Trace("Shutdown1");
  return kNgxSuccess;
}

STANDIN_EXPORT uint32_t NVSDK_NGX_D3D12_Shutdown() {
  Trace("Shutdown");
  return kNgxSuccess;
}

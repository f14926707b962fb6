// The plug-in's C exports: the interface version and the graphics-system factory.
#include <cstring>

#include "jovgpu/plugin_abi.h"
#include "shell/movra_graphics_system.h"

extern "C" __declspec(dllexport) int jov_gpu_abi_version() { return JOV_GPU_ABI_VERSION; }

// Every refusal is a null result without a log line: the host may probe other plug-ins.
extern "C" __declspec(dllexport) jov::system::IGraphicsSystem* jov_gpu_create(
    int abiVersion, const GpuCreateDesc* desc) {
  if (abiVersion != JOV_GPU_ABI_VERSION || !desc || desc->size < 16) return nullptr;
  const char* backend = desc->backend ? desc->backend : "any";
  if (std::strcmp(backend, "d3d12") != 0 && std::strcmp(backend, "any") != 0) return nullptr;
  return new quab2gpu::MovraGraphicsSystem();
}

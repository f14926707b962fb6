/* The GPU plug-in's entry, as the host runtime loads it: plain C records and exports. */
#ifndef JOVGPU_PLUGIN_ABI_H
#define JOVGPU_PLUGIN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JOV_GPU_ABI_VERSION 1

/* What the host passes to jov_gpu_create. */
typedef struct GpuCreateDesc {
  uint32_t size;       /* of the record in bytes; at least 16 */
  uint32_t reserved;   /* not read */
  const char* backend; /* "d3d12" or "any"; null means "any" */
} GpuCreateDesc;

/* The interface version the plug-in implements (JOV_GPU_ABI_VERSION). */
typedef int (*JovGpuAbiVersionFn)(void);
/* A new graphics-system object (a jov::system::IGraphicsSystem), or null when the version, the
   record or the backend name does not fit. The host owns the object. */
typedef void* (*JovGpuCreateFn)(int abi_version, const GpuCreateDesc* desc);

#ifdef __cplusplus
}
#endif

#endif

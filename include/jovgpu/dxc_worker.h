/* The wire between the plug-in and its compiler worker program movra-dxc: one request frame on
   the worker's standard input, one reply frame on its standard output, little-endian, packed.
   Plain C, shared by both deliverables. */
#ifndef JOVGPU_DXC_WORKER_H
#define JOVGPU_DXC_WORKER_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "MDXC" in stream order: the first word of every request and reply. */
#define MOVRA_DXC_MAGIC 0x4358444Du

/* The largest source a request and the largest object or text a reply may carry; a longer
   length means a broken stream, refused before anything is allocated. */
#define MOVRA_DXC_MAX_LENGTH (64u * 1024u * 1024u)

/* Request header; `sourceLength` bytes of UTF-8 HLSL (no terminating NUL) follow. */
typedef struct DxcWorkerRequest {
  uint32_t magic;
  uint32_t stage; /* 1: pixel shader; any other value: vertex shader */
  uint32_t sourceLength;
} DxcWorkerRequest;

/* Reply header; `objectLength` bytes of the compiled container follow, then a u32 text length
   and that many bytes of the compiler's messages (UTF-8, no terminating NUL). */
typedef struct DxcWorkerReply {
  uint32_t magic;
  int32_t status; /* HRESULT of the compile */
  uint32_t objectLength;
} DxcWorkerReply;

/* The compiler's arguments, the same for every way the plug-in compiles with DXC: fills
   `arguments` (room for MOVRA_DXC_MAX_ARGUMENTS) and returns how many there are. */
#define MOVRA_DXC_MAX_ARGUMENTS 10
static inline uint32_t MovraDxcArguments(int pixel, const wchar_t** arguments) {
  uint32_t n = 0;
  arguments[n++] = L"-E";
  arguments[n++] = L"main";
  arguments[n++] = L"-T";
  arguments[n++] = pixel ? L"ps_6_0" : L"vs_6_0";
  arguments[n++] = L"-HV";
  arguments[n++] = L"2018";
  arguments[n++] = L"-O3";
  arguments[n++] = L"-Qstrip_reflect";
  if (!pixel) {
    arguments[n++] = L"-D";
    arguments[n++] = L"MOVRA_VERTEX_STAGE=1";
  }
  return n;
}

#ifdef __cplusplus
}
#endif

#endif

/* The records jovgpu-movra hands the post-processing plug-ins (movra-upscalers, movra-nr) by
   pointer. The caller fills them on its stack for the length of one call; the plug-in reads them
   during that call only and keeps no pointer to them. The layouts are fixed: offsets, widths and
   sizes are checked below and must not change, since the three files are built apart.

   Resource and object fields are raw COM pointers owned by jovgpu-movra: the plug-in neither
   adds nor drops a reference. Widths and heights are unsigned pixel counts; booleans are one
   byte, 0 or 1. Bytes no field covers are zero where the writer clears the record and are never
   read. */
#ifndef JOVGPU_PLUGIN_RECORDS_H
#define JOVGPU_PLUGIN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
extern "C" {
#else
typedef struct ID3D12Device ID3D12Device;
typedef struct ID3D12CommandQueue ID3D12CommandQueue;
typedef struct ID3D12GraphicsCommandList ID3D12GraphicsCommandList;
typedef struct ID3D12Resource ID3D12Resource;
#endif

/* The sizes and flags of one temporal upscale. The DLSS feature and the FSR context are keyed
   on bytes 0 to 21; bytes 22 and 23 are not written and take part in no key. */
typedef struct UpscaleSizes {
  uint32_t renderWidth;  /* the scene as rendered (the colour input), host pixels */
  uint32_t renderHeight;
  uint32_t outputWidth; /* the upscaled output */
  uint32_t outputHeight;
  uint32_t quality;      /* 0 native, 1 Quality, 2 Balanced, 3 Performance, 4 Ultra Performance */
  uint8_t hdr;           /* 1: R16G16B16A16_FLOAT linear colour; 0: R8G8B8A8_UNORM */
  uint8_t depthInverted; /* 1: reversed depth (near = 1) */
  uint16_t unused22;     /* not written, never compared */
} UpscaleSizes;

/* The resources and per-frame values of one temporal upscale; the writer clears bytes 24 to 63
   before it fills them. */
typedef struct UpscaleInputs {
  ID3D12Resource* colour;        /* render size, NON_PIXEL | PIXEL_SHADER_RESOURCE */
  ID3D12Resource* depth;         /* render size, R32_FLOAT, NON_PIXEL_SHADER_RESOURCE */
  ID3D12Resource* motionVectors; /* render size, NON_PIXEL_SHADER_RESOURCE */
  ID3D12Resource* output;        /* output size, UNORDERED_ACCESS */
  ID3D12Resource* reactive;      /* render size, NON_PIXEL_SHADER_RESOURCE, or null; FSR only */
  float jitterX;                 /* this frame's jitter offset (times the jitter sign) */
  float jitterY;
  float motionScaleX; /* factor applied to the stored motion vectors; DLSS reads 0 as 1.0 */
  float motionScaleY;
  float frameTimeMs; /* since the previous temporal evaluation */
  uint8_t reset;     /* 1 drops the upscaler's history */
  uint8_t zero61[3];
} UpscaleInputs;

/* The per-frame inputs of frame generation; the writer clears all 80 bytes first. The
   generation rectangle is the upscaled image centred in the display (see
   MovraFrameGenRectangle). */
typedef struct FrameGenInputs {
  ID3D12GraphicsCommandList* commandList; /* open direct list to record on */
  ID3D12Resource* depth;                  /* render size, NON_PIXEL_SHADER_RESOURCE */
  ID3D12Resource* motionVectors;          /* render size, NON_PIXEL_SHADER_RESOURCE */
  uint32_t renderWidth;
  uint32_t renderHeight;
  uint32_t displayWidth; /* the swap chain's size */
  uint32_t displayHeight;
  uint32_t rectLeft;
  uint32_t rectTop;
  uint32_t rectWidth;
  uint32_t rectHeight;
  float jitterX;
  float jitterY;
  float motionScaleX;
  float motionScaleY;
  float frameTimeMs;
  uint8_t reset;
  uint8_t depthInverted;
  uint8_t zero78[2];
} FrameGenInputs;

/* Start-up of the neural-rendering plug-in; the plug-in copies it whole. */
typedef struct NrInitDesc {
  uint32_t version; /* 1 */
  uint32_t unused4; /* not read */
  ID3D12Device* device;
  ID3D12CommandQueue* queue;   /* kept, not used by the plug-in */
  void (*log)(const char* line); /* every line of the plug-in goes here */
} NrInitDesc;

/* One neural pass; the writer clears all 96 bytes first. */
typedef struct NrInputs {
  uint32_t kind; /* must be 1, else the call fails */
  uint32_t unused4;
  ID3D12GraphicsCommandList* commandList;
  ID3D12Resource* colour; /* upscaled scene, shader-resource state */
  ID3D12Resource* output; /* same size, UNORDERED_ACCESS */
  uint32_t width;         /* of colour and output */
  uint32_t height;
  ID3D12Resource* depth;         /* render size */
  ID3D12Resource* motionVectors; /* render size */
  uint32_t depthWidth;           /* of depth and motion vectors */
  uint32_t depthHeight;
  float motionScaleX;
  float motionScaleY;
  float jitterX; /* not read by the plug-in */
  float jitterY; /* not read by the plug-in */
  uint8_t depthInverted;
  uint8_t hdr; /* not read by the plug-in */
  uint8_t reset;
  uint8_t unused83;
  float frameTimeMs; /* not read by the plug-in */
  float intensity;   /* clamped to [0, 1] by the plug-in */
  uint32_t zero92;
} NrInputs;

/* The frame-generation rectangle: the output centred in the display, per axis the smaller of
   the two sizes, left and top rounded toward zero. */
static inline void MovraFrameGenRectangle(uint32_t displayWidth, uint32_t displayHeight,
                                          uint32_t outputWidth, uint32_t outputHeight,
                                          FrameGenInputs* inputs) {
  const uint32_t w = outputWidth < displayWidth ? outputWidth : displayWidth;
  const uint32_t h = outputHeight < displayHeight ? outputHeight : displayHeight;
  inputs->rectLeft = (displayWidth - w) / 2;
  inputs->rectTop = (displayHeight - h) / 2;
  inputs->rectWidth = w;
  inputs->rectHeight = h;
}

#ifdef __cplusplus
}
#define JOVGPU_RECORD_ASSERT(condition) static_assert(condition, #condition)
#else
#define JOVGPU_RECORD_ASSERT(condition) _Static_assert(condition, #condition)
#endif

JOVGPU_RECORD_ASSERT(sizeof(UpscaleSizes) == 24);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, renderWidth) == 0);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, renderHeight) == 4);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, outputWidth) == 8);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, outputHeight) == 12);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, quality) == 16);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, hdr) == 20);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, depthInverted) == 21);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleSizes, unused22) == 22);

JOVGPU_RECORD_ASSERT(sizeof(UpscaleInputs) == 64);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, colour) == 0);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, depth) == 8);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, motionVectors) == 16);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, output) == 24);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, reactive) == 32);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, jitterX) == 40);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, jitterY) == 44);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, motionScaleX) == 48);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, motionScaleY) == 52);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, frameTimeMs) == 56);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, reset) == 60);
JOVGPU_RECORD_ASSERT(offsetof(UpscaleInputs, zero61) == 61);

JOVGPU_RECORD_ASSERT(sizeof(FrameGenInputs) == 80);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, commandList) == 0);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, depth) == 8);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, motionVectors) == 16);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, renderWidth) == 24);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, renderHeight) == 28);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, displayWidth) == 32);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, displayHeight) == 36);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, rectLeft) == 40);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, rectTop) == 44);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, rectWidth) == 48);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, rectHeight) == 52);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, jitterX) == 56);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, jitterY) == 60);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, motionScaleX) == 64);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, motionScaleY) == 68);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, frameTimeMs) == 72);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, reset) == 76);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, depthInverted) == 77);
JOVGPU_RECORD_ASSERT(offsetof(FrameGenInputs, zero78) == 78);

JOVGPU_RECORD_ASSERT(sizeof(NrInitDesc) == 32);
JOVGPU_RECORD_ASSERT(offsetof(NrInitDesc, version) == 0);
JOVGPU_RECORD_ASSERT(offsetof(NrInitDesc, unused4) == 4);
JOVGPU_RECORD_ASSERT(offsetof(NrInitDesc, device) == 8);
JOVGPU_RECORD_ASSERT(offsetof(NrInitDesc, queue) == 16);
JOVGPU_RECORD_ASSERT(offsetof(NrInitDesc, log) == 24);

JOVGPU_RECORD_ASSERT(sizeof(NrInputs) == 96);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, kind) == 0);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, commandList) == 8);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, colour) == 16);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, output) == 24);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, width) == 32);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, height) == 36);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, depth) == 40);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, motionVectors) == 48);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, depthWidth) == 56);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, depthHeight) == 60);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, motionScaleX) == 64);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, motionScaleY) == 68);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, jitterX) == 72);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, jitterY) == 76);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, depthInverted) == 80);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, hdr) == 81);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, reset) == 82);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, unused83) == 83);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, frameTimeMs) == 84);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, intensity) == 88);
JOVGPU_RECORD_ASSERT(offsetof(NrInputs, zero92) == 92);

#undef JOVGPU_RECORD_ASSERT

#endif

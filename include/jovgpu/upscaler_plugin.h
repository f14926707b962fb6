/* The exports of the upscaler plug-in movra-upscalers.dll, as jovgpu-movra binds them by name.
   All use the platform's C calling convention; a "bool" result is one byte (MovraBool) and the
   caller tests that byte. Every export runs on the caller's thread, one call at a time (they are not
   reentrant), and returns once its work is recorded or submitted. The records are those of
   plugin_records.h. */
#ifndef JOVGPU_UPSCALER_PLUGIN_H
#define JOVGPU_UPSCALER_PLUGIN_H

#include <windows.h>

#include "jovgpu/plugin_records.h"

#ifdef __cplusplus
struct IDXGIFactory;
struct IDXGISwapChain4;
struct DXGI_SWAP_CHAIN_DESC1;
extern "C" {
#else
typedef struct IDXGIFactory IDXGIFactory;
typedef struct IDXGISwapChain4 IDXGISwapChain4;
struct DXGI_SWAP_CHAIN_DESC1;
#endif

/* A one-byte truth value: 0 false, 1 true. A reader tests the byte for nonzero. */
typedef uint8_t MovraBool;

/* What MovraUpscalersVersion answers; a plug-in that answers anything else is not used. */
#define MOVRA_UPSCALERS_VERSION 1

/* The operations of MovraDlssgCall. Only MOVRA_DLSSG_SET_FRAME_INPUTS writes its result. */
#define MOVRA_DLSSG_CLOSE 0            /* before the host releases a DLSS-G swap chain */
#define MOVRA_DLSSG_UNLOAD 1           /* after it released it */
#define MOVRA_DLSSG_NEW_FRAME 2        /* at the start of every frame */
#define MOVRA_DLSSG_SET_FRAME_INPUTS 3 /* after the frame's scene step, with FrameGenInputs */
#define MOVRA_DLSSG_BEFORE_PRESENT 4
#define MOVRA_DLSSG_AFTER_PRESENT 5

typedef void (*MovraUpscalerLogSink)(const char* line);

typedef int32_t (*MovraUpscalersVersionFn)(void);
typedef void (*MovraUpscalersSetLogFn)(MovraUpscalerLogSink sink);
typedef MovraBool (*MovraDlssInitFn)(ID3D12Device* device);
typedef MovraBool (*MovraDlssEvaluateFn)(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                                    const UpscaleInputs* inputs);
typedef MovraBool (*MovraFsrEvaluateFn)(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                   const UpscaleSizes* sizes, const UpscaleInputs* inputs,
                                   float sharpness);
/* MovraFgCreateSwapChain and MovraDlssgCreateSwapChain. *out is the caller's on success. */
typedef MovraBool (*MovraCreateSwapChainFn)(IDXGIFactory* factory, ID3D12CommandQueue* queue,
                                       HWND window, const struct DXGI_SWAP_CHAIN_DESC1* desc,
                                       IDXGISwapChain4** out);
typedef void (*MovraFgDestroySwapChainFn)(void);
typedef MovraBool (*MovraFgPrepareFn)(ID3D12Device* device, const FrameGenInputs* inputs);
typedef void (*MovraFgBeforePresentFn)(void);
typedef void (*MovraDlssgCallFn)(uint32_t operation, const FrameGenInputs* inputs,
                                 MovraBool* out);

#ifdef __cplusplus
}
#endif

#endif

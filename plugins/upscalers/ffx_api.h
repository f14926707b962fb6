/* The AMD FidelityFX API as movra-upscalers uses it: the five calls of its loader
   amd_fidelityfx_loader_dx12.dll (a static import, through the import library made from
   amd_fidelityfx_loader_dx12.def) and the descriptions this plug-in passes them.

   Every description starts with a header {type, next}: a call takes the first description of a
   chain and the runtime follows `next` to the ones it also wants. Only the fields this plug-in
   fills are declared; their order and widths are our own reading of the interface and are what
   the stand-in loader of the tests reads too. */
#ifndef MOVRA_FFX_API_H
#define MOVRA_FFX_API_H

#include <stdint.h>

#ifdef __cplusplus
struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12CommandQueue;
struct IDXGIFactory;
struct IDXGISwapChain4;
struct DXGI_SWAP_CHAIN_DESC1;
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
extern "C" {
#else
typedef struct ID3D12Device ID3D12Device;
typedef struct ID3D12GraphicsCommandList ID3D12GraphicsCommandList;
typedef struct ID3D12CommandQueue ID3D12CommandQueue;
typedef struct IDXGIFactory IDXGIFactory;
typedef struct IDXGISwapChain4 IDXGISwapChain4;
struct DXGI_SWAP_CHAIN_DESC1;
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
#endif

/* A context made by ffxCreateContext; null when none. */
typedef void* FfxContext;
/* 0 is success; any other value is the runtime's error code. */
typedef uint32_t FfxReturnCode;
#define FFX_OK 0u

/* Description types. */
#define FFX_DESC_BACKEND_DX12 0x2ull                 /* FfxBackendDx12Desc */
#define FFX_DESC_QUERY_VERSIONS 0x4ull               /* FfxQueryVersionsDesc */
#define FFX_DESC_VERSION_OVERRIDE 0x5ull             /* FfxVersionOverrideDesc */
#define FFX_DESC_UPSCALE_CREATE 0x00010000ull        /* FfxUpscaleCreateDesc */
#define FFX_DESC_UPSCALE_DISPATCH 0x00010001ull      /* FfxUpscaleDispatchDesc */
#define FFX_DESC_FRAMEGEN_CREATE 0x00020001ull       /* FfxFrameGenCreateDesc */
#define FFX_DESC_FRAMEGEN_CONFIGURE 0x00020002ull    /* FfxFrameGenConfigureDesc */
#define FFX_DESC_FRAMEGEN_DISPATCH 0x00020003ull     /* given to the generation callback */
#define FFX_DESC_FRAMEGEN_PREPARE 0x0002000Cull      /* FfxFrameGenPrepareDesc */
#define FFX_DESC_FRAMEGEN_VERSION 0x0002000Eull      /* FfxVersionFieldDesc, 0x01000002 */
#define FFX_DESC_SWAPCHAIN_FOR_HWND 0x00030006ull    /* FfxSwapChainForHwndDesc */
#define FFX_DESC_SWAPCHAIN_WAIT 0x00030007ull        /* a bare header: wait for queued presents */
#define FFX_DESC_SWAPCHAIN_VERSION 0x0003000Bull     /* FfxVersionFieldDesc, 0x01000000 */

/* Frame-generation creation and configure flags. */
#define FFX_FRAMEGEN_DEPTH_INVERTED 0x8u
#define FFX_FRAMEGEN_DEBUG_FLAGS 17u /* the runtime's debug checks and its tear lines */

/* The version fields of the frame-generation chains. */
#define FFX_FRAMEGEN_VERSION_VALUE 0x01000002u
#define FFX_SWAPCHAIN_VERSION_VALUE 0x01000000u

/* Upscale creation flags. */
#define FFX_UPSCALE_HIGH_DYNAMIC_RANGE 0x1u
#define FFX_UPSCALE_DEPTH_INVERTED 0x8u
#define FFX_UPSCALE_AUTO_EXPOSURE 0x20u

/* Resource types, states and usage bits of FfxResource. */
#define FFX_RESOURCE_BUFFER 0u
#define FFX_RESOURCE_TEXTURE1D 1u
#define FFX_RESOURCE_TEXTURE2D 2u
#define FFX_RESOURCE_TEXTURE_CUBE 3u
#define FFX_RESOURCE_TEXTURE3D 4u
#define FFX_STATE_UNORDERED_ACCESS 2u
#define FFX_STATE_COMPUTE_READ 4u
#define FFX_USAGE_READ_ONLY 0u
#define FFX_USAGE_UAV 2u
#define FFX_USAGE_DEPTH_TARGET 4u
#define FFX_USAGE_STENCIL_TARGET 32u

/* Surface formats used by name here (the rest come from the DXGI correspondence table). */
#define FFX_SURFACE_FORMAT_UNKNOWN 0u
#define FFX_SURFACE_FORMAT_R8G8B8A8_UNORM 10u

typedef struct FfxHeader {
  uint64_t type;
  struct FfxHeader* next;
} FfxHeader;

typedef struct FfxDimensions {
  uint32_t width;
  uint32_t height;
} FfxDimensions;

typedef struct FfxFloat2 {
  float x;
  float y;
} FfxFloat2;

typedef struct FfxResourceDescription {
  uint32_t type;   /* FFX_RESOURCE_* */
  uint32_t format; /* surface format */
  uint32_t width;  /* a buffer's byte size */
  uint32_t height;
  uint32_t depth; /* depth or array size */
  uint32_t mipCount;
  uint32_t flags;
  uint32_t usage; /* FFX_USAGE_* bits */
} FfxResourceDescription;

/* One resource of a dispatch; a null `resource` passes none. */
typedef struct FfxResource {
  void* resource; /* ID3D12Resource* */
  FfxResourceDescription description;
  uint32_t state; /* FFX_STATE_* */
} FfxResource;

/* Unused: the plug-in lets the runtime allocate as it likes. */
typedef struct FfxAllocationCallbacks FfxAllocationCallbacks;

typedef struct FfxBackendDx12Desc {
  FfxHeader header;
  ID3D12Device* device;
} FfxBackendDx12Desc;

/* The upscaler versions a creation description type can be made with. With `versionIds` and
   `versionNames` null the runtime writes only the count; otherwise *count holds the arrays'
   capacity and the runtime writes at most that many entries and the number written. */
typedef struct FfxQueryVersionsDesc {
  FfxHeader header;
  uint64_t createDescType;
  ID3D12Device* device;
  uint64_t* count;
  uint64_t* versionIds;
  const char** versionNames; /* runtime-owned strings, or null for a nameless entry */
} FfxQueryVersionsDesc;

typedef struct FfxVersionOverrideDesc {
  FfxHeader header;
  uint64_t versionId;
} FfxVersionOverrideDesc;

/* A header followed by one 32-bit field (the frame-generation version descriptions). */
typedef struct FfxVersionFieldDesc {
  FfxHeader header;
  uint32_t value;
} FfxVersionFieldDesc;

typedef void (*FfxMessageCallback)(uint32_t type, const wchar_t* message);

typedef struct FfxUpscaleCreateDesc {
  FfxHeader header;
  uint32_t flags; /* FFX_UPSCALE_* */
  FfxDimensions maxRenderSize;
  FfxDimensions maxUpscaleSize;
  FfxMessageCallback message;
} FfxUpscaleCreateDesc;

typedef struct FfxUpscaleDispatchDesc {
  FfxHeader header;
  ID3D12GraphicsCommandList* commandList;
  FfxResource colour;
  FfxResource depth;
  FfxResource motionVectors;
  FfxResource exposure;
  FfxResource reactive;
  FfxResource transparencyAndComposition;
  FfxResource output;
  FfxFloat2 jitterOffset;
  FfxFloat2 motionVectorScale;
  FfxDimensions renderSize;
  FfxDimensions upscaleSize;
  uint8_t enableSharpening;
  float sharpness;
  float frameTimeDeltaMs;
  float preExposure;
  uint8_t reset;
  float cameraNear;
  float cameraFar;
  float cameraFovAngleVertical;
  float viewSpaceToMetersFactor;
  uint32_t flags;
} FfxUpscaleDispatchDesc;

/* A frame-generation swap chain for a window: the runtime makes the swap chain, writes it to
   *swapChain (its reference is the caller's) and keeps a context that paces it. */
typedef struct FfxSwapChainForHwndDesc {
  FfxHeader header;
  IDXGISwapChain4** swapChain;
  struct HWND__* window;
  const struct DXGI_SWAP_CHAIN_DESC1* desc;
  const struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc;
  IDXGIFactory* factory;
  ID3D12CommandQueue* queue;
} FfxSwapChainForHwndDesc;

typedef struct FfxFrameGenCreateDesc {
  FfxHeader header;
  uint32_t flags; /* FFX_FRAMEGEN_* */
  FfxDimensions displaySize;
  FfxDimensions maxRenderSize;
  uint32_t backBufferFormat; /* surface format */
} FfxFrameGenCreateDesc;

typedef struct FfxRect2D {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
} FfxRect2D;

/* What the swap chain calls, on a thread of the runtime, when a frame is to be generated: the
   dispatch description of that frame and the user context given with the callback. */
typedef FfxReturnCode (*FfxFrameGenerationCallback)(const FfxHeader* dispatch, void* userContext);
typedef FfxReturnCode (*FfxPresentCallback)(const FfxHeader* present, void* userContext);

typedef struct FfxFrameGenConfigureDesc {
  FfxHeader header;
  IDXGISwapChain4* swapChain;
  FfxPresentCallback presentCallback;
  void* presentCallbackUserContext;
  FfxFrameGenerationCallback frameGenerationCallback;
  void* frameGenerationCallbackUserContext;
  uint8_t frameGenerationEnabled;
  uint8_t allowAsyncWorkloads;
  FfxResource hudLessColour; /* none: a null resource */
  uint32_t flags;            /* FFX_FRAMEGEN_DEBUG_FLAGS or 0 */
  FfxRect2D generationRect;
  uint64_t frameId;
} FfxFrameGenConfigureDesc;

typedef struct FfxFloat3 {
  float x;
  float y;
  float z;
} FfxFloat3;

typedef struct FfxFrameGenPrepareDesc {
  FfxHeader header;
  uint64_t frameId;
  uint32_t flags;
  ID3D12GraphicsCommandList* commandList;
  FfxDimensions renderSize;
  FfxFloat2 jitterOffset;
  FfxFloat2 motionVectorScale;
  float frameTimeDeltaMs;
  uint8_t reset;
  float cameraNear;
  float cameraFar;
  float cameraFovAngleVertical;
  float viewSpaceToMetersFactor;
  FfxResource depth;
  FfxResource motionVectors;
  FfxFloat3 cameraPosition;
  FfxFloat3 cameraUp;
  FfxFloat3 cameraRight;
  FfxFloat3 cameraForward;
} FfxFrameGenPrepareDesc;

/* The loader's calls. A context pointer of null runs a query without a context. The stand-in
   loader of the tests defines FFX_API_ENTRY as an export. */
#ifndef FFX_API_ENTRY
#define FFX_API_ENTRY __declspec(dllimport)
#endif
FFX_API_ENTRY FfxReturnCode ffxCreateContext(FfxContext* context, FfxHeader* desc,
                                                     const FfxAllocationCallbacks* memory);
FFX_API_ENTRY FfxReturnCode ffxDestroyContext(FfxContext* context,
                                                      const FfxAllocationCallbacks* memory);
FFX_API_ENTRY FfxReturnCode ffxConfigure(FfxContext* context, const FfxHeader* desc);
FFX_API_ENTRY FfxReturnCode ffxQuery(FfxContext* context, FfxHeader* desc);
FFX_API_ENTRY FfxReturnCode ffxDispatch(FfxContext* context, const FfxHeader* desc);

#ifdef __cplusplus
}
#endif

#endif

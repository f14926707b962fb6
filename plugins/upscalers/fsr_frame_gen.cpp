// FSR frame generation through the FidelityFX loader. Two runtime objects: a frame-generation
// swap chain, which the presenter uses in place of its own and which paces generated and real
// frames, and a frame-generation context keyed on the display size and depth direction, prepared
// once a frame with depth and motion vectors and called back by the swap chain to generate.
//
// Generation is switched on by each frame's prepare and off at the present of a frame that had
// none, so a frame without a scene step never generates from stale inputs. A context that cannot
// be made ends frame generation for the process; the swap chain keeps presenting real frames.
#include <d3d12.h>
#include <dxgi1_5.h>

#include "features.h"
#include "ffx_api.h"
#include "fsr_resource.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

// Failures of each kind that are logged; later ones are silent.
constexpr unsigned kLoggedFailures = 3;
// The result an exception out of the runtime counts as.
constexpr FfxReturnCode kThrown = 1;

struct FgSwapChainContext {
  FfxContext context = nullptr;
  // Handed to the presenter, which owns its reference; kept only to name it to the runtime.
  IDXGISwapChain4* swapChain = nullptr;
};

struct FgContextKey {
  uint32_t displayWidth = 0, displayHeight = 0;
  uint8_t depthInverted = 0;
};

struct FgState {
  FgSwapChainContext swapChain;
  FfxContext context = nullptr;  // FgContext; its address is the callback's user context
  FgContextKey key;
  bool preparedThisFrame = false;
  bool configuredOn = false;
  bool creationFailed = false;  // sticky for the process
  uint64_t frameId = 0;
  unsigned prepareFailures = 0;
  unsigned configureFailures = 0;
  int debugFlags = -1;  // MOVRA_FG_DEBUG, read once
};
FgState& State() {
  static FgState state;
  return state;
}

uint32_t DebugFlags(FgState& s) {
  if (s.debugFlags < 0)
    s.debugFlags =
        GetEnvironmentVariableA("MOVRA_FG_DEBUG", nullptr, 0) > 0 ? FFX_FRAMEGEN_DEBUG_FLAGS : 0;
  return static_cast<uint32_t>(s.debugFlags);
}

// The runtime's calls, with an exception out of the runtime counted as a failure: nothing
// leaves the exports.
FfxReturnCode CreateContext(FfxContext* context, FfxHeader* desc) {
  try {
    return ffxCreateContext(context, desc, nullptr);
  } catch (...) {
    return kThrown;
  }
}
FfxReturnCode Configure(FfxContext* context, const FfxHeader* desc) {
  try {
    return ffxConfigure(context, desc);
  } catch (...) {
    return kThrown;
  }
}
FfxReturnCode Dispatch(FfxContext* context, const FfxHeader* desc) {
  try {
    return ffxDispatch(context, desc);
  } catch (...) {
    return kThrown;
  }
}
void DestroyContext(FfxContext* context) {
  try {
    ffxDestroyContext(context, nullptr);
  } catch (...) {
  }
  *context = nullptr;
}

// Runs on the swap chain's thread when the runtime generates a frame: the generation itself is
// a dispatch on the frame-generation context.
FfxReturnCode FrameGenerationCallback(const FfxHeader* dispatch, void* userContext) {
  if (!dispatch || !userContext) return kThrown;
  return Dispatch(static_cast<FfxContext*>(userContext), dispatch);
}

bool ConfigureFrameGen(FgState& s, bool enable, uint32_t left, uint32_t top, uint32_t width,
                       uint32_t height) {
  FfxFrameGenConfigureDesc d = {};
  d.header.type = FFX_DESC_FRAMEGEN_CONFIGURE;
  d.swapChain = s.swapChain.swapChain;
  d.frameGenerationCallback = enable ? &FrameGenerationCallback : nullptr;
  d.frameGenerationCallbackUserContext = enable ? &s.context : nullptr;
  d.frameGenerationEnabled = enable ? 1 : 0;
  d.allowAsyncWorkloads = 0;
  d.hudLessColour = DescribeFfxResource(nullptr, 0);
  d.flags = DebugFlags(s);
  d.generationRect = {static_cast<int32_t>(left), static_cast<int32_t>(top),
                      static_cast<int32_t>(width), static_cast<int32_t>(height)};
  d.frameId = s.frameId;
  const FfxReturnCode result = Configure(&s.context, &d.header);
  s.configuredOn = enable && result == FFX_OK;
  if (result != FFX_OK && s.configureFailures < kLoggedFailures) {
    ++s.configureFailures;
    UpscalerLog("fg: configure failed (%d)", static_cast<int>(result));
  }
  return result == FFX_OK;
}

// Switches generation off for the context's display and destroys the context.
void DropContext(FgState& s) {
  ++s.frameId;
  ConfigureFrameGen(s, false, 0, 0, s.key.displayWidth, s.key.displayHeight);
  DestroyContext(&s.context);
  s.key = {};
  s.configuredOn = false;
}

bool CreateFrameGenContext(FgState& s, ID3D12Device* device, const FrameGenInputs& inputs) {
  FfxVersionFieldDesc version = {};
  version.header.type = FFX_DESC_FRAMEGEN_VERSION;
  version.value = FFX_FRAMEGEN_VERSION_VALUE;
  FfxBackendDx12Desc backend = {};
  backend.header.type = FFX_DESC_BACKEND_DX12;
  backend.header.next = &version.header;
  backend.device = device;
  FfxFrameGenCreateDesc create = {};
  create.header.type = FFX_DESC_FRAMEGEN_CREATE;
  create.header.next = &backend.header;
  create.flags = inputs.depthInverted ? FFX_FRAMEGEN_DEPTH_INVERTED : 0u;
  create.displaySize = {inputs.displayWidth, inputs.displayHeight};
  create.maxRenderSize = {inputs.displayWidth, inputs.displayHeight};
  create.backBufferFormat = FFX_SURFACE_FORMAT_R8G8B8A8_UNORM;
  FfxContext context = nullptr;
  const FfxReturnCode result = CreateContext(&context, &create.header);
  if (result != FFX_OK || !context) {
    if (context) DestroyContext(&context);
    UpscalerLog("fg: frame generation context failed (%d): "
                "amd_fidelityfx_framegeneration_dx12.dll missing or too old?",
                static_cast<int>(result));
    s.creationFailed = true;
    return false;
  }
  s.context = context;
  s.key = {inputs.displayWidth, inputs.displayHeight, inputs.depthInverted};
  UpscalerLog("fg: frame generation %ux%u", inputs.displayWidth, inputs.displayHeight);
  return true;
}

}  // namespace

MovraBool CreateFgSwapChain(IDXGIFactory* factory, ID3D12CommandQueue* queue, HWND window,
                            const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out) {
  if (out) *out = nullptr;
  FgState& s = State();
  if (s.swapChain.context) CloseFgSwapChain();
  if (!out || !desc) {
    UpscalerLog("fg: frame generation swap chain failed (%d): "
                "amd_fidelityfx_framegeneration_dx12.dll missing?",
                static_cast<int>(kThrown));
    return false;
  }

  DXGI_SWAP_CHAIN_DESC1 copy = *desc;
  DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreen = {};
  fullscreen.RefreshRate = {0, 0};
  fullscreen.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
  fullscreen.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
  fullscreen.Windowed = TRUE;

  IDXGISwapChain4* made = nullptr;
  FfxVersionFieldDesc version = {};
  version.header.type = FFX_DESC_SWAPCHAIN_VERSION;
  version.value = FFX_SWAPCHAIN_VERSION_VALUE;
  FfxSwapChainForHwndDesc create = {};
  create.header.type = FFX_DESC_SWAPCHAIN_FOR_HWND;
  create.header.next = &version.header;
  create.swapChain = &made;
  create.window = window;
  create.desc = &copy;
  create.fullscreenDesc = &fullscreen;
  create.factory = factory;
  create.queue = queue;
  FfxContext context = nullptr;
  const FfxReturnCode result = CreateContext(&context, &create.header);
  if (result != FFX_OK || !made) {
    UpscalerLog("fg: frame generation swap chain failed (%d): "
                "amd_fidelityfx_framegeneration_dx12.dll missing?",
                static_cast<int>(result));
    if (made) made->Release();
    if (context) DestroyContext(&context);
    return false;
  }
  s.swapChain.context = context;
  s.swapChain.swapChain = made;
  s.frameId = 0;
  s.preparedThisFrame = false;
  s.configuredOn = false;
  *out = made;
  UpscalerLog("fg: frame generation swap chain %ux%u", desc->Width, desc->Height);
  return true;
}

void CloseFgSwapChain() {
  FgState& s = State();
  if (!s.swapChain.context) return;
  if (s.context) DropContext(s);
  // Presents still queued on the runtime's pacing thread finish before its context goes.
  FfxHeader wait = {};
  wait.type = FFX_DESC_SWAPCHAIN_WAIT;
  Dispatch(&s.swapChain.context, &wait);
  DestroyContext(&s.swapChain.context);
  s.swapChain.swapChain = nullptr;
  s.preparedThisFrame = false;
  s.configuredOn = false;
  UpscalerLog("fg: frame generation swap chain closed");
}

MovraBool PrepareFrameGen(ID3D12Device* device, const FrameGenInputs* inputs) {
  FgState& s = State();
  if (!s.swapChain.context || !inputs) return false;
  if (s.preparedThisFrame) return s.configuredOn;

  if (s.context) {
    const bool same = s.key.displayWidth == inputs->displayWidth &&
                      s.key.displayHeight == inputs->displayHeight &&
                      s.key.depthInverted == inputs->depthInverted;
    if (!same) {
      if (s.creationFailed) return false;
      DropContext(s);
    }
  } else if (s.creationFailed) {
    return false;
  }
  if (!s.context && !CreateFrameGenContext(s, device, *inputs)) return false;

  ++s.frameId;
  s.preparedThisFrame = true;
  if (!ConfigureFrameGen(s, true, inputs->rectLeft, inputs->rectTop, inputs->rectWidth,
                         inputs->rectHeight))
    return false;

  FfxFrameGenPrepareDesc d = {};
  d.header.type = FFX_DESC_FRAMEGEN_PREPARE;
  d.frameId = s.frameId;
  d.flags = 0;
  d.commandList = inputs->commandList;
  d.renderSize = {inputs->renderWidth, inputs->renderHeight};
  d.jitterOffset = {inputs->jitterX, inputs->jitterY};
  d.motionVectorScale = {inputs->motionScaleX, inputs->motionScaleY};
  d.frameTimeDeltaMs = inputs->frameTimeMs;
  d.reset = inputs->reset ? 1 : 0;
  d.cameraNear = 0.1f;
  d.cameraFar = 10000.0f;
  d.cameraFovAngleVertical = 1.0f;
  d.viewSpaceToMetersFactor = 1.0f;
  d.depth = DescribeFfxResource(inputs->depth, FFX_STATE_COMPUTE_READ);
  d.motionVectors = DescribeFfxResource(inputs->motionVectors, FFX_STATE_COMPUTE_READ);
  d.cameraPosition = {0.0f, 0.0f, 0.0f};
  d.cameraUp = {0.0f, 1.0f, 0.0f};
  d.cameraRight = {1.0f, 0.0f, 0.0f};
  d.cameraForward = {0.0f, 0.0f, 1.0f};
  const FfxReturnCode result = Dispatch(&s.context, &d.header);
  if (result == FFX_OK) return true;
  if (s.prepareFailures < kLoggedFailures) {
    ++s.prepareFailures;
    UpscalerLog("fg: prepare failed (%d)", static_cast<int>(result));
  }
  ConfigureFrameGen(s, false, inputs->rectLeft, inputs->rectTop, inputs->rectWidth,
                    inputs->rectHeight);
  return false;
}

void FinishFgFrame() {
  FgState& s = State();
  if (s.context && !s.preparedThisFrame && s.configuredOn) {
    ++s.frameId;
    ConfigureFrameGen(s, false, 0, 0, s.key.displayWidth, s.key.displayHeight);
  }
  s.preparedThisFrame = false;
}

}  // namespace quab2gpu

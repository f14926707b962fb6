// DLSS frame generation through Streamline (see dlss_frame_gen.h). The interposer is trusted
// only with a valid NVIDIA signature: without one (or without the file) the start fails once
// with its line and every later swap-chain request answers false without one. The operations
// share the state without a lock and rely on the host's frame order.
#include "dlss_frame_gen.h"

#include <d3d12.h>
#include <dxgi1_6.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dlss_identity.h"
#include "features.h"
#include "plugin_folder.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

// The limit holds for each kind of call by itself: constants, tags and options have their own
// counters in the state, so each can log three lines.
constexpr unsigned kLoggedCallFailures = 3;
constexpr unsigned kForwardedStreamlineLines = 40;
constexpr uint64_t kSlInitFlags = 0x85;
constexpr uint32_t kSlRenderApiD3d12 = 1;
constexpr uint32_t kSlLogDefault = 1, kSlLogVerbose = 2;
constexpr uint32_t kReflexLowLatency = 1;
constexpr uint32_t kDlssgOff = 0, kDlssgOn = 1;
// The value of D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE. The depth and motion vector
// textures are reported to Streamline in this state, so the host must have them in it when it
// calls SetDlssgFrameData.
constexpr uint32_t kStateNonPixelShaderResource = 0x40;

// One count for the process, independent of the StreamlineState in use.
unsigned& ForwardedStreamlineLines() {
  static unsigned lines = 0;
  return lines;
}

StreamlineState& ProcessState() {
  static StreamlineState state;
  return state;
}

// The viewport handle of every per-frame call: value 0.
SlViewport DlssgViewport() { return MakeSlRecord<SlViewport>(); }

// The record asks for one generated frame per rendered frame in both modes; only mode switches the
// generation on or off.
SlDlssgOptions DlssgOptions(uint32_t mode) {
  SlDlssgOptions options = MakeSlRecord<SlDlssgOptions>();
  options.mode = mode;
  options.numFramesToGenerate = 1;
  return options;
}

// Looks a feature function up on first use and keeps the answer in the state. asked is set before
// the lookup, so a failure is remembered too: cached stays null and there is no second try. A call
// before Streamline is bound would therefore lose the function for the life of the state. Callers
// must expect null.
template <typename Fn>
Fn FeatureFunction(StreamlineState& state, bool& asked, Fn& cached, uint32_t feature,
                   const char* name) {
  if (!asked) {
    asked = true;
    void* function = nullptr;
    if (GetSlFeatureFunction(state, feature, name, &function) == kSlOk && function)
      cached = reinterpret_cast<Fn>(function);
  }
  return cached;
}

SlReflexSetOptionsFn ReflexSetOptions(StreamlineState& s) {
  return FeatureFunction(s, s.reflexSetOptionsAsked, s.reflexSetOptions, kSlFeatureReflex,
                         "slReflexSetOptions");
}
SlReflexSleepFn ReflexSleep(StreamlineState& s) {
  return FeatureFunction(s, s.reflexSleepAsked, s.reflexSleep, kSlFeatureReflex, "slReflexSleep");
}
SlPclSetMarkerFn PclSetMarker(StreamlineState& s) {
  return FeatureFunction(s, s.pclSetMarkerAsked, s.pclSetMarker, kSlFeaturePcl, "slPCLSetMarker");
}
SlDlssgSetOptionsFn DlssgSetOptions(StreamlineState& s) {
  return FeatureFunction(s, s.dlssgSetOptionsAsked, s.dlssgSetOptions, kSlFeatureDlssg,
                         "slDLSSGSetOptions");
}

// The markers for this frame's token; quietly nothing when the function cannot be had.
void SetMarkers(StreamlineState& state, std::initializer_list<uint32_t> markers) {
  // The markers go out in the order of the list, all with the token in the state, so callers make
  // sure first that this frame has taken one.
  SlPclSetMarkerFn setMarker = PclSetMarker(state);
  if (!setMarker) return;
  for (uint32_t marker : markers) setMarker(marker, state.token);
}

// Resets only what belongs to one swap chain and its current frame. The start's result, the
// upgraded factory, the cached functions and the frame index survive, so another swap chain can be
// opened without starting Streamline again.
void ClearSwapChainState(StreamlineState& state) {
  state.swapChainOpen = false;
  state.optionsModeLastSet = 0;
  state.tokenTaken = false;
  state.tagsSet = false;
}

// Fills the slot with the export's address, or with null and one line naming the missing export.
template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (slot) return true;
  UpscalerLog("dlssg: sl.interposer.dll has no %s", name);
  return false;
}

// The chain of && stops at the first missing export, so one line is logged and the slots after it
// are not filled. A false answer makes the start fail, and ready, which guards the direct calls
// through these slots, stays false.
bool BindInterposer(StreamlineState& s, HMODULE module) {
  s.interposer = module;
  return Bind(module, "slInit", s.slInit) && Bind(module, "slShutdown", s.slShutdown) &&
         Bind(module, "slIsFeatureSupported", s.slIsFeatureSupported) &&
         Bind(module, "slSetFeatureLoaded", s.slSetFeatureLoaded) &&
         Bind(module, "slSetTagForFrame", s.slSetTagForFrame) &&
         Bind(module, "slSetConstants", s.slSetConstants) &&
         Bind(module, "slUpgradeInterface", s.slUpgradeInterface) &&
         Bind(module, "slGetFeatureFunction", s.slGetFeatureFunction) &&
         Bind(module, "slGetNewFrameToken", s.slGetNewFrameToken) &&
         Bind(module, "slSetD3DDevice", s.slSetD3DDevice);
}

// Binding, Streamline's start, the device, the support check and Reflex; true sets ready.
bool StartStreamline(StreamlineState& state, HMODULE module, ID3D12Device* device) {
  if (!BindInterposer(state, module)) return false;
  // Streamline looks for its plug-ins in the folder the interposer came from. The array is a local
  // that the preferences only point to, so it has to live through slInit.
  const wchar_t* pluginPaths[] = {state.folder.c_str()};
  static const uint32_t kFeatures[] = {kSlFeatureDlssg, kSlFeatureReflex, kSlFeaturePcl};
  SlPreferences preferences = MakeSlRecord<SlPreferences>();
  preferences.showConsole = 0;
  // Only the presence of the variable counts: MOVRA_DLSSG_VERBOSE=0 also selects the verbose
  // level.
  preferences.logLevel = std::getenv("MOVRA_DLSSG_VERBOSE") ? kSlLogVerbose : kSlLogDefault;
  preferences.pluginPaths = pluginPaths;
  preferences.pluginPathCount = 1;
  preferences.logCallback = &StreamlineLogCallback;
  preferences.flags = kSlInitFlags;
  preferences.featuresToLoad = kFeatures;
  preferences.featureCount = 3;
  preferences.applicationId = 0;
  preferences.engine = kMovraEngineCustom;
  preferences.engineVersion = kMovraEngineVersion;
  preferences.projectId = kMovraProjectId;
  preferences.renderApi = kSlRenderApiD3d12;
  SlResult result = state.slInit(&preferences, kSlSdkVersion);
  if (result != kSlOk) {
    UpscalerLog("dlssg: slInit failed (%d)", result);
    return false;
  }
  // The device is handed over after slInit and before the support check and the lookup of Reflex
  // functions, which belong to features working on that device.
  result = state.slSetD3DDevice(device);
  if (result != kSlOk) {
    UpscalerLog("dlssg: slSetD3DDevice failed (%d)", result);
    return false;
  }
  // Support is asked for the adapter the device runs on, identified by its LUID, so on a machine
  // with several GPUs the answer concerns the one that renders.
  LUID luid{};
  device->GetAdapterLuid(&luid);
  SlAdapterInfo adapter = MakeSlRecord<SlAdapterInfo>();
  adapter.luid = &luid;
  adapter.luidSize = sizeof luid;
  result = state.slIsFeatureSupported(kSlFeatureDlssg, &adapter);
  if (result != kSlOk) {
    UpscalerLog(
        "dlssg: DLSS frame generation not supported here (%d): needs an RTX 40/50, a "
        "recent driver and hardware-accelerated GPU scheduling (Windows: Settings > "
        "System > Display > Graphics)",
        result);
    return false;
  }
  // Reflex is switched to low latency here once. If that fails, or the function is missing, the
  // failure is logged and the start still succeeds; a missing function is reported as
  // kSlMissingFunction so that both cases share one line.
  SlReflexOptions reflex = MakeSlRecord<SlReflexOptions>();
  reflex.mode = kReflexLowLatency;
  SlReflexSetOptionsFn setReflex = ReflexSetOptions(state);
  result = setReflex ? setReflex(&reflex) : kSlMissingFunction;
  if (result != kSlOk) UpscalerLog("dlssg: Reflex options failed (%d)", result);
  // Set only after every required step, so a failure further up leaves attempted true and ready
  // false, the pair on which Start refuses all later requests.
  state.ready = true;
  UpscalerLog("dlssg: Streamline ready");
  return true;
}

// Steps after a ready start: close an open swap chain, load DLSS-G, upgrade the factory once and
// make the swap chain through it.
bool OpenDlssgSwapChain(StreamlineState& state, IDXGIFactory* factory, ID3D12CommandQueue* queue,
                        HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out) {
  // Closing first sends the mode "off" for the old swap chain and clears its frame flags, so
  // nothing of it carries over into the new one.
  if (state.swapChainOpen) CloseDlssgSwapChain(state);
  // DLSS-G has to be loaded before the factory and the swap chain are made through Streamline.
  // Each failure below unloads it again, so it stays loaded only with an open swap chain.
  SlResult result = state.slSetFeatureLoaded(kSlFeatureDlssg, true);
  if (result != kSlOk) {
    UpscalerLog("dlssg: DLSS-G could not be loaded (%d)", result);
    return false;
  }
  // The upgraded factory is kept in the state with its reference, so later openings reuse it and
  // do not look at their factory argument.
  if (!state.upgradedFactory) {
    // The upgrade takes over the reference given to it: on success the object it leaves holds
    // it (the proxy, or the factory itself where nothing is interposed).
    void* object = factory;
    result = kSlMissingFunction;  // no factory to upgrade
    if (factory) {
      // This extra reference is the one the upgrade takes over, leaving the caller's own count
      // untouched. QueryInterface then adds a reference for the state, and the Release below drops
      // the one handed over. If the upgrade fails and leaves the pointer alone, the same Release
      // simply undoes this AddRef.
      factory->AddRef();
      result = state.slUpgradeInterface(&object);
    }
    IDXGIFactory2* upgraded = nullptr;
    if (object) {
      IUnknown* held = static_cast<IUnknown*>(object);
      if (result == kSlOk && FAILED(held->QueryInterface(__uuidof(IDXGIFactory2),
                                                         reinterpret_cast<void**>(&upgraded))))
        upgraded = nullptr;
      if (factory) held->Release();
    }
    // An upgrade that succeeds but offers no IDXGIFactory2 is turned into an error, so the check
    // below covers both cases and the log does not show a success code.
    if (result == kSlOk && !upgraded) result = kSlMissingFunction;
    if (result != kSlOk) {
      UpscalerLog("dlssg: DXGI factory proxy failed (%d)", result);
      state.slSetFeatureLoaded(kSlFeatureDlssg, false);
      return false;
    }
    state.upgradedFactory = upgraded;
  }
  // CreateSwapChainForHwnd yields an IDXGISwapChain1, while the host wants version 4. The query
  // adds a reference and the Release drops the first one, so exactly one is left, and it passes to
  // the caller through out. A null desc never reaches the factory and counts as E_POINTER.
  IDXGISwapChain1* made = nullptr;
  HRESULT hr = desc ? state.upgradedFactory->CreateSwapChainForHwnd(queue, window, desc, nullptr,
                                                                    nullptr, &made)
                    : E_POINTER;
  IDXGISwapChain4* swapChain = nullptr;
  if (SUCCEEDED(hr) && made) {
    hr = made->QueryInterface(__uuidof(IDXGISwapChain4), reinterpret_cast<void**>(&swapChain));
    made->Release();
  } else if (SUCCEEDED(hr)) {
    // A success code without an object becomes an error, so the line below logs a failure code for
    // it.
    hr = E_POINTER;
  }
  if (FAILED(hr) || !swapChain) {
    UpscalerLog("dlssg: swap chain through Streamline failed (%08lX)",
                static_cast<unsigned long>(hr));
    state.slSetFeatureLoaded(kSlFeatureDlssg, false);
    return false;
  }
  state.swapChainOpen = true;
  // A new swap chain starts with generation off, which matches the recorded mode 0; the first
  // frame with tags then counts as a change in SetDlssgOptions and switches it on.
  state.optionsModeLastSet = 0;
  state.tokenTaken = false;
  state.tagsSet = false;
  *out = swapChain;
  UpscalerLog("dlssg: DLSS frame generation swap chain %ux%u", desc->Width, desc->Height);
  return true;
}

// The start around a loader: loader(state) finds, checks and loads the interposer (null on
// failure, its line logged).
template <typename Loader>
bool Start(StreamlineState& state, const std::wstring& folder, IDXGIFactory* factory,
           ID3D12CommandQueue* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
           IDXGISwapChain4** out, Loader loader) {
  // Once out is known to be valid it is cleared before anything can fail, so the caller finds null
  // there after every other false answer.
  if (!out) return false;
  *out = nullptr;
  if (!queue) return false;
  ID3D12Device* device = nullptr;
  // GetDevice returns a reference of its own, so each path from here on releases the device
  // exactly once.
  if (FAILED(queue->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device))) ||
      !device)
    return false;
  // After a successful start the loader and the folder no longer matter; a further request only
  // opens a swap chain, even when an earlier opening failed.
  if (state.ready) {
    device->Release();
    return OpenDlssgSwapChain(state, factory, queue, window, desc, out);
  }
  if (state.attempted) {
    device->Release();
    return false;
  }
  // Set before the loader runs, so a missing or refused interposer is not looked for again. A
  // request that failed above, such as one with a null queue, does not use up the single try.
  state.attempted = true;
  state.folder = folder;
  HMODULE module = loader();
  // With no module StartStreamline is skipped: the loader has already logged the reason.
  const bool started = module && StartStreamline(state, module, device);
  device->Release();
  if (!started) return false;
  return OpenDlssgSwapChain(state, factory, queue, window, desc, out);
}

}  // namespace

bool StartDlssg(StreamlineState& state, const std::wstring& folder, IDXGIFactory* factory,
                ID3D12CommandQueue* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                IDXGISwapChain4** out) {
  // The lambda captures by reference, which holds because Start calls it before returning and
  // keeps no copy.
  return Start(state, folder, factory, queue, window, desc, out, [&]() -> HMODULE {
    if (folder.empty()) {
      // A cut module path names another folder: nothing is looked for in it.
      UpscalerLog(
          "dlssg: the path of this module cannot be had whole: sl.interposer.dll not "
          "loaded");
      return nullptr;
    }
    const std::wstring path = folder + L"\\sl.interposer.dll";
    // The file is looked for separately so that a missing one gets its own line instead of being
    // reported as a failed signature.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      UpscalerLog(
          "dlssg: sl.interposer.dll not found beside the renderer: DLSS frame generation "
          "unavailable");
      return nullptr;
    }
    // The signature has to be checked before the load, because LoadLibraryExW already runs the
    // DLL's entry code.
    if (!InterposerSignedByNvidia(path)) {
      UpscalerLog("dlssg: sl.interposer.dll is not signed by NVIDIA: not loaded");
      return nullptr;
    }
    // With a full path this flag makes Windows search the DLL's own folder for the libraries it
    // depends on, in place of the folder of the running program.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
      UpscalerLog("dlssg: sl.interposer.dll could not be loaded (Windows error %lu)",
                  static_cast<unsigned long>(GetLastError()));
    return module;
  });
}

bool StartDlssgWithInterposer(StreamlineState& state, HMODULE interposer,
                              const std::wstring& folder, IDXGIFactory* factory,
                              ID3D12CommandQueue* queue, HWND window,
                              const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out) {
  // The module comes ready loaded from the caller, so the file and signature checks of StartDlssg
  // do not take place here. A null module fails the start without a line, and it uses up the one
  // try as well.
  return Start(state, folder, factory, queue, window, desc, out, [&] { return interposer; });
}

SlResult GetSlFeatureFunction(StreamlineState& state, uint32_t feature, const char* name,
                              void** out) {
  // Before BindInterposer has filled the slot there is nothing to call, which is reported like a
  // function that Streamline does not have.
  if (!state.slGetFeatureFunction) return kSlMissingFunction;
  return state.slGetFeatureFunction(feature, name, out);
}

void StreamlineLogCallback(uint32_t type, const char* message) {
  // Messages of type 0 are dropped before the count, so they do not use up the 40 lines kept for
  // warnings and errors.
  if (type == 0) return;
  unsigned& lines = ForwardedStreamlineLines();
  if (lines >= kForwardedStreamlineLines) return;
  ++lines;
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  UpscalerLog("dlssg: streamline %s: %s", type == 2 ? "error" : "warning", text.c_str());
}

// Turns generation off while Streamline still knows the viewport, then clears the state whatever
// the result, so a second call does nothing. It leaves DLSS-G loaded and the swap chain's
// references to the caller; UnloadDlssg does the unloading.
void CloseDlssgSwapChain(StreamlineState& state) {
  if (!state.swapChainOpen) return;
  if (SlDlssgSetOptionsFn setOptions = DlssgSetOptions(state)) {
    const SlViewport viewport = DlssgViewport();
    const SlDlssgOptions options = DlssgOptions(kDlssgOff);
    setOptions(&viewport, &options);
  }
  ClearSwapChainState(state);
  UpscalerLog("dlssg: DLSS frame generation swap chain closed");
}

void UnloadDlssg(StreamlineState& state) {
  // Does nothing while a swap chain is open, so CloseDlssgSwapChain has to come first. ready also
  // guarantees that the function slot is filled. The next opening loads DLSS-G again.
  if (state.ready && !state.swapChainOpen) state.slSetFeatureLoaded(kSlFeatureDlssg, false);
}

// Opens the frame: the token taken here is what SetDlssgFrameData, SetDlssgOptions and
// EndDlssgPresent work with, in that order. The index keeps rising across swap chains, so a number
// is not used twice within one state.
void BeginDlssgFrame(StreamlineState& state) {
  if (!state.swapChainOpen) return;
  ++state.frameIndex;
  SlFrameToken* token = nullptr;
  if (state.slGetNewFrameToken(&token, &state.frameIndex) != kSlOk || !token) {
    // Without a token the frame goes on without Streamline: the frame data is refused and no
    // markers are sent.
    state.tokenTaken = false;
    return;
  }
  state.token = token;
  state.tokenTaken = true;
  state.tagsSet = false;
  // The environment is read at the first frame that gets a token; later changes to the variable
  // have no effect.
  if (!state.noSleepRead) {
    state.noSleepRead = true;
    state.noSleep = std::getenv("MOVRA_DLSSG_NO_SLEEP") != nullptr;
  }
  // The sleep comes before the simulation marker, so the time Reflex holds the frame back is not
  // counted as part of its work.
  if (!state.noSleep)
    if (SlReflexSleepFn sleep = ReflexSleep(state)) sleep(state.token);
  // Simulation is marked as an empty span, start and end together. The render submission opened
  // here is ended by SetDlssgOptions just before the present.
  SetMarkers(state, {kSlSimulationStart, kSlSimulationEnd, kSlRenderSubmitStart});
}

// Hands over the constants and then the two textures for the frame's token. Only when both are
// accepted is tagsSet true, and that is what lets SetDlssgOptions switch generation on. A repeated
// call in the same frame answers true without sending anything; after a failure it may be tried
// again.
bool SetDlssgFrameData(StreamlineState& state, const FrameGenInputs* inputs) {
  if (!state.swapChainOpen || !state.tokenTaken || !inputs) return false;
  if (state.tagsSet) return true;
  const float width = static_cast<float>(inputs->renderWidth);
  const float height = static_cast<float>(inputs->renderHeight);
  // A size of 0 divides as 1.
  const float safeWidth = inputs->renderWidth ? width : 1.0f;
  const float safeHeight = inputs->renderHeight ? height : 1.0f;
  SlConstants constants = MakeSlRecord<SlConstants>();
  SlFloat4x4 identity = {};
  // The elements 0, 5, 10 and 15 are the diagonal of the 4x4 matrix.
  for (int i = 0; i < 4; ++i) identity.m[i * 5] = 1.0f;
  constants.cameraViewToClip = identity;
  constants.clipToCameraView = identity;
  constants.clipToLensClip = identity;
  // Identity here states no camera movement between frames; cameraMotionIncluded below says that
  // the motion vectors already contain it.
  constants.clipToPrevClip = identity;
  constants.prevClipToClip = identity;
  constants.jitterOffset = {inputs->jitterX, inputs->jitterY};
  // Dividing by the render size turns pixels into fractions of the frame. With a width of 1280 and
  // a motion scale of 1 the factor is 1/1280, so a vector of 64 pixels becomes 0.05.
  constants.mvecScale = {inputs->motionScaleX / safeWidth, inputs->motionScaleY / safeHeight};
  constants.cameraPinholeOffset = {0.0f, 0.0f};
  constants.cameraPos = {0.0f, 0.0f, 0.0f};
  constants.cameraUp = {0.0f, 1.0f, 0.0f};
  constants.cameraRight = {1.0f, 0.0f, 0.0f};
  constants.cameraFwd = {0.0f, 0.0f, 1.0f};
  constants.cameraNear = 0.1f;
  constants.cameraFar = 10000.0f;
  constants.cameraFov = 1.0f;
  // Only the divisor needs the replacement: 1920x1080 gives about 1.78, and a width of 0 gives 0.
  constants.cameraAspectRatio = width / safeHeight;
  constants.motionVectorsInvalidValue = 0.0f;
  constants.depthInverted = inputs->depthInverted ? 1 : 0;
  constants.cameraMotionIncluded = 1;
  constants.motionVectors3D = 0;
  constants.reset = inputs->reset ? 1 : 0;
  constants.orthographicProjection = 0;
  constants.motionVectorsDilated = 0;
  constants.motionVectorsJittered = 0;
  constants.minRelativeLinearDepthObjectSeparation = 40.0f;
  const SlViewport viewport = DlssgViewport();
  SlResult result = state.slSetConstants(&constants, state.token, &viewport);
  if (result != kSlOk) {
    if (state.constantsFailures < kLoggedCallFailures) {
      ++state.constantsFailures;
      UpscalerLog("dlssg: constants failed (%d)", result);
    }
    return false;
  }
  // Each tag points to the resource record of the same index, so both arrays must stay in place
  // until slSetTagForFrame has returned.
  SlResource resources[2];
  SlResourceTag tags[2];
  ID3D12Resource* natives[2] = {inputs->depth, inputs->motionVectors};
  const uint32_t bufferTypes[2] = {kSlBufferDepth, kSlBufferMotionVectors};
  for (int i = 0; i < 2; ++i) {
    resources[i] = MakeSlRecord<SlResource>();
    resources[i].type = kSlResourceTexture2D;
    resources[i].native = natives[i];
    resources[i].state = kStateNonPixelShaderResource;
    tags[i] = MakeSlRecord<SlResourceTag>();
    tags[i].resource = &resources[i];
    tags[i].bufferType = bufferTypes[i];
    // The contents are declared valid only at the time of this call, so the host may reuse the
    // textures later in the frame; the command list passed below goes with that.
    tags[i].lifecycle = kSlValidOnlyNow;
    tags[i].extent = {0, 0, inputs->renderWidth, inputs->renderHeight};
  }
  result = state.slSetTagForFrame(state.token, &viewport, tags, 2, inputs->commandList);
  if (result != kSlOk) {
    if (state.tagsFailures < kLoggedCallFailures) {
      ++state.tagsFailures;
      UpscalerLog("dlssg: tags failed (%d)", result);
    }
    return false;
  }
  state.tagsSet = true;
  return true;
}

// Called after the frame data and before the present. A frame without tags turns generation off,
// so Streamline does not generate from inputs it was not given.
void SetDlssgOptions(StreamlineState& state) {
  if (!state.swapChainOpen) return;
  const uint32_t mode = state.tagsSet ? kDlssgOn : kDlssgOff;
  // Options are sent only on a change: with tags in frames 1 and 2 but not in 3, "on" goes out in
  // frame 1, nothing in 2 and "off" in 3. A failure leaves the recorded mode as it was, so the
  // next frame tries again.
  if (mode != state.optionsModeLastSet) {
    SlDlssgSetOptionsFn setOptions = DlssgSetOptions(state);
    const SlViewport viewport = DlssgViewport();
    const SlDlssgOptions options = DlssgOptions(mode);
    const SlResult result = setOptions ? setOptions(&viewport, &options) : kSlMissingFunction;
    if (result == kSlOk) {
      state.optionsModeLastSet = mode;
    } else if (state.optionsFailures < kLoggedCallFailures) {
      ++state.optionsFailures;
      UpscalerLog("dlssg: options failed (%d)", result);
    }
  }
  if (state.tokenTaken) SetMarkers(state, {kSlRenderSubmitEnd, kSlPresentStart});
}

void EndDlssgPresent(StreamlineState& state) {
  if (state.swapChainOpen && state.tokenTaken) SetMarkers(state, {kSlPresentEnd});
  // Cleared even when no marker was sent, so a token or tags cannot serve a second present; the
  // next frame needs its own BeginDlssgFrame.
  state.tokenTaken = false;
  state.tagsSet = false;
}

MovraBool StartDlssg(IDXGIFactory* factory, ID3D12CommandQueue* queue, HWND window,
                     const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain4** out) {
  StreamlineState& state = ProcessState();
  // The folder is looked up once, at the first try.
  const std::wstring folder = state.attempted ? state.folder : PluginFolder();
  return StartDlssg(state, folder, factory, queue, window, desc, out);
}

// These overloads, like the start above, tie the exports to the one process-wide state; the work
// is done by the versions that take a state.
void CloseDlssgSwapChain() { CloseDlssgSwapChain(ProcessState()); }
void UnloadDlssg() { UnloadDlssg(ProcessState()); }
void BeginDlssgFrame() { BeginDlssgFrame(ProcessState()); }
MovraBool SetDlssgFrameData(const FrameGenInputs* inputs) {
  return SetDlssgFrameData(ProcessState(), inputs);
}
void SetDlssgOptions() { SetDlssgOptions(ProcessState()); }
void EndDlssgPresent() { EndDlssgPresent(ProcessState()); }

}  // namespace quab2gpu

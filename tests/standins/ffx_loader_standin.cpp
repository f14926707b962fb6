// A stand-in for the FidelityFX loader amd_fidelityfx_loader_dx12.dll, which this machine lacks:
// it answers movra-upscalers' calls as a script tells it and keeps a trace of what it was asked.
// It records nothing on command lists and touches no resource.
//
// The script is the environment variable MOVRA_FFX_SCRIPT, read at every call, items split by
// ';':
//   versions=ID:NAME|ID:NAME|ID:   the upscaler versions listed (an empty name is a nameless
//                                  entry); without the item one version, "1: FSR 3.1.4 (stand-in)"
//   query=N                        result of every version query (0 by default)
//   create=R,R,...                 results of the successive upscale context creations, then 0
//   dispatch=R,R,...               results of the successive upscale dispatches, then 0
//   swapchain=R,R,...              results of the successive frame-generation swap chains, then 0
//   fgcreate=R,R,...               results of the successive frame-generation contexts, then 0
//   configure=R,R,...              results of the successive configures, then 0
//   prepare=R,R,...                results of the successive frame-generation prepares, then 0
//   generate=R,R,...               results of the successive generation dispatches, then 0
// A result may be "throw": the call throws a C++ exception instead.
// A frame-generation swap chain that succeeds is a plain swap chain of the system's DXGI for the
// window; the generation callback that a configure registers is called by
// MovraFfxStandinGenerate, as the runtime's pacing would call it.
// The trace (one line a call) is read through MovraFfxStandinTrace, and appended to the file that
// MOVRA_FFX_TRACE names when it is set.
#include <windows.h>

#include <dxgi1_5.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#define FFX_API_ENTRY extern "C" __declspec(dllexport)
#include "ffx_api.h"

namespace {

struct Standin {
  std::string trace;
  unsigned creates = 0;
  unsigned dispatches = 0;
  unsigned swapChains = 0;
  unsigned fgCreates = 0;
  unsigned configures = 0;
  unsigned prepares = 0;
  unsigned generates = 0;
  // What the last configure that switched generation on registered; cleared by one that did not.
  FfxFrameGenerationCallback callback = nullptr;
  void* callbackContext = nullptr;
  uintptr_t nextContext = 1;
  std::vector<std::string> names;  // storage of the listed names
  FfxUpscaleDispatchDesc lastUpscale = {};
  FfxUpscaleCreateDesc lastCreate = {};
  FfxBackendDx12Desc lastBackend = {};
  uint64_t lastVersion = 0;  // 0: no version override
};
Standin& State() {
  static Standin state;
  return state;
}

std::string Env(const char* name) {
  char buffer[4096];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// The value of `key=` in the script, and whether the item is there.
bool ScriptItem(const char* key, std::string& value) {
  const std::string script = Env("MOVRA_FFX_SCRIPT");
  const std::string prefix = std::string(key) + "=";
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    const std::string item = script.substr(start, end - start);
    if (item.rfind(prefix, 0) == 0) {
      value = item.substr(prefix.size());
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The index-th entry of a comma list item; "0" past its end or without the item.
std::string ListEntry(const char* key, unsigned index) {
  std::string list;
  if (!ScriptItem(key, list)) return "0";
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(',', start);
    entries.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return index < entries.size() && !entries[index].empty() ? entries[index] : "0";
}

FfxReturnCode Result(const std::string& entry, const char* call) {
  if (entry == "throw") throw std::runtime_error(call);
  return static_cast<FfxReturnCode>(std::strtol(entry.c_str(), nullptr, 0));
}

void Trace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  State().trace += line;
  State().trace += '\n';
  const std::string path = Env("MOVRA_FFX_TRACE");
  if (!path.empty()) {
    if (FILE* file = std::fopen(path.c_str(), "a")) {
      std::fprintf(file, "%s\n", line);
      std::fclose(file);
    }
  }
}

const FfxHeader* Find(const FfxHeader* chain, uint64_t type) {
  for (; chain; chain = chain->next)
    if (chain->type == type) return chain;
  return nullptr;
}

unsigned Id(const FfxContext* context) {
  return context ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(*context)) : 0;
}

FfxReturnCode CreateSwapChain(FfxContext* context, FfxHeader* desc) {
  Standin& s = State();
  const FfxReturnCode result = Result(ListEntry("swapchain", s.swapChains++), "ffxCreateContext");
  const auto* create = reinterpret_cast<const FfxSwapChainForHwndDesc*>(desc);
  const auto* version =
      reinterpret_cast<const FfxVersionFieldDesc*>(Find(desc, FFX_DESC_SWAPCHAIN_VERSION));
  const unsigned width = create->desc ? create->desc->Width : 0;
  const unsigned height = create->desc ? create->desc->Height : 0;
  if (result != FFX_OK) {
    Trace("create swapchain failed %u", result);
    return result;
  }
  IDXGIFactory2* factory = nullptr;
  IDXGISwapChain1* chain = nullptr;
  IDXGISwapChain4* chain4 = nullptr;
  HRESULT hr = E_POINTER;
  if (create->factory && create->queue && create->desc && create->swapChain)
    hr = create->factory->QueryInterface(__uuidof(IDXGIFactory2),
                                         reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr))
    hr = factory->CreateSwapChainForHwnd(reinterpret_cast<IUnknown*>(create->queue),
                                         create->window, create->desc, create->fullscreenDesc,
                                         nullptr, &chain);
  if (SUCCEEDED(hr))
    hr = chain->QueryInterface(__uuidof(IDXGISwapChain4), reinterpret_cast<void**>(&chain4));
  if (chain) chain->Release();
  if (factory) factory->Release();
  if (FAILED(hr)) {
    Trace("create swapchain %ux%u: DXGI failed %08lx", width, height,
          static_cast<unsigned long>(hr));
    return 2;
  }
  *create->swapChain = chain4;
  *context = reinterpret_cast<FfxContext>(s.nextContext++);
  Trace("create swapchain #%u %ux%u windowed %d version 0x%x", Id(context), width, height,
        create->fullscreenDesc ? create->fullscreenDesc->Windowed : -1,
        version ? version->value : 0u);
  return FFX_OK;
}

FfxReturnCode CreateFrameGen(FfxContext* context, FfxHeader* desc) {
  Standin& s = State();
  const FfxReturnCode result = Result(ListEntry("fgcreate", s.fgCreates++), "ffxCreateContext");
  const auto* create = reinterpret_cast<const FfxFrameGenCreateDesc*>(desc);
  const auto* backend =
      reinterpret_cast<const FfxBackendDx12Desc*>(Find(desc, FFX_DESC_BACKEND_DX12));
  const auto* version =
      reinterpret_cast<const FfxVersionFieldDesc*>(Find(desc, FFX_DESC_FRAMEGEN_VERSION));
  if (result != FFX_OK) {
    Trace("create framegen failed %u", result);
    return result;
  }
  *context = reinterpret_cast<FfxContext>(s.nextContext++);
  Trace("create framegen #%u flags 0x%x display %ux%u max render %ux%u format %u%s version 0x%x",
        Id(context), create->flags, create->displaySize.width, create->displaySize.height,
        create->maxRenderSize.width, create->maxRenderSize.height, create->backBufferFormat,
        backend && backend->device ? "" : " no backend", version ? version->value : 0u);
  return FFX_OK;
}

}  // namespace

FFX_API_ENTRY FfxReturnCode ffxQuery(FfxContext* context, FfxHeader* desc) {
  if (!desc || desc->type != FFX_DESC_QUERY_VERSIONS || context) return 1;
  auto* query = reinterpret_cast<FfxQueryVersionsDesc*>(desc);
  const FfxReturnCode result = Result(ListEntry("query", 0), "ffxQuery");
  if (result != FFX_OK || !query->count) return result;
  Standin& s = State();
  std::string list = "1:FSR 3.1.4 (stand-in)";
  ScriptItem("versions", list);
  std::vector<uint64_t> ids;
  std::vector<bool> named;
  s.names.clear();
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('|', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    const size_t colon = entry.find(':');
    ids.push_back(std::strtoull(entry.c_str(), nullptr, 0));
    const std::string name = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
    named.push_back(!name.empty());
    s.names.push_back(name);
    start = end + 1;
  }
  if (!query->versionIds || !query->versionNames) {
    *query->count = ids.size();
    Trace("query versions of 0x%llx: %zu", static_cast<unsigned long long>(query->createDescType),
          ids.size());
    return FFX_OK;
  }
  const size_t n = ids.size() < *query->count ? ids.size() : *query->count;
  for (size_t i = 0; i < n; ++i) {
    query->versionIds[i] = ids[i];
    query->versionNames[i] = named[i] ? s.names[i].c_str() : nullptr;
  }
  *query->count = n;
  return FFX_OK;
}

FFX_API_ENTRY FfxReturnCode ffxCreateContext(FfxContext* context, FfxHeader* desc,
                                             const FfxAllocationCallbacks*) {
  Standin& s = State();
  if (!context || !desc) return 1;
  if (desc->type == FFX_DESC_SWAPCHAIN_FOR_HWND) return CreateSwapChain(context, desc);
  if (desc->type == FFX_DESC_FRAMEGEN_CREATE) return CreateFrameGen(context, desc);
  const unsigned index = s.creates++;
  const FfxReturnCode result = Result(ListEntry("create", index), "ffxCreateContext");
  if (desc->type == FFX_DESC_UPSCALE_CREATE) {
    const auto* create = reinterpret_cast<const FfxUpscaleCreateDesc*>(desc);
    const auto* backend =
        reinterpret_cast<const FfxBackendDx12Desc*>(Find(desc, FFX_DESC_BACKEND_DX12));
    const auto* version =
        reinterpret_cast<const FfxVersionOverrideDesc*>(Find(desc, FFX_DESC_VERSION_OVERRIDE));
    s.lastCreate = *create;
    s.lastBackend = backend ? *backend : FfxBackendDx12Desc{};
    s.lastVersion = version ? version->versionId : 0;
    if (result != FFX_OK) {
      Trace("create upscale failed %u", result);
      return result;
    }
    *context = reinterpret_cast<FfxContext>(s.nextContext++);
    if (version)
      Trace("create upscale #%u flags 0x%x %ux%u -> %ux%u version %llu%s", Id(context),
            create->flags, create->maxRenderSize.width, create->maxRenderSize.height,
            create->maxUpscaleSize.width, create->maxUpscaleSize.height,
            static_cast<unsigned long long>(version->versionId), backend ? "" : " no backend");
    else
      Trace("create upscale #%u flags 0x%x %ux%u -> %ux%u default version%s", Id(context),
            create->flags, create->maxRenderSize.width, create->maxRenderSize.height,
            create->maxUpscaleSize.width, create->maxUpscaleSize.height,
            backend ? "" : " no backend");
    return FFX_OK;
  }
  Trace("create 0x%llx %s", static_cast<unsigned long long>(desc->type),
        result == FFX_OK ? "made" : "failed");
  if (result == FFX_OK) *context = reinterpret_cast<FfxContext>(s.nextContext++);
  return result;
}

FFX_API_ENTRY FfxReturnCode ffxDestroyContext(FfxContext* context, const FfxAllocationCallbacks*) {
  Trace("destroy #%u", Id(context));
  if (context) *context = nullptr;
  return FFX_OK;
}

FFX_API_ENTRY FfxReturnCode ffxConfigure(FfxContext* context, const FfxHeader* desc) {
  Standin& s = State();
  if (!desc || desc->type != FFX_DESC_FRAMEGEN_CONFIGURE) {
    Trace("configure #%u 0x%llx", Id(context),
          static_cast<unsigned long long>(desc ? desc->type : 0));
    return FFX_OK;
  }
  const auto* d = reinterpret_cast<const FfxFrameGenConfigureDesc*>(desc);
  const FfxReturnCode result = Result(ListEntry("configure", s.configures++), "ffxConfigure");
  const bool callback = d->frameGenerationCallback != nullptr;
  const bool ownContext = d->frameGenerationCallbackUserContext == context;
  Trace("configure #%u %s rect %d,%d %dx%d frame %llu flags %u%s%s%s: %u", Id(context),
        d->frameGenerationEnabled ? "on" : "off", d->generationRect.left, d->generationRect.top,
        d->generationRect.width, d->generationRect.height,
        static_cast<unsigned long long>(d->frameId), d->flags,
        callback ? (ownContext ? " callback" : " callback of another context") : "",
        d->swapChain ? "" : " no swapchain", d->presentCallback ? " present callback" : "", result);
  if (result == FFX_OK) {
    s.callback = d->frameGenerationEnabled ? d->frameGenerationCallback : nullptr;
    s.callbackContext =
        d->frameGenerationEnabled ? d->frameGenerationCallbackUserContext : nullptr;
  }
  return result;
}

FFX_API_ENTRY FfxReturnCode ffxDispatch(FfxContext* context, const FfxHeader* desc) {
  Standin& s = State();
  if (!desc) return 1;
  if (desc->type == FFX_DESC_UPSCALE_DISPATCH) {
    const unsigned index = s.dispatches++;
    s.lastUpscale = *reinterpret_cast<const FfxUpscaleDispatchDesc*>(desc);
    const FfxReturnCode result = Result(ListEntry("dispatch", index), "ffxDispatch");
    Trace("dispatch upscale #%u %ux%u -> %ux%u reset %u: %u", Id(context),
          s.lastUpscale.renderSize.width, s.lastUpscale.renderSize.height,
          s.lastUpscale.upscaleSize.width, s.lastUpscale.upscaleSize.height, s.lastUpscale.reset,
          result);
    return result;
  }
  if (desc->type == FFX_DESC_FRAMEGEN_PREPARE) {
    const auto* d = reinterpret_cast<const FfxFrameGenPrepareDesc*>(desc);
    const FfxReturnCode result = Result(ListEntry("prepare", s.prepares++), "ffxDispatch");
    Trace("dispatch prepare #%u frame %llu render %ux%u jitter %.2f,%.2f mv %.0fx%.0f "
          "%.1f ms reset %u depth %ux%u state %u mv %ux%u state %u: %u",
          Id(context), static_cast<unsigned long long>(d->frameId), d->renderSize.width,
          d->renderSize.height, d->jitterOffset.x, d->jitterOffset.y, d->motionVectorScale.x,
          d->motionVectorScale.y, d->frameTimeDeltaMs, d->reset, d->depth.description.width,
          d->depth.description.height, d->depth.state, d->motionVectors.description.width,
          d->motionVectors.description.height, d->motionVectors.state, result);
    return result;
  }
  if (desc->type == FFX_DESC_FRAMEGEN_DISPATCH) {
    const FfxReturnCode result = Result(ListEntry("generate", s.generates++), "ffxDispatch");
    Trace("dispatch generate #%u: %u", Id(context), result);
    return result;
  }
  Trace("dispatch #%u 0x%llx: %u", Id(context), static_cast<unsigned long long>(desc->type), 0u);
  return FFX_OK;
}

// For the tests: what the runtime's pacing does for a frame to generate, calling the callback
// the last configure registered; 0xFFFFFFFF when none is registered.
extern "C" __declspec(dllexport) FfxReturnCode MovraFfxStandinGenerate() {
  const Standin& s = State();
  if (!s.callback) {
    Trace("generate: no callback");
    return 0xFFFFFFFFu;
  }
  FfxHeader dispatch = {};
  dispatch.type = FFX_DESC_FRAMEGEN_DISPATCH;
  return s.callback(&dispatch, s.callbackContext);
}

// For the tests: the trace so far, and the last upscale creation and dispatch as received.
extern "C" __declspec(dllexport) const char* MovraFfxStandinTrace() {
  return State().trace.c_str();
}
extern "C" __declspec(dllexport) void MovraFfxStandinLastUpscale(FfxUpscaleCreateDesc* create,
                                                                 FfxBackendDx12Desc* backend,
                                                                 uint64_t* version,
                                                                 FfxUpscaleDispatchDesc* dispatch) {
  const Standin& s = State();
  if (create) *create = s.lastCreate;
  if (backend) *backend = s.lastBackend;
  if (version) *version = s.lastVersion;
  if (dispatch) *dispatch = s.lastUpscale;
}

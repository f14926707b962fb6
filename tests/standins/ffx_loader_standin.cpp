// A stand-in for the FidelityFX loader amd_fidelityfx_loader_dx12.dll, which this machine lacks:
// it answers movra-upscalers' calls as a script tells it and keeps a trace of what it was asked.
// It records nothing on command lists and touches no resource.
//
// The script is the environment variable MOVRA_FFX_SCRIPT, read at every call, items split by
// ';':
//   versions=ID:NAME|ID:NAME|ID:   the upscaler versions listed (an empty name is a nameless
//                                  entry); without the item one version, "1: FSR 3.1.4 (stand-in)"
//   query=N                        result of every version query (0 by default)
//   create=R,R,...                 results of the successive context creations, then 0
//   dispatch=R,R,...               results of the successive dispatches, then 0
// A result may be "throw": the call throws a C++ exception instead.
// The trace (one line a call) is read through MovraFfxStandinTrace, and appended to the file that
// MOVRA_FFX_TRACE names when it is set.
#include <windows.h>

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
  const unsigned index = s.creates++;
  const FfxReturnCode result = Result(ListEntry("create", index), "ffxCreateContext");
  if (!context || !desc) return 1;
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
  Trace("configure #%u 0x%llx", Id(context),
        static_cast<unsigned long long>(desc ? desc->type : 0));
  return FFX_OK;
}

FFX_API_ENTRY FfxReturnCode ffxDispatch(FfxContext* context, const FfxHeader* desc) {
  Standin& s = State();
  const unsigned index = s.dispatches++;
  if (!desc) return 1;
  if (desc->type == FFX_DESC_UPSCALE_DISPATCH) {
    s.lastUpscale = *reinterpret_cast<const FfxUpscaleDispatchDesc*>(desc);
    const FfxReturnCode result = Result(ListEntry("dispatch", index), "ffxDispatch");
    Trace("dispatch upscale #%u %ux%u -> %ux%u reset %u: %u", Id(context),
          s.lastUpscale.renderSize.width, s.lastUpscale.renderSize.height,
          s.lastUpscale.upscaleSize.width, s.lastUpscale.upscaleSize.height, s.lastUpscale.reset,
          result);
    return result;
  }
  const FfxReturnCode result = Result(ListEntry("dispatch", index), "ffxDispatch");
  Trace("dispatch #%u 0x%llx: %u", Id(context), static_cast<unsigned long long>(desc->type),
        result);
  return result;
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

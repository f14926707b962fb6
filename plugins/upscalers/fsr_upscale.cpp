// FSR 3 / FSR 4 upscaling through the FidelityFX loader. One upscale context serves both; it is
// keyed on the sizes, quality, HDR, depth direction and the FSR 4 wish, and made again when any
// of them changes. A replaced context may still be in use by frames on the GPU, so it waits on a
// retire list for eight more evaluations before it is destroyed. A failed creation or an
// exception out of the runtime ends FSR for the process.
#include <d3d12.h>
#include <dxgi1_4.h>

#include <cstring>
#include <string>
#include <vector>

#include "features.h"
#include "ffx_api.h"
#include "fsr_resource.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

// Evaluations a replaced context outlives, and how many dispatch failures are logged.
constexpr int kRetireEvaluations = 8;
constexpr unsigned kLoggedDispatchFailures = 3;
// The result an exception out of the runtime counts as.
constexpr FfxReturnCode kThrown = 1;
// The most upscaler versions read from the runtime's list.
constexpr uint64_t kMaxVersions = 64;

// The settings the live context was made with. It keeps its last values while no context exists,
// so a null context has to be checked before the key means anything.
struct FsrContextKey {
  uint32_t renderWidth = 0, renderHeight = 0, outputWidth = 0, outputHeight = 0, quality = 0;
  uint8_t hdr = 0, depthInverted = 0;
  uint16_t byte22 = 0;  // stored, never compared
  uint8_t fsr4Wish = 0;
};

// The countdown is the number of later evaluations still to begin, counting the one that destroys
// the context.
struct RetiredContext {
  FfxContext context;
  int countdown;
};

struct FsrState {
  FfxContext context = nullptr;
  FsrContextKey key;
  // Freed at exit; the contexts on it are left to the process teardown.
  std::vector<RetiredContext> retired;
  // Once set, it stays set: every later evaluation returns false before touching the runtime.
  bool disabled = false;
  // Latches at the first HDR frame and is not cleared afterwards.
  bool hdrSeen = false;
  bool fsr4Decided = false;
  bool fsr4Wish = false;
  bool versionsLogged = false;
  bool fsr4MissingLogged = false;
  unsigned dispatchFailures = 0;
};
// One state for the whole process, built on first use. Nothing here locks it, so evaluations must
// not overlap.
FsrState& State() {
  static FsrState state;
  return state;
}

// The id means something only when `found` is set; otherwise the context is created without naming
// a version.
struct PickedVersion {
  bool found = false;
  uint64_t id = 0;
  bool fsr4Found = false;
};

// Takes a name that contains "FSR 4" or "FSR4", or one that starts with the bare number: "4.0.2"
// counts, "3.1.4" does not. A null name counts as not FSR 4.
bool NameIsFsr4(const char* name) {
  if (!name) return false;
  if (std::strstr(name, "FSR 4") || std::strstr(name, "FSR4")) return true;
  return name[0] == '4' && name[1] == '.';
}

// MOVRA_FSR_VERSION, empty when unset.
std::string VersionOverride() {
  char small[64];
  const DWORD n = GetEnvironmentVariableA("MOVRA_FSR_VERSION", small, sizeof small);
  if (n == 0) return {};
  if (n < sizeof small) return std::string(small, n);
  // When the buffer is too small, the call returns the size needed with the terminator. A
  // 70-character value gives n = 71, and the second call then returns 70, which becomes the
  // length. If the value grew between the calls, `got` is no longer below n and the result is
  // empty.
  std::string value(n, '\0');
  const DWORD got = GetEnvironmentVariableA("MOVRA_FSR_VERSION", value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// Turns an exception into a plain failure code, so a throwing query ends as "no version found" and
// does not itself disable FSR.
FfxReturnCode QueryVersions(FfxQueryVersionsDesc& query) {
  try {
    return ffxQuery(nullptr, &query.header);
  } catch (...) {
    return kThrown;
  }
}

// Asks the runtime twice: first with null arrays to learn the count, then with arrays of that size
// to get ids and names. The first entry that fits is taken, so the order of the runtime's list
// decides between several matches.
PickedVersion PickFsrVersion(ID3D12Device* device, bool wish) {
  FsrState& s = State();
  PickedVersion picked;
  uint64_t count = 0;
  FfxQueryVersionsDesc query = {};
  query.header.type = FFX_DESC_QUERY_VERSIONS;
  query.createDescType = FFX_DESC_UPSCALE_CREATE;
  query.device = device;
  query.count = &count;
  if (QueryVersions(query) != FFX_OK || count == 0) return picked;
  // `query.count` points at this variable, so the capped value is also the capacity the second
  // query sees.
  if (count > kMaxVersions) count = kMaxVersions;
  std::vector<uint64_t> ids(count, 0);
  std::vector<const char*> names(count, nullptr);
  query.versionIds = ids.data();
  query.versionNames = names.data();
  if (QueryVersions(query) != FFX_OK) return picked;
  // The runtime says how many it wrote; never more than the arrays hold.
  if (count > ids.size()) count = ids.size();

  // A context can be made many times and each creation may pick twice, so the full list is printed
  // only once.
  if (!s.versionsLogged) {
    s.versionsLogged = true;
    for (uint64_t i = 0; i < count; ++i)
      UpscalerLog("fsr: upscaler version %llu: %s", static_cast<unsigned long long>(ids[i]),
                  names[i] ? names[i] : "?");
  }

  const std::string wanted = VersionOverride();
  for (uint64_t i = 0; i < count; ++i) {
    // An override replaces the FSR 3/4 choice altogether: any name containing its text matches,
    // whatever `wish` says. Without one, an entry matches when its kind equals the wish, so an
    // unnamed entry can be picked only for FSR 3.
    const bool match = !wanted.empty() ? names[i] && std::strstr(names[i], wanted.c_str())
                                       : NameIsFsr4(names[i]) == wish;
    if (!match) continue;
    UpscalerLog("fsr: using %s", names[i] ? names[i] : "?");
    picked.found = true;
    picked.id = ids[i];
    picked.fsr4Found = true;
    return picked;
  }
  if (!wish && wanted.empty())
    UpscalerLog("fsr: no non-ML upscaler version listed; the SDK default may be FSR 4");
  return picked;
}

// Retired contexts count down one evaluation; those at the end of their wait are destroyed.
void AgeRetired(FsrState& s) {
  // Compacts in place: `kept` never runs ahead of the entry being read, so survivors move down in
  // order without allocating.
  size_t kept = 0;
  for (RetiredContext& entry : s.retired) {
    // Starting from 8, seven evaluations lower the count to 1 and the eighth destroys the context.
    if (entry.countdown-- <= 1) {
      try {
        ffxDestroyContext(&entry.context, nullptr);
      } catch (...) {
      }
      continue;
    }
    s.retired[kept++] = entry;
  }
  s.retired.resize(kept);
}

// Names only the first difference found, for the log. Its last answer stands for everything not
// tested above it, so a field added to KeyMatches needs its own case here or it is reported as
// quality or depth.
const char* NewContextReason(const FsrState& s, const UpscaleSizes& sizes, uint8_t hdr,
                             bool wish) {
  const FsrContextKey& k = s.key;
  if (!s.context) return "first context";
  if (k.fsr4Wish != wish) return "FSR 3/4 switched";
  if (k.renderWidth != sizes.renderWidth || k.renderHeight != sizes.renderHeight)
    return "render size changed";
  if (k.outputWidth != sizes.outputWidth || k.outputHeight != sizes.outputHeight)
    return "output size changed";
  if (k.hdr != hdr) return "scene became HDR";
  return "quality or depth flags changed";
}

bool KeyMatches(const FsrContextKey& k, const UpscaleSizes& sizes, uint8_t hdr, bool wish) {
  return k.renderWidth == sizes.renderWidth && k.renderHeight == sizes.renderHeight &&
         k.outputWidth == sizes.outputWidth && k.outputHeight == sizes.outputHeight &&
         k.quality == sizes.quality && k.hdr == hdr && k.depthInverted == sizes.depthInverted &&
         k.fsr4Wish == static_cast<uint8_t>(wish);
}

// Makes the context for `sizes`; false (with its line, and FSR disabled) when it cannot be had.
bool CreateContext(FsrState& s, ID3D12Device* device, const UpscaleSizes& sizes, uint8_t hdr,
                   bool wish) {
  PickedVersion picked = PickFsrVersion(device, wish);
  // With a wish for FSR 4 and no match, the pick is repeated for FSR 3. If that finds nothing
  // either, creation still goes ahead with the runtime's own default.
  const bool fsr4Missing = wish && !picked.fsr4Found;
  if (fsr4Missing) {
    if (!s.fsr4MissingLogged) {
      s.fsr4MissingLogged = true;
      UpscalerLog("fsr4: this GPU and driver list no FSR 4 version; using FSR 3");
    }
    picked = PickFsrVersion(device, false);
  }

  FfxVersionOverrideDesc version = {};
  version.header.type = FFX_DESC_VERSION_OVERRIDE;
  version.versionId = picked.id;
  FfxBackendDx12Desc backend = {};
  backend.header.type = FFX_DESC_BACKEND_DX12;
  // The descriptors form a chain: create, then backend, then the version if one was picked. They
  // live on this stack frame, which covers the create call that reads them.
  backend.header.next = picked.found ? &version.header : nullptr;
  backend.device = device;
  FfxUpscaleCreateDesc create = {};
  create.header.type = FFX_DESC_UPSCALE_CREATE;
  create.header.next = &backend.header;
  create.flags = (hdr ? FFX_UPSCALE_HIGH_DYNAMIC_RANGE : 0u) |
                 (sizes.depthInverted ? FFX_UPSCALE_DEPTH_INVERTED : 0u) |
                 FFX_UPSCALE_AUTO_EXPOSURE;
  // The maximum sizes are exactly the current ones, with no headroom, which is why any size change
  // needs a new context.
  create.maxRenderSize = {sizes.renderWidth, sizes.renderHeight};
  create.maxUpscaleSize = {sizes.outputWidth, sizes.outputHeight};

  FfxContext context = nullptr;
  FfxReturnCode result;
  try {
    result = ffxCreateContext(&context, &create.header, nullptr);
  } catch (...) {
    UpscalerLog("fsr3: ffxCreateContext threw; the device is probably lost");
    result = kThrown;
  }
  if (result != FFX_OK) {
    UpscalerLog("fsr3: create failed (%d): amd_fidelityfx_*_dx12.dll missing?",
                static_cast<int>(result));
    s.context = nullptr;
    s.disabled = true;
    return false;
  }
  s.context = context;
  s.key.renderWidth = sizes.renderWidth;
  s.key.renderHeight = sizes.renderHeight;
  s.key.outputWidth = sizes.outputWidth;
  s.key.outputHeight = sizes.outputHeight;
  s.key.quality = sizes.quality;
  s.key.hdr = hdr;
  s.key.depthInverted = sizes.depthInverted;
  s.key.byte22 = sizes.unused22;
  // Records what was asked for, not what runs. After a fallback to FSR 3 the next evaluation still
  // matches the key; storing the fallback would make a new context every frame.
  s.key.fsr4Wish = wish;
  UpscalerLog("%s: context ready%s%s", wish ? "fsr4" : "fsr3", fsr4Missing ? " (running FSR 3)" : "",
              hdr ? ", HDR" : "");
  return true;
}

bool Dispatch(FsrState& s, ID3D12GraphicsCommandList* list, const UpscaleSizes& sizes,
              const UpscaleInputs& inputs, float sharpness) {
  FfxUpscaleDispatchDesc d = {};
  d.header.type = FFX_DESC_UPSCALE_DISPATCH;
  d.commandList = list;
  // The states only tell the runtime what to expect; no barrier is recorded here, so the resources
  // must already be in them on this list.
  d.colour = DescribeFfxResource(inputs.colour, FFX_STATE_COMPUTE_READ);
  d.depth = DescribeFfxResource(inputs.depth, FFX_STATE_COMPUTE_READ);
  d.motionVectors = DescribeFfxResource(inputs.motionVectors, FFX_STATE_COMPUTE_READ);
  // An empty record: no exposure texture is supplied, and the context was created with auto
  // exposure.
  d.exposure = DescribeFfxResource(nullptr, 0);
  d.reactive = DescribeFfxResource(inputs.reactive, inputs.reactive ? FFX_STATE_COMPUTE_READ : 0);
  d.transparencyAndComposition = DescribeFfxResource(nullptr, 0);
  d.output = DescribeFfxResource(inputs.output, FFX_STATE_UNORDERED_ACCESS);
  d.jitterOffset = {inputs.jitterX, inputs.jitterY};
  d.motionVectorScale = {inputs.motionScaleX, inputs.motionScaleY};
  d.renderSize = {sizes.renderWidth, sizes.renderHeight};
  d.upscaleSize = {sizes.outputWidth, sizes.outputHeight};
  d.enableSharpening = sharpness > 0.0f;
  d.sharpness = sharpness;
  d.frameTimeDeltaMs = inputs.frameTimeMs;
  d.preExposure = 1.0f;
  d.reset = inputs.reset ? 1 : 0;
  d.cameraNear = 0.1f;
  d.cameraFar = 10000.0f;
  d.cameraFovAngleVertical = 1.0f;
  d.viewSpaceToMetersFactor = 1.0f;
  d.flags = 0;

  FfxReturnCode result;
  try {
    // A throw disables FSR for good, while an ordinary error code only fails this evaluation and
    // the next one tries again.
    result = ffxDispatch(&s.context, &d.header);
  } catch (...) {
    UpscalerLog("fsr3: ffxDispatch threw; the device is probably lost");
    s.disabled = true;
    result = kThrown;
  }
  if (result == FFX_OK) return true;
  if (s.dispatchFailures < kLoggedDispatchFailures) {
    ++s.dispatchFailures;
    UpscalerLog("fsr3: dispatch failed (%d)", static_cast<int>(result));
  }
  return false;
}

// The adapter of the device, for the decision's line; false when it cannot be had.
bool AdapterIds(ID3D12Device* device, UINT& vendor, UINT& id) {
  // `vendor` and `id` are written only on success. The factory and adapter references taken below
  // are released before returning.
  if (!device) return false;
  LUID luid;
  device->GetAdapterLuid(&luid);
  IDXGIFactory4* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory4), reinterpret_cast<void**>(&factory))) ||
      !factory)
    return false;
  IDXGIAdapter1* adapter = nullptr;
  const HRESULT hr =
      factory->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&adapter));
  bool ok = false;
  if (SUCCEEDED(hr) && adapter) {
    DXGI_ADAPTER_DESC1 desc;
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      vendor = desc.VendorId;
      id = desc.DeviceId;
      ok = true;
    }
    adapter->Release();
  }
  factory->Release();
  return ok;
}

}  // namespace

MovraBool EnableFsr4(ID3D12Device* device) {
  FsrState& s = State();
  // The first call decides for the process; later changes to the variable have no effect.
  if (s.fsr4Decided) return s.fsr4Wish;
  char value[4] = {};
  const DWORD n = GetEnvironmentVariableA("MOVRA_FSR4", value, sizeof value);
  // Only the first character is tested: "1" turns FSR 4 on, while "0" or an unset variable leaves
  // it off.
  s.fsr4Wish = n > 0 && value[0] == '1';
  s.fsr4Decided = true;
  const char* text = s.fsr4Wish ? "enabled (MOVRA_FSR4=1)"
                                : "off by default, using FSR 3 (MOVRA_FSR4=1 to try it)";
  UINT vendor = 0, id = 0;
  if (AdapterIds(device, vendor, id))
    UpscalerLog("fsr: adapter %04x:%04x, FSR 4 %s", vendor, id, text);
  else
    UpscalerLog("fsr: FSR 4 %s", text);
  return s.fsr4Wish;
}

MovraBool EvaluateFsr(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                      const UpscaleSizes* sizes, const UpscaleInputs* inputs, float sharpness,
                      bool wish) {
  FsrState& s = State();
  if (s.disabled || !sizes || !inputs) return false;
  // Room for every context a burst of changes can retire, so a frame never allocates here.
  if (s.retired.capacity() < kRetireEvaluations + 1) s.retired.reserve(kRetireEvaluations + 1);
  // Ageing comes before this call can retire anything, so a context replaced now keeps its full
  // wait. With at most one retired per call, the list holds no more than eight.
  AgeRetired(s);

  // HDR can only go from off to on, so a scene that alternates costs one new context rather than
  // one per switch.
  const uint8_t hdr = (s.hdrSeen || sizes->hdr) ? 1 : 0;
  s.hdrSeen = hdr != 0;
  if (!s.context || !KeyMatches(s.key, *sizes, hdr, wish)) {
    UpscalerLog("%s: new context (%s): %ux%u -> %ux%u", wish ? "fsr4" : "fsr3",
                NewContextReason(s, *sizes, hdr, wish), sizes->renderWidth, sizes->renderHeight,
                sizes->outputWidth, sizes->outputHeight);
    // The old context is moved to the retire list before the new one is attempted, so a failed
    // creation leaves none live.
    if (s.context) {
      s.retired.push_back({s.context, kRetireEvaluations});
      s.context = nullptr;
    }
    if (!CreateContext(s, device, *sizes, hdr, wish)) return false;
  }
  return Dispatch(s, list, *sizes, *inputs, sharpness);
}

}  // namespace quab2gpu

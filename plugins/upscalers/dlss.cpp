// DLSS super resolution through the NGX layer (see dlss.h). The shipped layer finds no runtime,
// so the start fails as on a machine without an NVIDIA RTX GPU: one line, then false from every
// call without further lines.
#include "dlss.h"

#include <windows.h>

#include <cstring>

#include "dlss_identity.h"
#include "features.h"
#include "plugin_folder.h"
#include "upscaler_log.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kNgxSdkVersion = 0x15;
constexpr unsigned kForwardedNgxLines = 40;
constexpr unsigned kLoggedEvaluateFailures = 3;
// The part of UpscaleSizes the feature is keyed on: sizes, quality, HDR and depth direction.
constexpr size_t kFeatureKeyBytes = 22;
// Low-resolution motion vectors (2) and automatic exposure (64).
constexpr int32_t kCreateFlagsBase = 66;

// A function-local static gives one count for the whole process, so every DlssState draws on the
// same allowance of forwarded lines.
unsigned& ForwardedNgxLines() {
  static unsigned lines = 0;
  return lines;
}

DlssState& ProcessState() {
  static DlssState state;
  return state;
}

// On success GetTempPathW returns the length without the terminator, so n is the exact length of
// the string. It returns 0 on failure and the size it needs when the buffer is too small; both
// cases fall back to the current directory.
std::wstring DataPath() {
  wchar_t buffer[MAX_PATH] = L".";
  const DWORD n = GetTempPathW(MAX_PATH, buffer);
  // A longer path than the buffer leaves it unfilled: the preset stays.
  if (n == 0 || n >= MAX_PATH) return L".";
  return std::wstring(buffer, n);
}

// Writes an explicit null under each name. The same block serves every creation and evaluation, so
// an input that is not supplied is stated as absent and not left to whatever the block holds.
void SetNullResources(NgxLayer& ngx, NgxParameters* block, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) ngx.SetResource(block, names[i], nullptr);
}

// Writes the complete set of evaluation entries on every call, so no frame depends on what an
// earlier one left in the block. The block must be the one StartDlss stored; results of the
// setters are not looked at.
void SetEvaluationParameters(NgxLayer& ngx, NgxParameters* block, const UpscaleSizes& sizes,
                             const UpscaleInputs& inputs) {
  ngx.SetResource(block, "Color", inputs.colour);
  ngx.SetResource(block, "Output", inputs.output);
  ngx.SetResource(block, "Depth", inputs.depth);
  ngx.SetResource(block, "MotionVectors", inputs.motionVectors);
  ngx.SetFloat(block, "Jitter.Offset.X", inputs.jitterX);
  ngx.SetFloat(block, "Jitter.Offset.Y", inputs.jitterY);
  ngx.SetFloat(block, "Sharpness", 0.0f);
  ngx.SetInt(block, "Reset", inputs.reset);
  // A scale of 0 would cancel all motion, so it is taken as not given and becomes 1, separately
  // for each axis: (0, -1) is passed on as (1, -1).
  ngx.SetFloat(block, "MV.Scale.X", inputs.motionScaleX == 0.0f ? 1.0f : inputs.motionScaleX);
  ngx.SetFloat(block, "MV.Scale.Y", inputs.motionScaleY == 0.0f ? 1.0f : inputs.motionScaleY);
  static const char* const kUnusedMasks[] = {
      "TransparencyMask",       "ExposureTexture",    "DLSS.Input.Bias.Current.Color.Mask",
      "GBuffer.Albedo",         "GBuffer.Roughness",  "GBuffer.Metallic",
      "GBuffer.Specular",       "GBuffer.Subsurface", "GBuffer.Normals",
      "GBuffer.ShadingModelId", "GBuffer.MaterialId", "GBuffer.Attrib.8",
      "GBuffer.Attrib.9",       "GBuffer.Attrib.10",  "GBuffer.Attrib.11",
      "GBuffer.Attrib.12",      "GBuffer.Attrib.13",  "GBuffer.Attrib.14",
      "GBuffer.Attrib.15"};
  SetNullResources(ngx, block, kUnusedMasks, sizeof kUnusedMasks / sizeof kUnusedMasks[0]);
  ngx.SetUnsigned(block, "TonemapperType", 0);
  static const char* const kUnusedBuffers[] = {"MotionVectors3D", "IsParticleMask",
                                               "AnimatedTextureMask", "DepthHighRes",
                                               "Position.ViewSpace"};
  SetNullResources(ngx, block, kUnusedBuffers, sizeof kUnusedBuffers / sizeof kUnusedBuffers[0]);
  ngx.SetFloat(block, "FrameTimeDeltaInMsec", inputs.frameTimeMs);
  static const char* const kUnusedHits[] = {"RayTracingHitDistance", "MotionVectorsReflection"};
  SetNullResources(ngx, block, kUnusedHits, sizeof kUnusedHits / sizeof kUnusedHits[0]);
  // Every region starts at the top left corner. Together with the render dimensions set below,
  // this makes DLSS read exactly renderWidth x renderHeight texels even where the textures are
  // larger.
  static const char* const kSubrectBases[] = {"DLSS.Input.Color.Subrect.Base.X",
                                              "DLSS.Input.Color.Subrect.Base.Y",
                                              "DLSS.Input.Depth.Subrect.Base.X",
                                              "DLSS.Input.Depth.Subrect.Base.Y",
                                              "DLSS.Input.MV.Subrect.Base.X",
                                              "DLSS.Input.MV.Subrect.Base.Y",
                                              "DLSS.Input.Translucency.Subrect.Base.X",
                                              "DLSS.Input.Translucency.Subrect.Base.Y",
                                              "DLSS.Input.Bias.Current.Color.Subrect.Base.X",
                                              "DLSS.Input.Bias.Current.Color.Subrect.Base.Y",
                                              "DLSS.Output.Subrect.Base.X",
                                              "DLSS.Output.Subrect.Base.Y"};
  for (const char* name : kSubrectBases) ngx.SetUnsigned(block, name, 0);
  ngx.SetUnsigned(block, "DLSS.Render.Subrect.Dimensions.Width", sizes.renderWidth);
  ngx.SetUnsigned(block, "DLSS.Render.Subrect.Dimensions.Height", sizes.renderHeight);
  // Both exposure factors are neutral, as the feature is created with automatic exposure and no
  // exposure texture is passed.
  ngx.SetFloat(block, "DLSS.Pre.Exposure", 1.0f);
  ngx.SetFloat(block, "DLSS.Exposure.Scale", 1.0f);
  ngx.SetInt(block, "DLSS.Indicator.Invert.X.Axis", 0);
  ngx.SetInt(block, "DLSS.Indicator.Invert.Y.Axis", 0);
}

// Makes the feature on the caller's command list and records the sizes it belongs to. EvaluateDlss
// releases the old feature first, because the handle in the state is overwritten here without a
// look at its former value.
bool CreateFeature(DlssState& state, NgxLayer& ngx, ID3D12GraphicsCommandList* list,
                   const UpscaleSizes& sizes) {
  NgxParameters* block = state.block;
  ngx.SetUnsigned(block, "CreationNodeMask", 1);
  ngx.SetUnsigned(block, "VisibilityNodeMask", 1);
  ngx.SetUnsigned(block, "Width", sizes.renderWidth);
  ngx.SetUnsigned(block, "Height", sizes.renderHeight);
  ngx.SetUnsigned(block, "OutWidth", sizes.outputWidth);
  ngx.SetUnsigned(block, "OutHeight", sizes.outputHeight);
  ngx.SetInt(block, "PerfQualityValue", NgxQualityFor(sizes.quality));
  // The flags are added up, which equals OR-ing them because no bit occurs twice: HDR is 1,
  // inverted depth 8 and the base 66 is 2 + 64. HDR with inverted depth gives 1 + 8 + 66 = 75;
  // neither gives 66.
  ngx.SetInt(block, "DLSS.Feature.Create.Flags",
             (sizes.hdr ? 1 : 0) + 8 * (sizes.depthInverted ? 1 : 0) + kCreateFlagsBase);
  ngx.SetInt(block, "DLSS.Enable.Output.Subrects", 0);
  NgxFeature* feature = nullptr;
  const NgxResult result = ngx.CreateFeature(list, kNgxFeatureSuperSampling, block, &feature);
  if (NgxFailed(result)) {
    UpscalerLog("dlss: create failed (%08X) for %ux%u -> %ux%u", result, sizes.renderWidth,
                sizes.renderHeight, sizes.outputWidth, sizes.outputHeight);
    // A failed creation switches DLSS off for good: StartDlss only answers after its first call,
    // so nothing sets available again, and EvaluateDlss stops at its first check instead of trying
    // and logging every frame.
    state.available = false;
    return false;
  }
  state.feature.handle = feature;
  // The whole struct is copied byte for byte, so the later memcmp over the first kFeatureKeyBytes
  // compares like with like.
  std::memcpy(&state.feature.sizes, &sizes, sizeof sizes);
  UpscalerLog("dlss: %ux%u -> %ux%u, quality %u%s", sizes.renderWidth, sizes.renderHeight,
              sizes.outputWidth, sizes.outputHeight, sizes.quality, sizes.hdr ? ", HDR" : "");
  return true;
}

}  // namespace

// The two scales run in different orders, so the value cannot be passed through: 0, 1, 2, 3, 4
// become 5, 2, 1, 0, 3.
int32_t NgxQualityFor(uint32_t quality) {
  switch (quality) {
    case 0:
      return 5;  // DLAA
    case 1:
      return 2;  // max quality
    case 2:
      return 1;  // balanced
    case 3:
      return 0;  // max performance
    case 4:
      return 3;  // ultra performance
    default:
      return 2;
  }
}

void DlssNgxLogCallback(const char* message, int, int) {
  unsigned& lines = ForwardedNgxLines();
  // The count is tested before it is raised, so it stops at 40 and cannot wrap however many
  // messages NGX sends.
  if (lines >= kForwardedNgxLines) return;
  ++lines;
  UpscalerLog("ngx: %s", message ? message : "");
}

// Everything hangs on attempted, which is set before the first step that can fail: whatever the
// outcome, NGX is started at most once per state and a failure is logged once. The device pointer
// is stored without a reference of its own.
bool StartDlss(DlssState& state, NgxLayer& ngx, ID3D12Device* device, const std::wstring& folder) {
  if (state.attempted) return state.available;
  state.attempted = true;
  state.device = device;
  if (folder.empty()) {
    // A cut module path names another folder: NGX is not started on it.
    UpscalerLog("dlss: the path of this module cannot be had whole: NGX not started");
    return false;
  }
  state.folder = folder;
  const std::wstring dataPath = DataPath();
  // The descriptor only borrows pointers to the search path array, the info record and the data
  // path, so these locals must stay alive at least through InitProjectId.
  const wchar_t* searchPaths[] = {state.folder.c_str()};
  NgxFeatureInfo info;
  info.searchPaths = searchPaths;
  info.searchPathCount = 1;
  info.logCallback = &DlssNgxLogCallback;
  info.minimumLogLevel = 1;
  NgxInitDesc desc;
  desc.projectId = kMovraProjectId;
  desc.engineType = kMovraEngineCustom;
  desc.engineVersion = kMovraEngineVersion;
  desc.dataPath = dataPath.c_str();
  desc.device = device;
  desc.featureInfo = &info;
  desc.sdkVersion = kNgxSdkVersion;
  const NgxResult init = ngx.InitProjectId(desc);
  if (NgxFailed(init)) {
    UpscalerLog(
        "dlss: NGX init failed (%08X): not an NVIDIA RTX GPU or driver, or nvngx_dlss.dll "
        "missing",
        init);
    return false;
  }
  NgxParameters* block = nullptr;
  const NgxResult capability = ngx.GetCapabilityParameters(&block);
  int32_t supported = 0, needsDriver = 0, featureInit = 0;
  if (!NgxFailed(capability) && block) {
    // The block is stored before support is known, so a block in the state does not mean that DLSS
    // can be used; available alone says that.
    state.block = block;
    // An entry that cannot be read counts as 0.
    if (NgxFailed(ngx.GetInt(block, "SuperSampling.Available", &supported))) supported = 0;
    if (NgxFailed(ngx.GetInt(block, "SuperSampling.NeedsUpdatedDriver", &needsDriver)))
      needsDriver = 0;
    if (NgxFailed(ngx.GetInt(block, "SuperSampling.FeatureInitResult", &featureInit)))
      featureInit = 0;
    // Only SuperSampling.Available decides. The driver and feature results are read merely to
    // explain a refusal in the line below.
    if (supported != 0) {
      state.available = true;
      UpscalerLog("dlss: ready");
      return true;
    }
  }
  UpscalerLog(
      "dlss: not available on this GPU%s (capability %08X, feature init %08X, dll folder "
      "%ls)",
      needsDriver != 0 ? " (needs a newer driver)" : "", capability,
      static_cast<uint32_t>(featureInit), state.folder.c_str());
  return false;
}

// Control runs from the key check through an optional re-creation to the parameters and the
// evaluation. StartDlss must have succeeded on the same state, since available guarantees that the
// block is there.
bool EvaluateDlss(DlssState& state, NgxLayer& ngx, ID3D12GraphicsCommandList* list,
                  const UpscaleSizes* sizes, const UpscaleInputs* inputs) {
  if (!state.available || !sizes || !inputs) return false;
  // The comparison stops after 22 bytes, so a change behind them keeps the feature. Going from
  // 1280x720 to 1920x1080 input differs within the key and leads to a new one.
  const bool same =
      state.feature.handle && std::memcmp(&state.feature.sizes, sizes, kFeatureKeyBytes) == 0;
  if (!same) {
    if (state.feature.handle) {
      ngx.ReleaseFeature(state.feature.handle);
      // Cleared before the creation, which may fail: otherwise the state would keep a handle that
      // has already been released.
      state.feature.handle = nullptr;
    }
    if (!CreateFeature(state, ngx, list, *sizes)) return false;
  }
  // This comes after the creation because both write to the same block.
  SetEvaluationParameters(ngx, state.block, *sizes, *inputs);
  const NgxResult result = ngx.EvaluateFeature(list, state.feature.handle, state.block);
  if (!NgxFailed(result)) return true;
  // Counting stops at the limit, so a lasting failure logs three lines in all. Unlike a failed
  // creation it leaves available set, and the next frame tries again with the same feature.
  if (state.evaluateFailures < kLoggedEvaluateFailures) {
    ++state.evaluateFailures;
    UpscalerLog("dlss: evaluate failed (%08X)", result);
  }
  return false;
}

MovraBool StartDlss(ID3D12Device* device) {
  DlssState& state = ProcessState();
  // Answering here keeps later calls from looking up the plug-in's folder again; the overload
  // below would give the same answer.
  if (state.attempted) return state.available;
  return StartDlss(state, SystemNgxLayer(), device, PluginFolder());
}

MovraBool EvaluateDlss(ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
                       const UpscaleInputs* inputs) {
  return EvaluateDlss(ProcessState(), SystemNgxLayer(), list, sizes, inputs);
}

}  // namespace quab2gpu

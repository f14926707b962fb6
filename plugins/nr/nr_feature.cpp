/*
 * Runs the neural pass on the host's command list. Start must succeed first: it starts the entry
 * layer, allocates one parameter block for creation and one for evaluation, then starts the
 * runtime. Each Evaluate then compares the size and preset with the live feature, makes a new one
 * if they differ, fills the evaluation block and records the pass. A replaced feature is not
 * released at once but kept for a number of evaluations, since command lists recorded earlier may
 * still use it. Shutdown releases what is left, features before the runtime and the blocks last.
 */
#include "nr_feature.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace quab2gpu {
namespace {

// The application's NGX identity, fixed at build; the upscaler plug-in's DLSS start uses the
// same project identifier.
constexpr const char* kNgxProjectId = "6f1d3a52-8c47-4e0b-9a2d-3b5c7e91f084";
constexpr const char* kNgxEngineVersion = "1.0";
constexpr unsigned long long kNgxApplicationId = 104857611ull;

constexpr uint32_t kNgxLogLines = 60;
// An evaluation that fails would otherwise log a line on every pass.
constexpr uint32_t kEvaluateFailureLines = 3;
constexpr size_t kNrLogBuffer = 512;

// NGX's log callback has no context: the sink of the last plug-in started, and the line count
// of the process.
struct NgxLogState {
  // Stored with release in Keep and loaded with acquire in the callback, so the callback may run
  // on another thread than the start.
  std::atomic<NrLogSinkFn> sink{nullptr};
  // Not reset by a new start: once the limit is reached, NGX's messages stay silent until the
  // process ends.
  std::atomic<uint32_t> lines{0};
};
NgxLogState& NgxLog() {
  static NgxLogState state;
  return state;
}

float Clamp01(float value) {
  // Written as a negated test because NaN fails every comparison; value <= 0 would let it through.
  if (!(value > 0.0f)) return 0.0f;  // also NaN
  return value < 1.0f ? value : 1.0f;
}

// Width over depth width, a depth size of 0 counting as 1, times the stored scale.
float MotionScale(uint32_t size, uint32_t depthSize, float scale) {
  // Converts motion from depth pixels to output pixels: width 3840 over depth width 1920 with a
  // stored scale of 1 gives 2. For a depth size of 0 the ratio is 1 and the stored scale passes
  // unchanged.
  const float ratio =
      depthSize == 0 ? 1.0f : static_cast<float>(size) / static_cast<float>(depthSize);
  return ratio * scale;
}

void SetNrResource(NgxParameters* block, const char* name, ID3D12Resource* resource,
                   uint32_t width, uint32_t height) {
  block->SetResource(name, resource);
  // The rectangle's names are the resource's name with a suffix, as in DLSSNR.ColorSubrectWidth;
  // the rectangle starts at 0,0 and has the size given.
  const std::string base(name);
  block->SetUnsigned((base + "SubrectBaseX").c_str(), 0);
  block->SetUnsigned((base + "SubrectBaseY").c_str(), 0);
  block->SetUnsigned((base + "SubrectWidth").c_str(), width);
  block->SetUnsigned((base + "SubrectHeight").c_str(), height);
}

// Given to the feature: the runtime asks the ratio of output to input, always 1 here.
extern "C" int32_t NrScalingRatioCallback(NgxParameters* block) {
  if (block) block->SetFloat("DLSSNR.ScalingRatio", 1.0f);
  return 1;
}

}  // namespace

// Only text that reads wholly as the number 1 selects the full preset: "1" and "01" do, while "2",
// "1x", null and empty text give the fast one. At most 7 characters are taken, so the number
// cannot overflow a long.
int32_t ParseNrPreset(const char* value) {
  if (!value) return kNrPresetFast;
  const size_t length = std::strlen(value);
  if (length < 1 || length > 7) return kNrPresetFast;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  return end == value + length && number == 1 ? kNrPresetFull : kNrPresetFast;
}

// Evaluate calls this on every pass, so a changed value replaces the live feature without a
// restart.
int32_t NrPresetFromEnvironment() { return ParseNrPreset(std::getenv("MOVRA_NR_PRESET")); }

const char* NgxResultName(uint32_t result) {
  static constexpr const char* kNames[] = {
      "FeatureNotSupported", "PlatformError",      "FeatureAlreadyExists",
      "FeatureNotFound",     "InvalidParameter",   "error",
      "NotInitialized",      "UnsupportedInputFormat", "error",
      "MissingInput",        "UnableToInitializeFeature", "OutOfDate",
      "OutOfGPUMemory",      "UnsupportedFormat",  "error",
      "error",               "Denied",             "NotImplemented"};
  if (result == kNgxSuccess) return "Success";
  // Codes follow the base one by one: 0xBAD00005 gives index 4, InvalidParameter. A code below the
  // base wraps to a huge unsigned index and falls to "error".
  const uint32_t index = result - kNgxFailBase;
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "error";
}

void NrNgxLogCallback(const char* message, int32_t, int32_t) {
  NgxLogState& state = NgxLog();
  const NrLogSinkFn sink = state.sink.load(std::memory_order_acquire);
  if (!sink || !message) return;
  // fetch_add answers the count before the addition, so 0 to 59 pass and 60 lines get out.
  // Messages without a sink returned above and use up none of them.
  if (state.lines.fetch_add(1, std::memory_order_relaxed) >= kNgxLogLines) return;
  char line[kNrLogBuffer];
  std::snprintf(line, sizeof line, "dlss5 ngx: %s", message);
  // Trailing line breaks are cut, as the sink is given one line per call.
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  sink(line);
}

void NrFeature::Log(const char* format, ...) const {
  if (!desc_.log) return;
  char message[kNrLogBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) return;
  // The prefix takes 7 characters and the message at most 511, which with the closing zero makes
  // 519 of the 520 bytes.
  char line[kNrLogBuffer + 8];
  std::snprintf(line, sizeof line, "dlss5: %s", message);
  desc_.log(line);
}

void NrFeature::Keep(const NrInitDesc& desc) {
  // A copy, so the caller's record need not outlive the call; Log and Shutdown read the sink and
  // the device from it later.
  std::memcpy(&desc_, &desc, sizeof desc_);
  NgxLog().sink.store(desc_.log, std::memory_order_release);
}

bool NrFeature::Start(const NrInitDesc& desc, const std::wstring& folder, NgxEntryLayer& layer,
                      const NgxRuntime& runtime) {
  Keep(desc);
  layer_ = &layer;
  runtime_ = runtime;
  folder_ = folder;
  // Points into the member, not the parameter, so it stays valid after the call; folder_ must not
  // change while this pointer is in use.
  searchPath_ = folder_.c_str();

  wchar_t dataPath[260] = L".";
  const DWORD n = GetTempPathW(260, dataPath);
  // GetTempPathW answers 0 on failure and the needed length when the buffer is too small; either
  // way the current directory is used.
  if (n == 0 || n >= 260) std::wcscpy(dataPath, L".");
  const NgxFeatureInfo info{&searchPath_, 1, &NrNgxLogCallback, 1};
  const uint32_t started = layer.InitProjectId(kNgxProjectId, kNgxEngineCustom, kNgxEngineVersion,
                                               dataPath, desc_.device, &info, kNgxSdkVersion);
  if (NgxFailed(started)) {
    Log("NGX could not start (%s, %08X): not an NVIDIA RTX GPU / driver", NgxResultName(started),
        started);
    return false;
  }
  ngxStarted_ = true;
  const uint32_t a = layer.AllocateParameters(&creation_);
  const uint32_t b = layer.AllocateParameters(&evaluation_);
  // A failure here or below leaves ready_ unset, so Evaluate refuses; a block that was allocated
  // is still freed by Shutdown.
  if (NgxFailed(a) || NgxFailed(b) || !creation_ || !evaluation_) {
    Log("NGX parameter blocks could not be allocated");
    return false;
  }
  const uint32_t result =
      runtime_.initExt(kNgxApplicationId, searchPath_, desc_.device, kNgxSdkVersion, nullptr);
  if (NgxFailed(result)) {
    Log("nvngx_dlssnr.dll could not start (%s, %08X)", NgxResultName(result), result);
    return false;
  }
  ready_ = true;
  Log("nvngx_dlssnr.dll loaded");
  return true;
}

void NrFeature::Retire(uint64_t number) {
  // With no live feature there is nothing to retire, which lets Evaluate call this without asking
  // first.
  if (!live_.handle) return;
  retired_.push_back({live_.handle, number});
  live_ = Live{};
}

void NrFeature::ReleaseRetired(uint64_t number) {
  // Compacts the list in place: entries to keep move to the front in their order, and the resize
  // drops the rest. An entry retired at evaluation 10 is released by the first evaluation whose
  // number exceeds 10 by more than kNrRetireEvaluations.
  size_t kept = 0;
  for (const Retired& entry : retired_) {
    if (number - entry.number > kNrRetireEvaluations)
      runtime_.releaseFeature(entry.handle);
    else
      retired_[kept++] = entry;
  }
  retired_.resize(kept);
}

bool NrFeature::Create(const NrInputs& inputs, int32_t preset) {
  NgxParameters* p = creation_;
  p->SetUnsigned("CreationNodeMask", 1);
  p->SetUnsigned("VisibilityNodeMask", 1);
  // Input and output get the same size under every name, with a ratio of 1: the pass does not
  // scale.
  p->SetUnsigned("Width", inputs.width);
  p->SetUnsigned("Height", inputs.height);
  for (const char* name : {"DLSSNR.Width", "DLSSNR.InputWidth", "DLSSNR.OutputWidth",
                           "DLSSNR.Output.Width"})
    p->SetUnsigned(name, inputs.width);
  for (const char* name : {"DLSSNR.Height", "DLSSNR.InputHeight", "DLSSNR.OutputHeight",
                           "DLSSNR.Output.Height"})
    p->SetUnsigned(name, inputs.height);
  p->SetUnsigned("DLSSNR.Upscaling", 0);
  p->SetFloat("DLSSNR.Scale", 1.0f);
  p->SetFloat("DLSSNR.ScalingRatio", 1.0f);
  p->SetPointer("DLSSNRComputeScalingRatioCallback",
                reinterpret_cast<void*>(&NrScalingRatioCallback));
  p->SetInt("DLSSNR.Hint.Render.Preset", preset);
  p->SetInt("PerfQualityValue", 1);

  NgxFeatureHandle* handle = nullptr;
  const uint32_t result =
      runtime_.createFeature(inputs.commandList, kNgxFeatureNeuralRendering, p, &handle);
  if (NgxFailed(result) || !handle) {
    live_ = Live{};
    // Remembers the failed size and preset so that Evaluate does not retry on each pass. After a
    // failure at 3840x2160, passes of that size and preset return false at once, while one at
    // 2560x1440 tries again. Only the last failure is kept.
    failed_ = true;
    failedWidth_ = inputs.width;
    failedHeight_ = inputs.height;
    failedPreset_ = preset;
    const bool gpu = result == kNgxFeatureNotSupported || result == kNgxUnableToInitializeFeature;
    Log("could not start at %ux%u: %s (%08X)%s", inputs.width, inputs.height,
        NgxResultName(result), result,
        gpu ? " - this nvngx_dlssnr.dll may not support this GPU (NVIDIA's own build needs an "
              "RTX 50)"
            : "");
    return false;
  }
  // No handle is lost by the overwrite, as Evaluate has retired the previous feature before it
  // calls Create.
  live_ = Live{handle, inputs.width, inputs.height, preset};
  failed_ = false;
  Log("running at %ux%u (%s model)", inputs.width, inputs.height,
      preset == kNrPresetFull ? "full" : "fast");
  return true;
}

bool NrFeature::Evaluate(const NrInputs& inputs) {
  if (!ready_ || inputs.kind != 1) return false;
  // Counts passes that fail later too; this number is the clock by which retired features age.
  const uint64_t n = ++evaluations_;
  ReleaseRetired(n);

  const int32_t preset = NrPresetFromEnvironment();
  const bool sameSize =
      live_.handle && live_.width == inputs.width && live_.height == inputs.height;
  if (!(sameSize && live_.preset == preset)) {
    // A live feature means that the last creation succeeded, so a preset change needs no look at
    // the remembered failure.
    if (live_.handle && live_.preset != preset) {
      Retire(n);
    } else {
      // No feature, or another size: a size whose creation failed waits for a change.
      if (failed_ && failedWidth_ == inputs.width && failedHeight_ == inputs.height &&
          failedPreset_ == preset)
        return false;
      Retire(n);
    }
    if (!Create(inputs, preset)) return false;
  }

  // The block is reused from pass to pass, so each value that depends on the inputs is set again
  // here.
  NgxParameters* p = evaluation_;
  p->SetUnsigned("CreationNodeMask", 1);
  p->SetUnsigned("VisibilityNodeMask", 1);
  SetNrResource(p, "DLSSNR.Color", inputs.colour, inputs.width, inputs.height);
  SetNrResource(p, "DLSSNR.Output", inputs.output, inputs.width, inputs.height);
  SetNrResource(p, "DLSSNR.Depth", inputs.depth, inputs.depthWidth, inputs.depthHeight);
  SetNrResource(p, "DLSSNR.MVec", inputs.motionVectors, inputs.depthWidth, inputs.depthHeight);
  p->SetFloat("DLSSNR.JitterOffsetX", 0.0f);
  p->SetFloat("DLSSNR.JitterOffsetY", 0.0f);
  p->SetFloat("DLSSNR.MVecScaleX",
              MotionScale(inputs.width, inputs.depthWidth, inputs.motionScaleX));
  p->SetFloat("DLSSNR.MVecScaleY",
              MotionScale(inputs.height, inputs.depthHeight, inputs.motionScaleY));
  p->SetInt("DLSSNR.DepthInverted", inputs.depthInverted);
  p->SetInt("DLSSNR.Reset", inputs.reset);
  p->SetInt("DLSSNR.Enabled", 1);
  p->SetFloat("DLSSNR.Intensity", Clamp01(inputs.intensity));
  for (const char* name : {"DLSSNR.GlobalToneStrength", "DLSSNR.LocalToneStrength",
                           "DLSSNR.LocalStructureStrength", "DLSSNR.SkinStructureStrength"})
    p->SetFloat(name, 1.0f);
  p->SetInt("DLSSNR.UseAutoMask", 0);
  p->SetInt("DLSSNR.MaskBlendMode", 0);
  p->SetUnsigned("DLSSNR.Style", 0);
  p->SetInt("DLSSNR.UICorrection", 0);
  p->SetFloat("DLSSNR.ScalingRatio", 1.0f);

  // Recorded on the same list as a creation made in this pass, so the creation's commands come
  // before their first use.
  const uint32_t result = runtime_.evaluateFeature(inputs.commandList, live_.handle, p, nullptr);
  if (!NgxFailed(result)) return true;
  // The count does not go back after a success, so the limit holds across separate runs of
  // failures.
  if (evaluateFailures_ < kEvaluateFailureLines) {
    ++evaluateFailures_;
    Log("evaluate failed: %s (%08X)", NgxResultName(result), result);
  }
  return false;
}

void NrFeature::Shutdown() {
  if (ready_) {
    // Released without the delay of ReleaseRetired: the GPU must have finished the lists that use
    // these features before the host shuts down.
    for (const Retired& entry : retired_) runtime_.releaseFeature(entry.handle);
    retired_.clear();
    if (live_.handle) runtime_.releaseFeature(live_.handle);
    live_ = Live{};
    // Called after the last feature is released; the variant that takes the device is preferred,
    // and a runtime with neither export is left as it is.
    if (runtime_.shutdown1)
      runtime_.shutdown1(desc_.device);
    else if (runtime_.shutdown)
      runtime_.shutdown();
    ready_ = false;
  }
  // Outside the ready_ test, so that blocks from a start that failed halfway are freed as well.
  if (layer_) {
    if (creation_) layer_->DestroyParameters(creation_);
    if (evaluation_) layer_->DestroyParameters(evaluation_);
  }
  // Nulled so that a second Shutdown does not free them twice.
  creation_ = nullptr;
  evaluation_ = nullptr;
}

}  // namespace quab2gpu

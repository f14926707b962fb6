/*
 * Brings the frame's scene image to output size and passes the result on. TemporalUpscaleScene is
 * the entry: it picks the temporal path or FSR 1, then rescales depth and resets the render scale.
 * RunTemporalUpscaler takes the image under its lock, prepares an output, records barriers and the
 * plug-in's evaluation, and on success runs the neural pass and feeds frame generation. If an
 * enlarged image's evaluation fails, it puts the rendered texture back so that FSR 1 can start
 * from it. Outside work goes through the installable SceneStepCalls table, and TemporalFrame
 * carries jitter, cut counts and reset requests into the step.
 */
#include "upscaling/temporal_scene.h"

#include <wrl/client.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/resolved_images.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "presenter/swap_chain.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/temporal_stats.h"
#include "renderer/upscaler_frame.h"
#include "upscaling/active_upscaler.h"
#include "upscaling/depth_rescale.h"
#include "upscaling/fsr1.h"
#include "upscaling/nr_pass.h"
#include "upscaling/upscaler_client.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Caps the log lines about cuts for the whole process; the statistics go on counting after that.
constexpr uint32_t kCutNotices = 20;
constexpr uint32_t kCutMinimumSampled = 8;
constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_STATES kComputeRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr D3D12_RESOURCE_STATES kTarget = D3D12_RESOURCE_STATE_RENDER_TARGET;
// Where resolved images rest: a shader resource of every stage.
constexpr D3D12_RESOURCE_STATES kShaderRead = static_cast<D3D12_RESOURCE_STATES>(
    static_cast<int>(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE) |
    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);

// The drawing thread's own, one step at a time.
struct SceneStepState {
  bool started = false;
  // The time of the last step that got as far as evaluating, whether or not the evaluation
  // succeeded.
  int64_t lastEvaluationNs = 0;
  uint32_t cutNotices = 0;
  bool formatNoticeGiven = false;
  // The output of the native modes, kept across frames at the scene's size and format.
  ComPtr<ID3D12Resource> nativeOutput;
};

SceneStepState& State() {
  static SceneStepState* state = new SceneStepState;
  return *state;
}

struct SceneSwitches {
  Switch noReactive{"MOVRA_NO_REACTIVE_INPUT"};
  Switch noCutReset{"MOVRA_NO_CUT_RESET"};
};

SceneSwitches& Switches() {
  static SceneSwitches switches;
  return switches;
}

// The variable's presence alone flips the sign, so a value of 0 flips it too. The sign applies to
// FSR as well as DLSS.
float JitterSign() {
  static const float sign = std::getenv("MOVRA_DLSS_JITTER_FLIP") != nullptr ? -1.0f : 1.0f;
  return sign;
}

uint32_t SystemFrameGenKind() { return FrameGenKind(); }
// Supplies the real plug-in calls, so that the table's entry needs no parameter for them.
const char* SystemNeuralPass(DrawContext& context, ID3D12Resource* scene, uint32_t renderWidth,
                             uint32_t renderHeight, const UpscaleSizes& sizes,
                             const UpscaleInputs& inputs) {
  return RunNeuralPass(context, scene, renderWidth, renderHeight, sizes, inputs,
                       SystemNrPluginCalls());
}

// Starts out with the system calls, so a run that installs nothing still has a complete table.
WiredTable<SceneStepCalls>& CallsTable() {
  static WiredTable<SceneStepCalls> table(SystemSceneStepCalls());
  return table;
}

// Depth, motion vectors and the reactive mask may be missing; skipping null here lets the step
// list its barriers without a test for each.
void Barrier(DrawContext& context, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
             D3D12_RESOURCE_STATES after) {
  if (resource != nullptr) CommandRecorder::Barrier(context, resource, before, after);
}

// The native modes' output at the scene's size and format (unordered access only), made again
// when either differs; false when it cannot be made.
bool EnsureNativeOutput(ID3D12Resource* scene) {
  SceneStepState& state = State();
  D3D12_RESOURCE_DESC desc = ResourceDesc(scene);
  if (state.nativeOutput != nullptr) {
    const D3D12_RESOURCE_DESC had = ResourceDesc(state.nativeOutput.Get());
    if (had.Width == desc.Width && had.Height == desc.Height && had.Format == desc.Format)
      return true;
    // Earlier frames' commands may still use the old texture, so its release is put off.
    DeferRelease(std::move(state.nativeOutput));
  }
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  // Created in kShaderRead because the step moves its output from that state before evaluating.
  // The native output and an enlarged image can then share the same barriers.
  if (FAILED(RendererState().device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, kShaderRead, nullptr,
          IID_PPV_ARGS(&state.nativeOutput)))) {
    // With the member empty, the next native frame tries to create it again.
    state.nativeOutput.Reset();
    return false;
  }
  return true;
}

// The draw state the draw path expects after the plug-in recorded on the list.
void RestoreDrawState(DrawContext& context) {
  RendererObjects& objects = RendererState();
  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12DescriptorHeap* heaps[2] = {objects.viewHeap.Get(), objects.samplerHeap.Get()};
  // The sampler heap may be absent. The count then drops to one, so that neither the count nor the
  // byte size covers the null entry.
  const uint32_t heapCount = heaps[1] != nullptr ? 2 : 1;
  recorder.Append(kOpHeaps, rec::Count{heapCount}, heaps, heapCount * sizeof(heaps[0]));
  recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
  // The cached state no longer describes what is bound on the list, so it is dropped before the
  // pass's surfaces are bound again.
  CurrentDrawCache(context).Reset();
  BindPassSurfaces(context, true);
}

// The temporal path; false when FSR 1 is to upscale the image instead.
bool RunTemporalUpscaler(DrawContext& context, uint32_t address, const SceneStepCalls& calls) {
  const Config& config = GetConfig();
  const uint32_t kind = config.upscaler;
  ID3D12Device* device = RendererState().device;
  SceneStepState& state = State();
  TemporalFrameState& temporal = TemporalFrame();
  // Tried before the image is touched, so a failure leaves FSR 1 the image just as it was
  // rendered.
  if (kind == kUpscalerDlss && !calls.dlssInit(device)) return false;

  // These are owning references: they keep both textures alive after the lock is released, even
  // when the image itself has moved on to another texture.
  ComPtr<ID3D12Resource> scene;
  ComPtr<ID3D12Resource> output;
  uint32_t format = 0, renderWidth = 0, renderHeight = 0;
  Fsr1UpscaleSize size;
  bool native = false;
  {
    // Covers the lookup and the enlarging. The `image` pointer must not outlive this block, which
    // is why the clean-up below looks the address up again.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    ResolvedImage* image = FindResolvedImageLocked(address);
    if (image == nullptr || image->resource == nullptr) return false;
    format = image->format;
    if (format != kResolveFormatRgba16F && format != kResolveFormatRgba8) {
      if (!state.formatNoticeGiven) {
        state.formatNoticeGiven = true;
        LogPrintf("upscale: the scene image's format %d is not one the temporal upscalers take "
                  "(FSR 1 instead)",
                  static_cast<int>(format));
      }
      return false;
    }
    scene = image->resource;
    renderWidth = image->hostWidth;
    renderHeight = image->hostHeight;
    size = Fsr1TargetSize(context, image->width, image->rows);
    // The temporal path only enlarges or keeps the size. For a 1920x1080 render, a 2560x1440
    // target upscales, 1920x1080 is native, and 1600x900 goes to FSR 1.
    if (size.width < renderWidth || size.height < renderHeight) return false;
    native = size.width == renderWidth && size.height == renderHeight;
    // The image itself gets the larger texture here, so the upscaler writes straight into it and
    // needs no copy. `scene` still holds the rendered one.
    if (!native) output = EnlargeResolvedImage(*image, size);
  }
  if (native) {
    if (!EnsureNativeOutput(scene.Get())) return false;
    output = state.nativeOutput;
  }

  // The values are positional and must stay in the order of UpscaleSizes' fields.
  const UpscaleSizes sizes{renderWidth, renderHeight, size.width, size.height,
                           config.upscalerQuality, static_cast<uint8_t>(format == 10), 1, 0};
  const int64_t now = NowNs();
  // Without this the first frame time would be measured from zero; with it the first evaluation
  // reports 0 ms.
  if (!state.started) {
    state.started = true;
    state.lastEvaluationNs = now;
  }
  SceneSwitches& switches = Switches();
  ID3D12Resource* depth = UpscalerDepth();
  ID3D12Resource* motion = UpscalerMotionVectors();
  ID3D12Resource* reactive = UpscalerReactiveMask();
  UpscaleInputs inputs{};
  inputs.colour = scene.Get();
  inputs.depth = depth;
  inputs.motionVectors = motion;
  inputs.output = output.Get();
  // The switch only withholds the mask from the upscaler. The texture still goes through its
  // barriers below, so its state does not depend on the switch.
  inputs.reactive = switches.noReactive.on ? nullptr : reactive;
  inputs.jitterX = temporal.pixelJitter[0] * JitterSign();
  inputs.jitterY = temporal.pixelJitter[1] * JitterSign();
  // The scale is the render size and not the output size: at 1920 wide, a stored motion of 0.01
  // scales to 19.2.
  inputs.motionScaleX = static_cast<float>(renderWidth);
  inputs.motionScaleY = static_cast<float>(renderHeight);
  // Subtracted as integers and divided as double, so large clock values lose no precision:
  // 16,700,000 ns becomes 16.7 ms. After frames that never reached this point, the interval spans
  // them too.
  inputs.frameTimeMs = static_cast<float>(static_cast<double>(now - state.lastEvaluationNs) / 1e6);

  const uint32_t sampled = temporal.cameraCutComparisons;
  const uint32_t changed = temporal.cameraCutChanges;
  TemporalUpscalerCounts& stats = TemporalUpscalerStats();
  stats.sampledTransforms.fetch_add(sampled, std::memory_order_relaxed);
  stats.turnedTransforms.fetch_add(changed, std::memory_order_relaxed);
  const bool cut = IsCameraCut(sampled, changed);
  // A cut is counted and logged even when the switch keeps the history, so the switch's effect can
  // be compared.
  if (cut) {
    stats.cameraCuts.fetch_add(1, std::memory_order_relaxed);
    if (state.cutNotices < kCutNotices) {
      ++state.cutNotices;
      LogPrintf("temporal: camera cut at frame %llu (%u of %u sampled draws)%s",
                static_cast<unsigned long long>(FrameCounter()), changed, sampled,
                switches.noCutReset.on ? ", history kept (MOVRA_NO_CUT_RESET)"
                                       : ": upscaler history dropped");
    }
  }
  // MOVRA_NO_CUT_RESET holds back only resets caused by cuts; a reset requested through
  // historyReset still goes through.
  inputs.reset = (temporal.historyReset != 0 || (cut && !switches.noCutReset.on)) ? 1 : 0;
  state.lastEvaluationNs = now;

  // The "before" states are where the rest of the renderer leaves these textures. The barriers
  // after the evaluation must mirror them exactly, or the next use starts from a wrong state.
  Barrier(context, depth, kUnordered, kComputeRead);
  Barrier(context, motion, kTarget, kComputeRead);
  Barrier(context, reactive, kTarget, kComputeRead);
  Barrier(context, output.Get(), kShaderRead, kUnordered);
  // Fetched after the barriers are recorded, since the plug-in's work must follow them.
  ID3D12GraphicsCommandList* list = CurrentRecorder(context).DirectList();
  bool ok = false;
  // FSR 3 is the default for a kind that is neither DLSS nor FSR 4. DLSS takes no sharpness.
  if (kind == kUpscalerDlss)
    ok = calls.dlssEvaluate(list, &sizes, &inputs);
  else if (kind == kUpscalerFsr4)
    ok = calls.fsr4Evaluate(device, list, &sizes, &inputs, config.sharpness);
  else
    ok = calls.fsr3Evaluate(device, list, &sizes, &inputs, config.sharpness);
  if (ok) stats.upscalerRan.fetch_add(1, std::memory_order_relaxed);
  temporal.evaluated = ok ? 1 : 0;
  temporal.sceneWidth = renderWidth;
  temporal.sceneHeight = renderHeight;
  // Done after a failure too, so that the code below finds the output in one known state.
  Barrier(context, output.Get(), kUnordered, kShaderRead);

  // The upscaler cannot write the texture it reads, so the native modes write beside it and copy
  // back. The image keeps its own texture, and EnsureNativeOutput has matched size and format for
  // the copy.
  if (ok && native) {
    Barrier(context, output.Get(), kShaderRead, D3D12_RESOURCE_STATE_COPY_SOURCE);
    Barrier(context, scene.Get(), kShaderRead, D3D12_RESOURCE_STATE_COPY_DEST);
    CurrentRecorder(context).DirectList()->CopyResource(scene.Get(), output.Get());
    Barrier(context, scene.Get(), D3D12_RESOURCE_STATE_COPY_DEST, kShaderRead);
    Barrier(context, output.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, kShaderRead);
  }
  if (ok) {
    // Gets the texture that now belongs to the image: the scene after the native copy, otherwise
    // the enlarged output.
    const char* neural = calls.neuralPass(context, native ? scene.Get() : output.Get(), renderWidth,
                                           renderHeight, sizes, inputs);
    bool frameGen = false;
    const uint32_t frameGenKind = calls.frameGenKind();
    if (frameGenKind != 0) {
      FrameGenInputs fg{};
      fg.commandList = CurrentRecorder(context).DirectList();
      fg.depth = depth;
      fg.motionVectors = motion;
      fg.renderWidth = renderWidth;
      fg.renderHeight = renderHeight;
      calls.swapChainSize(&fg.displayWidth, &fg.displayHeight);
      // Centres the image on the display: 2560x1440 on 2560x1600 gives left 0 and top 80. Taking
      // the minimum first keeps the unsigned subtraction from wrapping when the image is larger
      // than the display.
      fg.rectWidth = std::min(fg.displayWidth, size.width);
      fg.rectHeight = std::min(fg.displayHeight, size.height);
      fg.rectLeft = (fg.displayWidth - fg.rectWidth) / 2;
      fg.rectTop = (fg.displayHeight - fg.rectHeight) / 2;
      fg.jitterX = inputs.jitterX;
      fg.jitterY = inputs.jitterY;
      fg.motionScaleX = inputs.motionScaleX;
      fg.motionScaleY = inputs.motionScaleY;
      fg.frameTimeMs = inputs.frameTimeMs;
      fg.reset = inputs.reset;
      fg.depthInverted = 1;
      // A zero width means there is no display size to work with; the frame's inputs are then
      // withheld and the status names no frame generation. Kind 2 goes to DLSS, other nonzero
      // kinds to FSR.
      if (fg.displayWidth != 0)
        frameGen = frameGenKind == 2 ? calls.dlssgSetFrameInputs(&fg) : calls.fgPrepare(device, &fg);
    }
    PublishActiveUpscaler(SceneStatusText(kind, native, config.upscalerQuality, neural, frameGen,
                                          frameGenKind));
  }
  // These undo the barriers before the evaluation, and wait until here because the neural pass and
  // frame generation read the same depth and motion textures.
  Barrier(context, motion, kComputeRead, kTarget);
  Barrier(context, reactive, kComputeRead, kTarget);
  Barrier(context, depth, kComputeRead, kUnordered);
  // Needed after a failure as well, because the plug-in may have recorded commands before it gave
  // up.
  RestoreDrawState(context);

  if (!ok && !native) {
    // The rendered texture goes back to the image, out of its earlier targets; the one made for
    // the output leaves after the slot's fence (the recorded barriers still name it).
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // The lock was released in between, so the image may be gone; then there is nothing to
    // restore.
    if (ResolvedImage* image = FindResolvedImageLocked(address)) {
      std::vector<ResolvedImage>& previous = image->previousTargets;
      previous.erase(std::remove_if(previous.begin(), previous.end(),
                                    [&](const ResolvedImage& entry) {
                                      return entry.resource.Get() == scene.Get();
                                    }),
                     previous.end());
      DeferRelease(std::move(image->resource));
      image->resource = scene;
      // FSR 1 runs on this image next, so the size must describe the rendered texture again and
      // not the enlarged one.
      image->hostWidth = renderWidth;
      image->hostHeight = renderHeight;
    }
  }
  // A failed native evaluation leaves the scene as it was rendered.
  return ok || native;
}

}  // namespace

// Designated initialisers must follow the struct's order. An entry left out would be null, and the
// step calls its entries without a test.
SceneStepCalls SystemSceneStepCalls() {
  return SceneStepCalls{
      .dlssInit = CallDlssInit,
      .dlssEvaluate = CallDlssEvaluate,
      .fsr3Evaluate = CallFsr3Evaluate,
      .fsr4Evaluate = CallFsr4Evaluate,
      .frameGenKind = SystemFrameGenKind,
      .swapChainSize = SwapChainSize,
      .fgPrepare = CallFgPrepare,
      .dlssgSetFrameInputs = DlssgSetFrameInputs,
      .upscaleImageFsr1 = UpscaleImageFsr1,
      .neuralPass = SystemNeuralPass,
      .rescaleSceneDepth = RescaleSceneDepth,
  };
}

void InstallSceneStepCalls(const SceneStepCalls& calls) { CallsTable().Install(calls); }

// Doubled in 64 bits so that large counts cannot overflow. Of 8 draws, 4 changed is no cut (8 > 8
// fails) and 5 is one; 7 of 7 is too small a sample.
bool IsCameraCut(uint32_t sampled, uint32_t changed) {
  return sampled >= kCutMinimumSampled && uint64_t{2} * changed > sampled;
}

// `neural` is appended as it stands and must not be null; an empty string adds nothing. DLSS at
// quality 1 with " + NR" and frame generation kind 2 gives "DLSS Quality + NR + DLSS FG". The
// native names ignore the quality.
std::string SceneStatusText(uint32_t kind, bool native, uint32_t quality, const char* neural,
                            bool frameGen, uint32_t frameGenKind) {
  static constexpr const char* kQualities[] = {"", "Quality", "Balanced", "Performance",
                                               "Ultra Performance"};
  const char* name = kQualities[std::min<uint32_t>(quality, 4)];
  std::string text;
  if (kind == kUpscalerDlss)
    text = native ? "DLAA" : std::string("DLSS ") + name;
  else
    text = native ? "FSR Native AA" : std::string("FSR ") + name;
  text += neural;
  if (frameGen) text += frameGenKind == 2 ? " + DLSS FG" : " + FSR FG";
  return text;
}

void TemporalUpscaleScene(DrawContext& context, uint32_t address) {
  const SceneStepCalls& calls = CallsTable().Get();
  TemporalFrameState& temporal = TemporalFrame();
  // Read before the upscale and kept, because the depth rescale needs the scale the scene was
  // drawn with and the factor is set to 1 at the end.
  const float renderScale = RenderScaleFactor();
  if (temporal.temporal == 0) {
    // Not a temporal frame: FSR 1, and the history reset waits for one.
    calls.upscaleImageFsr1(context, address);
  } else {
    if (!RunTemporalUpscaler(context, address, calls)) {
      calls.upscaleImageFsr1(context, address);
      PublishActiveUpscaler("FSR 1");
    }
    temporal.historyReset = 0;
  }
  // Runs for both paths, and before the factor changes. Later draws of the frame then work at full
  // size, with depth that matches the colour.
  calls.rescaleSceneDepth(context, renderScale);
  SetRenderScaleFactor(1.0f);
  // Marks the step as done for this frame, so the scene no longer counts as waiting for its
  // upscale.
  temporal.upscalePending = 0;
  temporal.sceneStepRan = 1;
}

}  // namespace quab2gpu

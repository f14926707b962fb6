/*
 * Applies the guest's display gamma to the front image and can replace the result with a debug
 * picture of motion, depth or reactive data, each by one compute dispatch. Register stores fill a
 * shared atomic store; at the frame end RunGammaPass picks a source, copies its words, reduces
 * them to 17 samples and packs those into root constants. RunDebugViews packs constants of its
 * own, and both then go through EnsureOutput for the image and RunPass for views, barriers and
 * dispatch. A pass that cannot run returns null or its unchanged input.
 */
#include "renderer/front_image_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "renderer/upscaler_frame.h"
#include "uploads/texture_heap.h"
#include "upscaling/fsr1.h"
#include "uploads/texture_lock.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kTableEntries = 256;
constexpr uint32_t kPwlSegments = 128;
constexpr uint32_t kPwlWords = 3;
constexpr uint32_t kFrontFormat2101010 = 7;
constexpr uint32_t kLoggedRamps = 4;
constexpr uint32_t kViewsLeftNeeded = 2;
// A slot has 8192 views, so a count above 8190 leaves no room for the input and output pair of a
// pass.
constexpr uint32_t kSlotViewLimit = 8190;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr float kIdentityTolerance = 0.002f;
constexpr float kMotionScale = 0.0625f;
// RunPass bit-casts one struct into the other, which needs equal sizes; the words are carried over
// in place, so their order has to agree too.
static_assert(sizeof(DisplayPassConstants) == sizeof(Fsr1Constants));

constexpr D3D12_RESOURCE_STATES kStateCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;
constexpr D3D12_RESOURCE_STATES kStateUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_STATES kStateTarget = D3D12_RESOURCE_STATE_RENDER_TARGET;
constexpr D3D12_RESOURCE_STATES kStateComputeRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

// The guest's display gamma. The command processor stores words while the frame end reads them
// without a lock: each word and flag is a relaxed atomic, so a ramp built meanwhile may mix old
// and new entries for one frame, never tear a word.
struct GammaStore {
  std::atomic<uint32_t> table[kTableEntries] = {};
  std::atomic<bool> tableWritten{false};
  std::atomic<uint32_t> pwl[kPwlSegments][kPwlWords] = {};
  std::atomic<bool> pwlWritten{false};
  // Hash of the last ramp built. It starts at 0, so the first ramp counts as changed unless it
  // happens to hash to 0.
  std::atomic<uint64_t> lastHash{0};
  std::atomic<uint32_t> notices{0};
};

// The store is never freed, so a register store or a frame end during process exit still finds it.
GammaStore& Gamma() {
  static GammaStore* store = new GammaStore;
  return *store;
}

// The passes' output images; they live until a size change replaces them. Frame-ending thread
// only.
struct PassObjects {
  ComPtr<ID3D12Resource> gammaImage;
  ComPtr<ID3D12Resource> viewImage;
  // Shared by both images and not cleared by a later success, so one failure line is logged
  // however often a creation fails.
  bool outputFailed = false;
};

PassObjects& Passes() {
  static PassObjects* passes = new PassObjects;
  return *passes;
}

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// Makes `image` for an input of description `input` when it is missing or of another size: the
// input's description with one mip, RGBA8 and unordered access only. The old image goes to the
// slot's deferred releases. False when it cannot be made.
bool EnsureOutput(ComPtr<ID3D12Resource>& image, const D3D12_RESOURCE_DESC& input,
                  D3D12_RESOURCE_STATES state, const char* name) {
  if (image != nullptr) {
    const D3D12_RESOURCE_DESC had = ResourceDesc(image.Get());
    // Only the size is compared: the output is RGBA8 whatever the input's format is, so a format
    // change keeps the image.
    if (had.Width == input.Width && had.Height == input.Height) return true;
  }
  D3D12_RESOURCE_DESC desc = input;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  // Replaces the input's flags instead of adding to them, so a render-target or depth flag of the
  // input is not carried over.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  desc.DepthOrArraySize = 1;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Alignment = 0;
  {
    // The block ends before the resource is created, so threads waiting for TextureLock are not
    // held up by the device call.
    std::lock_guard<std::mutex> hold(TextureLock);
    ReleaseTexture(image);
  }
  RendererObjects& objects = RendererState();
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const HRESULT hr = objects.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&image));
  if (FAILED(hr)) {
    PassObjects& passes = Passes();
    if (!passes.outputFailed)
      LogPrintf("gamma: the %s image %llux%u could not be made (%08lX): pass skipped", name,
                static_cast<unsigned long long>(desc.Width), desc.Height,
                static_cast<unsigned long>(hr));
    passes.outputFailed = true;
    // With the pointer empty, the next frame that needs the image tries the creation again.
    image.Reset();
    return false;
  }
  CountResourceCreated(name);
  return true;
}

// Common steps 3 and 5 to 7: the two views at the slot's next free pair (false, nothing taken,
// when fewer than two are left), the barriers before, one dispatch of 8 x 8 groups over the
// output, the barriers after.
template <typename Before, typename After>
bool RunPass(DrawContext& context, ID3D12PipelineState* pipeline, ID3D12Resource* input,
             DXGI_FORMAT format, ID3D12Resource* output, const DisplayPassConstants& constants,
             Before before, After after) {
  uint32_t first = 0;
  // The views are claimed before anything is recorded, so a false return leaves no barrier behind
  // and both resources keep their states.
  if (!TakeSlotViews(kViewsLeftNeeded, first)) return false;
  WriteComputeView(first, input, format, false);
  WriteComputeView(first + 1, output, DXGI_FORMAT_R8G8B8A8_UNORM, true);
  before();
  RecordFsr1Pass(context, pipeline, std::bit_cast<Fsr1Constants>(constants),
                 SlotViewHandle(first), SlotViewHandle(first + 1));
  after();
  return true;
}

void Snapshot(uint32_t (&table)[kTableEntries]) {
  GammaStore& store = Gamma();
  for (uint32_t i = 0; i < kTableEntries; ++i)
    table[i] = store.table[i].load(std::memory_order_relaxed);
}

void Snapshot(uint32_t (&pwl)[kPwlSegments][kPwlWords]) {
  GammaStore& store = Gamma();
  for (uint32_t i = 0; i < kPwlSegments; ++i)
    for (uint32_t w = 0; w < kPwlWords; ++w)
      pwl[i][w] = store.pwl[i][w].load(std::memory_order_relaxed);
}

}  // namespace

void StoreGammaLut(uint32_t index, uint32_t value) {
  if (index >= kTableEntries) return;
  GammaStore& store = Gamma();
  store.table[index].store(value, std::memory_order_relaxed);
  // Relaxed stores give no order between the word and the flag: a frame end may see the flag first
  // and still build its ramp from the old word.
  store.tableWritten.store(true, std::memory_order_relaxed);
}

void StoreGammaPwl(uint32_t segment, uint32_t channel, uint32_t value) {
  if (segment >= kPwlSegments || channel >= kPwlWords) return;
  GammaStore& store = Gamma();
  store.pwl[segment][channel].store(value, std::memory_order_relaxed);
  store.pwlWritten.store(true, std::memory_order_relaxed);
}

GammaSource ChooseGammaSource(uint32_t fmt, bool noPwl, bool pwlWritten, bool tableWritten) {
  if (fmt == kFrontFormat2101010 && !noPwl && pwlWritten) return GammaSource::kPwl;
  if (tableWritten) return GammaSource::kTable;
  return GammaSource::kNone;
}

// Samples the curve at 17 evenly spaced inputs. Word 1 of a segment holds the start level in its
// low 16 bits and the rise across the whole segment in its high 16 bits; the other two words do
// not affect the ramp.
GammaRamp RampFromPwl(const uint32_t (&pwl)[128][3]) {
  GammaRamp ramp;
  for (uint32_t i = 0; i <= 16; ++i) {
    // The input is a 10-bit code with four fraction bits, so i = 16 gives 16368, which is code
    // 1023. A segment spans 8 codes: i = 8 gives x = 8184, segment 63 and step 7, and i = 16 gives
    // segment 127, the last one. The fraction bits are dropped.
    const uint32_t x = i * 1023;
    const uint32_t segment = x >> 7;
    const uint32_t step = (x >> 4) & 7;
    const uint32_t w = pwl[segment][1];
    // For a start of 256, a rise of 512 and step 7 the level is 256 + (3584 >> 3) = 704. A high
    // start with a large rise can pass 16 bits, hence the cap at 65535.
    const uint32_t level = std::min<uint32_t>((w & 0xFFFF) + (((w >> 16) * step) >> 3), 65535);
    ramp.s[i] = static_cast<float>(level) / 65535.0f;
  }
  return ramp;
}

GammaRamp RampFromTable(const uint32_t (&table)[256]) {
  GammaRamp ramp;
  for (uint32_t i = 0; i <= 16; ++i) {
    const float t = static_cast<float>(i) * 255.0f * 0.0625f;
    // The cap at 254 keeps j + 1 inside the table. For i = 8, t is 127.5 and the sample lies
    // halfway between entries 127 and 128; for i = 16, t is 255, so j = 254 and f = 1 give exactly
    // entry 255.
    const uint32_t j = std::min<uint32_t>(static_cast<uint32_t>(t), 254);
    const float f = t - static_cast<float>(j);
    const float a = static_cast<float>((table[j] >> 10) & 0x3FF) / 1023.0f;
    const float b = static_cast<float>((table[j + 1] >> 10) & 0x3FF) / 1023.0f;
    ramp.s[i] = a + (b - a) * f;
  }
  return ramp;
}

bool RampIsIdentity(const GammaRamp& ramp) {
  for (uint32_t i = 0; i <= 16; ++i)
    if (!(std::fabs(ramp.s[i] - static_cast<float>(i) / 16.0f) < kIdentityTolerance)) return false;
  return true;
}

uint64_t RampHash(const GammaRamp& ramp, GammaSource kind) {
  // Levels outside 0 to 1 cannot come from the stored words; the clamp keeps the conversion
  // defined all the same.
  auto level = [](float s) {
    return static_cast<uint32_t>(std::clamp(s, 0.0f, 1.0f) * 65535.0f);
  };
  // Multiplying by an odd constant and XOR with equal values both keep different states different,
  // so equal samples from the two sources hash differently and a switch of source shows up as a
  // new ramp.
  uint64_t h = uint64_t{level(ramp.s[0]) ^ static_cast<uint32_t>(kind)} * kFnvPrime;
  for (uint32_t i = 1; i <= 16; ++i) h = (h ^ level(ramp.s[i])) * kFnvPrime;
  return h;
}

DisplayPassConstants GammaPassConstants(const GammaRamp& ramp, uint32_t width, uint32_t height) {
  DisplayPassConstants c{};
  uint32_t* samples[4] = {c.con0, c.con1, c.con2, c.con3};
  // The four con vectors hold 16 samples, sample 5 landing in con1[1]; the seventeenth has to go
  // into rcasCon[0]. The floats travel as their bit patterns in integer fields.
  for (uint32_t i = 0; i < 16; ++i) samples[i / 4][i % 4] = Bits(ramp.s[i]);
  c.rcasCon[0] = Bits(ramp.s[16]);
  c.outSize[0] = width;
  c.outSize[1] = height;
  return c;
}

DisplayPassConstants ViewPassConstants(uint32_t mode, uint32_t sceneWidth, uint32_t sceneHeight,
                                       uint32_t width, uint32_t height, bool turned) {
  DisplayPassConstants c{};
  c.rcasCon[0] = mode;
  // This word is a float bit pattern while its neighbours are plain integers. A scene width of
  // 1920 gives 120.0; it is filled in for both modes.
  c.rcasCon[1] = Bits(static_cast<float>(sceneWidth) * kMotionScale);
  c.rcasCon[2] = sceneWidth;
  c.rcasCon[3] = sceneHeight;
  c.outSize[0] = width;
  c.outSize[1] = height;
  c.outSize[2] = turned ? 1 : 0;
  return c;
}

GammaRamp BuildCurrentRamp(GammaSource source) {
  GammaRamp ramp;
  if (source == GammaSource::kPwl) {
    uint32_t pwl[kPwlSegments][kPwlWords];
    Snapshot(pwl);
    ramp = RampFromPwl(pwl);
  } else if (source == GammaSource::kTable) {
    uint32_t table[kTableEntries];
    Snapshot(table);
    ramp = RampFromTable(table);
  } else {
    // Without a source the ramp is all zeros, and the hash and notice count stay as they were.
    return ramp;
  }
  GammaStore& store = Gamma();
  const uint64_t hash = RampHash(ramp, source);
  // The exchange reads the old hash and stores the new one in a single step. Only a changed ramp
  // reaches the fetch_add, which returns the count before the addition, so counts 0 to 3 are
  // logged.
  if (store.lastHash.exchange(hash, std::memory_order_relaxed) != hash &&
      store.notices.fetch_add(1, std::memory_order_relaxed) < kLoggedRamps)
    LogPrintf("gamma: display ramp (%s): %.3f %.3f %.3f %.3f %.3f ... %.3f",
              source == GammaSource::kPwl ? "PWL" : "table", ramp.s[0], ramp.s[1], ramp.s[2],
              ramp.s[4], ramp.s[8], ramp.s[16]);
  return ramp;
}

ID3D12Resource* RunGammaPass(DrawContext& context, ID3D12Resource* front, uint32_t fmt) {
  static Switch noGamma("MOVRA_NO_GAMMA");
  static Switch noGammaPwl("MOVRA_NO_GAMMA_PWL");
  if (noGamma.on || front == nullptr) return nullptr;
  GammaStore& store = Gamma();
  const GammaSource source =
      ChooseGammaSource(fmt, noGammaPwl.on, store.pwlWritten.load(std::memory_order_relaxed),
                        store.tableWritten.load(std::memory_order_relaxed));
  // The source is tested first, so the compute set-up is not asked for while the guest has written
  // no usable gamma.
  if (source == GammaSource::kNone || !SetupFsr1()) return nullptr;
  ID3D12PipelineState* pipeline = Fsr1PipelineState(Fsr1Pipeline::kGammaCurve);
  const GammaRamp ramp = BuildCurrentRamp(source);
  // The ramp is built before this test, so a new one is logged even when the pipeline is missing
  // or the curve is an identity.
  if (RampIsIdentity(ramp) || pipeline == nullptr) return nullptr;

  const D3D12_RESOURCE_DESC desc = ResourceDesc(front);
  PassObjects& passes = Passes();
  // Checked ahead of EnsureOutput so that a full slot does not create or replace an image for
  // nothing. Other threads may take views in between, so the claim in RunPass still has the final
  // say.
  if (CurrentFrameSlot().viewCount.load(std::memory_order_relaxed) > kSlotViewLimit) return nullptr;
  if (!EnsureOutput(passes.gammaImage, desc, kStateUnordered, "gamma")) return nullptr;
  // A new image starts in the unordered state and the pass leaves it as a copy source. No barrier
  // is recorded before the dispatch, so the image has to be back in the unordered state by the
  // next gamma pass.
  ID3D12Resource* image = passes.gammaImage.Get();
  const uint32_t width = static_cast<uint32_t>(desc.Width);
  // The front image is already a shader resource (pixel and non-pixel) for the draw.
  if (!RunPass(context, pipeline, front, DXGI_FORMAT_R8G8B8A8_UNORM, image,
               GammaPassConstants(ramp, width, desc.Height), [] {},
               [&] { CommandRecorder::Barrier(context, image, kStateUnordered, kStateCopySource); }))
    return nullptr;
  return image;
}

ID3D12Resource* RunDebugViews(DrawContext& context, ID3D12Resource* shown, uint32_t* state) {
  static Switch viewMotion("MOVRA_VIEW_MOTION");
  static Switch viewDepth("MOVRA_VIEW_DEPTH");
  static Switch viewReactive("MOVRA_VIEW_REACTIVE");
  static Switch viewTurned("MOVRA_VIEW_TURNED");
  TemporalFrameState& temporal = TemporalFrame();
  if (shown == nullptr || !temporal.evaluated) return shown;
  // The turned switch only modifies a view and does not enable one by itself.
  if (!viewMotion.on && !viewDepth.on && !viewReactive.on) return shown;
  if (!SetupFsr1()) return shown;
  ID3D12PipelineState* pipeline = Fsr1PipelineState(Fsr1Pipeline::kTwoChannelView);
  if (pipeline == nullptr) return shown;
  ID3D12Resource* motion = UpscalerMotionVectors();
  ID3D12Resource* reactive = UpscalerReactiveMask();
  ID3D12Resource* depth = UpscalerDepth();
  if (motion == nullptr || reactive == nullptr || depth == nullptr) return shown;
  // Uses up the evaluation, so the same upscaler result is not shown twice. From here on a failure
  // also gives up the view until the upscaler has run again.
  temporal.evaluated = 0;

  // Depth is the default and motion wins over reactive when several switches are on. The reactive
  // branch keeps mode 1, as both are single-channel sources.
  ID3D12Resource* source = depth;
  DXGI_FORMAT format = DXGI_FORMAT_R32_FLOAT;
  uint32_t mode = 1;
  // The state the source is expected to be in on entry and is put back into afterwards; it has to
  // match the real one, because the barriers name it as their before state.
  D3D12_RESOURCE_STATES resting = kStateUnordered;
  if (viewMotion.on) {
    source = motion;
    format = DXGI_FORMAT_R16G16_FLOAT;
    mode = 0;
    resting = kStateTarget;
  } else if (viewReactive.on) {
    source = reactive;
    format = DXGI_FORMAT_R8_UNORM;
    resting = kStateTarget;
  }

  const D3D12_RESOURCE_DESC desc = ResourceDesc(shown);
  PassObjects& passes = Passes();
  if (CurrentFrameSlot().viewCount.load(std::memory_order_relaxed) > kSlotViewLimit) return shown;
  // Unlike the gamma image, this one rests as a copy source between runs: it is created so, and
  // the barriers around the dispatch take it out of that state and back.
  if (!EnsureOutput(passes.viewImage, desc, kStateCopySource, "view")) return shown;
  ID3D12Resource* image = passes.viewImage.Get();
  const uint32_t width = static_cast<uint32_t>(desc.Width);
  const DisplayPassConstants constants = ViewPassConstants(
      mode, temporal.sceneWidth, temporal.sceneHeight, width, desc.Height, viewTurned.on);
  const bool ran = RunPass(
      context, pipeline, source, format, image, constants,
      [&] {
        CommandRecorder::Barrier(context, source, resting, kStateComputeRead);
        CommandRecorder::Barrier(context, image, kStateCopySource, kStateUnordered);
      },
      [&] {
        CommandRecorder::Barrier(context, image, kStateUnordered, kStateCopySource);
        CommandRecorder::Barrier(context, source, kStateComputeRead, resting);
      });
  if (!ran) return shown;
  // Written only when the view ran; otherwise the caller's value still describes `shown`.
  if (state != nullptr) *state = kStateCopySource;
  return image;
}

// Leaves the output images and the failure flag alone; only the gamma store is reset.
void ResetDisplayGammaForTest() {
  GammaStore& store = Gamma();
  for (auto& word : store.table) word.store(0, std::memory_order_relaxed);
  for (auto& segment : store.pwl)
    for (auto& word : segment) word.store(0, std::memory_order_relaxed);
  store.tableWritten.store(false);
  store.pwlWritten.store(false);
  store.lastHash.store(0);
  store.notices.store(0);
}

ID3D12Resource* GammaImageForTest() { return Passes().gammaImage.Get(); }
ID3D12Resource* ViewImageForTest() { return Passes().viewImage.Get(); }

}  // namespace quab2gpu

/*
 * Carries out a guest resolve: the copy of a rectangle of the bound colour or depth surface into a
 * host image kept by guest address, and the clears that may go with it. Resolve reads the
 * registers into a ResolveCall, clamps the three-vertex rectangle to the pass scissor and hands
 * the call from step to step, which fill in fields that later ones read. RecordCopy draws the blit
 * on the thread's list and then restores the pass's targets. The images are touched here under
 * ResolvedImageLock, while the decisions on formats, clamps and sizes are plain functions of their
 * arguments.
 */
#include "edram/resolve.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "command_processor/register_file.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve_call.h"
#include "edram/resolve_clears.h"
#include "edram/resolve_destination.h"
#include "edram/resolve_scene.h"
#include "edram/resolve_writeback.h"
#include "edram/resolved_images.h"
#include "platform/guarded_copy.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"
#include "uploads/guest_range_hash.h"
#include "xenos/color_pack.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kRegVertexFetch0 = 0x4800;
constexpr uint32_t kPhysicalViewBytes = 0x20000000;
constexpr uint32_t kGuestPhysicalOffset = 0xA0000000;
// The largest side D3D12 allows for a 2D texture.
constexpr uint32_t kMaxTextureSide = 16384;
constexpr size_t kK8AlphaImageLimit = 64;
constexpr uint64_t kUnreadableVertexLines = 16;
constexpr uint64_t kBaselineMaxBytes = 4u << 20;
// At rest: PIXEL_SHADER_RESOURCE | NON_PIXEL_SHADER_RESOURCE; the depth source read by a blit:
// PIXEL_SHADER_RESOURCE | DEPTH_READ.
constexpr D3D12_RESOURCE_STATES kImageRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);
constexpr D3D12_RESOURCE_STATES kDepthRead = static_cast<D3D12_RESOURCE_STATES>(0xA0);

struct ResolveSwitches {
  Switch trace{"MOVRA_TRACE_RESOLVES"};
  Switch noTileBpp{"MOVRA_NO_TILE_BPP"};
  Switch no1010102As8888{"MOVRA_NO_1010102_AS_8888"};
  Switch noFixed16Clamp{"MOVRA_NO_FIXED16_RESOLVE_CLAMP"};
  Switch no7e3Clamp{"MOVRA_NO_7E3_RESOLVE_CLAMP"};
  Switch resolveGamma{"MOVRA_RESOLVE_GAMMA"};
  Switch noAlpha2{"MOVRA_NO_RESOLVE_ALPHA2"};
  Switch k8Alpha{"MOVRA_K8_RESOLVE_ALPHA"};
  Switch roundSize{"MOVRA_ROUND_RESOLVE_SIZE"};
  Switch baselineEveryFrame{"MOVRA_RESOLVE_BASELINE_EVERY_FRAME"};
  Switch noDepthPack{"MOVRA_NO_DEPTH_PACK"};
};

ResolveSwitches& Switches() {
  static ResolveSwitches switches;
  return switches;
}

long TraceMinimumWidth() {
  static const long minimum = [] {
    const char* text = std::getenv("MOVRA_TRACE_RESOLVES_MIN");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  return minimum;
}

// One per process. The count is atomic, captureOnce guards the parsing of the capture request, and
// k8Lock guards k8Images alone.
struct ResolveState {
  std::atomic<uint64_t> count{0};
  std::once_flag captureOnce;
  ResolveCaptureRequest capture;
  std::mutex k8Lock;
  std::unordered_set<uint32_t> k8Images;
  LogBudget unreadableVertices;
};

ResolveState& State() {
  static ResolveState state;
  return state;
}

ResolveCaptureRequest& Capture() {
  ResolveState& state = State();
  std::call_once(state.captureOnce, [&state] {
    ParseResolveCapture(std::getenv("MOVRA_CAPTURE_ON_RESOLVE"), state.capture);
  });
  return state.capture;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps infinities and huge values within what a 32-bit long can hold, as lroundf's result is
// otherwise unspecified. A NaN would pass through, so the caller sorts it out first.
float HeldCoordinate(float v) { return std::clamp(v, -1e9f, 1e9f); }

// Halves round away from zero, then the value is held to the range: 719.5 becomes 720, and 1300
// with a limit of 1280 becomes 1280.
int32_t ClampCoordinate(float v, int32_t lo, int32_t hi) {
  const int32_t rounded = static_cast<int32_t>(std::lroundf(v));
  return rounded > hi ? hi : std::max(rounded, lo);
}

void ReadRegisters(const DrawContext& context, ResolveCall& call) {
  call.surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  call.colorInfo = ReadViewRegister(context, kRegColorInfo);
  call.depthInfo = ReadViewRegister(context, kRegDepthInfo);
  call.windowOffset = ReadViewRegister(context, kRegWindowOffset);
  call.scissorTl = ReadViewRegister(context, kRegWindowScissorTl);
  call.scissorBr = ReadViewRegister(context, kRegWindowScissorBr);
  call.modeControl = ReadViewRegister(context, kRegModeControl2205);
  call.copyControl = ReadViewRegister(context, kRegCopyControl);
  call.destBase = ReadViewRegister(context, kRegCopyDestBase);
  call.destPitch = ReadViewRegister(context, kRegCopyDestPitch);
  call.destInfo = ReadViewRegister(context, kRegCopyDestInfo);
  call.colorClear = ReadViewRegister(context, kRegColorClear);
  call.colorClearLo = ReadViewRegister(context, kRegColorClearLo);
  call.depthClear = ReadViewRegister(context, kRegDepthClear);
}

// The three vertices at the address of vertex fetch constant 0, read through the guarded copy
// inside the physical view. False, with a line (rate-limited), when they cannot be read.
bool ReadVertexWords(const DrawContext& context, uint32_t words[6], uint32_t& endian) {
  const uint32_t word0 = ReadViewRegister(context, kRegVertexFetch0);
  endian = ReadViewRegister(context, kRegVertexFetch0 + 1) & 3;
  // Drops the two low bits, which leaves a word address, and the top three, which leaves an offset
  // below 512 MB.
  const uint32_t address = word0 & 0x1FFFFFFCu;
  uint8_t* base = GetHost().guestBase;
  // Three vertices of two floats take 24 bytes, so the last address accepted is 0x1FFFFFE8.
  const bool inside = address <= kPhysicalViewBytes - 24;
  if (base != nullptr && inside &&
      GuardedCopy(words, base + kGuestPhysicalOffset + address, 6))
    return true;
  if (State().unreadableVertices.Take(kUnreadableVertexLines))
    LogPrintf("resolve: the rectangle's vertices at %08X cannot be read%s: nothing copied",
              address,
              base == nullptr ? " (no guest memory)" : inside ? "" : " (past the physical view)");
  return false;
}

// The same rule as GuestToHostX: at an output of 2560 x 1080 a pitch of 1280 scales by 2.0,
// another pitch by 1.5.
float ScaleFactorX(uint32_t surfaceInfo, const PassSizes& sizes) {
  return PitchOf(surfaceInfo) == kNormalPassWidth
             ? static_cast<float>(sizes.outputWidth) / 1280.0f
             : static_cast<float>(sizes.outputHeight) / 720.0f;
}


D3D12_CPU_DESCRIPTOR_HANDLE ViewCpu(uint32_t descriptor) {
  const RendererObjects& objects = RendererState();
  D3D12_CPU_DESCRIPTOR_HANDLE handle = CpuHeapStart(objects.viewHeap.Get());
  handle.ptr += SIZE_T{descriptor} * objects.viewDescriptorSize;
  return handle;
}
uint64_t ViewGpu(uint32_t descriptor) {
  const RendererObjects& objects = RendererState();
  return GpuHeapStart(objects.viewHeap.Get()).ptr +
         uint64_t{descriptor} * objects.viewDescriptorSize;
}

// Written on the device at once rather than recorded, so two views used by one list need
// descriptors of their own. The plane is ignored for a multisampled source, whose view has no such
// field.
void SourceView(ID3D12Resource* source, DXGI_FORMAT format, uint32_t plane, bool multisampled,
                uint32_t descriptor) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = format;
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  if (multisampled) {
    desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
  } else {
    desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MipLevels = 1;
    desc.Texture2D.PlaneSlice = plane;
  }
  RendererState().device->CreateShaderResourceView(source, &desc, ViewCpu(descriptor));
}

// The pack target of a depth image at the host size, made when it has none of that size (the
// old one to the deferred releases). False when it cannot be made: the pack is left out.
bool EnsurePackedDepth(ResolvedImage& image, uint32_t hostWidth, uint32_t hostHeight) {
  if (image.packedDepth != nullptr && image.packedWidth == hostWidth &&
      image.packedHeight == hostHeight)
    return true;
  if (image.packedDepth != nullptr) DeferRelease(std::move(image.packedDepth));
  // The sizes go to 0 before the new texture is made, so a failed creation leaves an image that
  // matches no size and the next copy tries again.
  image.packedWidth = 0;
  image.packedHeight = 0;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(hostWidth, hostHeight,
                                                 DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                 D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  Microsoft::WRL::ComPtr<ID3D12Resource> texture;
  if (FAILED(RendererState().device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, kImageRest, nullptr, IID_PPV_ARGS(&texture))))
    return false;
  CountResourceCreated("depth pack");
  image.packedDepth = std::move(texture);
  image.packedWidth = hostWidth;
  image.packedHeight = hostHeight;
  return true;
}

// The blit of the copy: depth, or colour into an 8-bit or a float image, for the surfaces'
// sample count; null where none was built for that count.
ID3D12PipelineState* CopyPipeline(const ResolveCall& call) {
  const BlitKind kind = call.depth                               ? BlitKind::kDepth
                        : call.hostFormat == kResolveFormatRgba8 ? BlitKind::kColour8
                                                                 : BlitKind::kColour16;
  return BlitPipeline(kind, AntiAliasingLevel());
}

void AppendConstants(CommandRecorder& recorder, const void* words, uint32_t count) {
  recorder.Append(kOpRoot32, rec::Root32{kBlitConstantsParameter, count, 0}, words, count * 4);
}

// Step 15: the copy draw of `copyRect` (image pixels) into the image, and the depth pack.
// ResolvedImageLock held; `descriptor` is the view taken for the source.
void RecordCopy(DrawContext& context, ResolveCall& call, ResolvedImage& image,
                const GuestRect& copyRect, const BlitConstants& constants, uint32_t descriptor) {
  RecordingState& list = CurrentRecordingState(context);
  CommandRecorder& recorder = *list.recorder;
  const RendererObjects& objects = RendererState();
  const uint32_t samples = AntiAliasingLevel();
  const bool multisampled = samples >= 2;
  ID3D12Resource* source = call.depth ? list.depthResource.Get() : list.colourResource.Get();
  ID3D12Resource* target = image.resource.Get();

  SourceView(source,
             call.depth ? DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS : DXGI_FORMAT_R16G16B16A16_FLOAT,
             0, multisampled, descriptor);
  // The blit heap's first descriptor serves both the image and the depth pack. Its view is made by
  // a record, so that at replay each view is in place just before the draw that uses it; made
  // directly, the pack's view would replace the image's before the copy was issued.
  const D3D12_CPU_DESCRIPTOR_HANDLE blitRtv = CpuHeapStart(objects.blitRtvHeap.Get());
  recorder.Append(kOpCreateRtv, rec::CreateRtv{objects.device, target, blitRtv.ptr});

  D3D12_RESOURCE_BARRIER barriers[2];
  uint32_t count = 0;
  // The depth surface is taken to be in DEPTH_WRITE, so its barriers use fixed states. Colour has
  // a tracked state and may already be readable, in which case only the target needs a barrier.
  if (call.depth) {
    barriers[count++] =
        TransitionBarrier(target, kImageRest, D3D12_RESOURCE_STATE_RENDER_TARGET, 0);
    barriers[count++] = TransitionBarrier(source, D3D12_RESOURCE_STATE_DEPTH_WRITE, kDepthRead);
  } else {
    if (list.colourState != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE) {
      barriers[count++] =
          TransitionBarrier(source, static_cast<D3D12_RESOURCE_STATES>(list.colourState),
                            D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      list.colourState = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    }
    barriers[count++] =
        TransitionBarrier(target, kImageRest, D3D12_RESOURCE_STATE_RENDER_TARGET, 0);
  }
  recorder.ResourceBarrier(count, barriers);

  recorder.OMSetRenderTargets(1, &blitRtv, false, nullptr);
  // Has to precede the table and the constants: a change of root signature invalidates the root
  // arguments set before it.
  recorder.SetGraphicsRootSignature(BlitRootSignature());
  recorder.Append(kOpPipeline, rec::Pipeline{CopyPipeline(call)});
  recorder.Append(kOpTable, rec::Table{kBlitTableParameter, ViewGpu(descriptor)});
  AppendConstants(recorder, &constants, kBlitConstantCount);
  // The blit's triangle needs a triangle list; the last draw may have left another topology.
  recorder.Append(kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
  // The viewport spans the whole image, whichever band of it is copied, and the scissor alone
  // limits what is written.
  const D3D12_VIEWPORT viewport = {0.0f, 0.0f, static_cast<float>(call.hostWidth),
                                   static_cast<float>(call.hostHeight), 0.0f, 1.0f};
  recorder.Append(kOpViewport, rec::Count{1}, &viewport, sizeof viewport);
  GuestRect host;
  ScaleGuestRect(context, CurrentPassSizes(), host, copyRect);
  const D3D12_RECT scissor = {host.left, host.top, host.right, host.bottom};
  recorder.Append(kOpScissor, rec::Count{1}, &scissor, sizeof scissor);
  recorder.DrawInstanced(3, 1, 0, 0);

  uint64_t& serial = ResolveSerial();
  serial += 1;
  image.serial = serial;
  call.copied = true;

  // Depth and stencil packed as the guest's depth words: single-sampled surfaces only.
  uint32_t pack = 0;
  // TakeSlotViews comes last so that no views are spent when the pack is off or has no target.
  if (call.depth && !multisampled && !Switches().noDepthPack.on &&
      EnsurePackedDepth(image, call.hostWidth, call.hostHeight) && TakeSlotViews(2, pack)) {
    ID3D12Resource* packed = image.packedDepth.Get();
    // Depth is plane 0 and stencil plane 1 of the same texture, so the pack takes two neighbouring
    // views, one for each plane.
    SourceView(source, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, 0, false, pack);
    SourceView(source, DXGI_FORMAT_X32_TYPELESS_G8X24_UINT, 1, false, pack + 1);
    const D3D12_RESOURCE_BARRIER in =
        TransitionBarrier(packed, kImageRest, D3D12_RESOURCE_STATE_RENDER_TARGET, 0);
    recorder.ResourceBarrier(1, &in);
    // Rewrites the descriptor the copy used. The viewport, scissor, topology and root signature
    // set for the copy still hold for this draw.
    recorder.Append(kOpCreateRtv, rec::CreateRtv{objects.device, packed, blitRtv.ptr});
    recorder.OMSetRenderTargets(1, &blitRtv, false, nullptr);
    recorder.Append(kOpPipeline, rec::Pipeline{BlitPipeline(BlitKind::kDepthPack, 1)});
    recorder.Append(kOpTable, rec::Table{kBlitTableParameter, ViewGpu(pack)});
    const uint32_t packWords[5] = {0, (call.depthInfo >> 16) & 1, 0, 0, 0};
    AppendConstants(recorder, packWords, 5);
    recorder.DrawInstanced(3, 1, 0, 0);
    const D3D12_RESOURCE_BARRIER out =
        TransitionBarrier(packed, D3D12_RESOURCE_STATE_RENDER_TARGET, kImageRest, 0);
    recorder.ResourceBarrier(1, &out);
  }

  // The source goes back to DEPTH_WRITE only here, after the pack, since the pack still reads it.
  count = 0;
  barriers[count++] = TransitionBarrier(target, D3D12_RESOURCE_STATE_RENDER_TARGET, kImageRest, 0);
  if (call.depth)
    barriers[count++] = TransitionBarrier(source, kDepthRead, D3D12_RESOURCE_STATE_DEPTH_WRITE);
  recorder.ResourceBarrier(count, barriers);
  // A colour copy left the surface in PIXEL_SHADER_RESOURCE and this returns it; when a depth copy
  // left the colour surface in RENDER_TARGET, no barrier follows.
  TransitionBoundSurface(context, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {static_cast<SIZE_T>(list.colourView)};
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = {static_cast<SIZE_T>(list.depthView)};
  recorder.OMSetRenderTargets(list.colourView != 0 ? 1 : 0, &rtv, false,
                              list.depthView != 0 ? &dsv : nullptr);
  recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
  // The blit changed the pipeline, root arguments, viewport, scissor and topology, so what the
  // cache remembers about the list no longer holds.
  CurrentDrawCache(context).Reset();
}

void TraceResolve(const ResolveCall& call) {
  LogPrintf(
      "resolve: control %08X dest %08X pitch %08X info %08X rect %ld,%ld-%ld,%ld clear %08X "
      "depth clear %08X (color info %08X depth info %08X surface %08X)",
      call.copyControl, call.destBase, call.destPitch, call.destInfo,
      static_cast<long>(call.rect.left), static_cast<long>(call.rect.top),
      static_cast<long>(call.rect.right), static_cast<long>(call.rect.bottom), call.colorClear,
      call.depthClear, call.colorInfo, call.depthInfo, call.surfaceInfo);
}

void CheckCapture(uint32_t destination) {
  if (!TakeResolveCapture(Capture(), destination)) return;
  const uint64_t frame = FrameCounter() + 2;
  ArmDrawTrace();
  LogPrintf("capture: resolve to %08X seen, tracing frame %llu", Capture().address,
            static_cast<unsigned long long>(frame));
}

// Step 10's bit 2: the first 64 addresses of 8-bit copies that take the source alpha are noted
// and logged once each.
void NoteK8AlphaImage(const ResolveCall& call) {
  ResolveState& state = State();
  // Reached through CopyConstants with ResolvedImageLock held, so the order is that lock first and
  // k8Lock second; taking them the other way round could deadlock.
  std::lock_guard<std::mutex> hold(state.k8Lock);
  const uint32_t key = call.destination.key;
  if (state.k8Images.size() >= kK8AlphaImageLimit || state.k8Images.count(key) != 0) return;
  state.k8Images.insert(key);
  LogPrintf("resolve: k_8 copy to %08X (%ux%u) takes the source alpha (MOVRA_K8_RESOLVE_ALPHA)",
            key, call.destination.width, call.destination.rows);
}

// Steps 9 and 10: the blit's constants of the copy; srcRow is the copy's own.
BlitConstants CopyConstants(const ResolveCall& call) {
  const ResolveSwitches& switches = Switches();
  const uint32_t colorFormat = (call.colorInfo >> 16) & 0xF;
  const ResolveClamp clamp = ResolveDestClamp(
      call.depth, call.destInfo, call.hostFormat, colorFormat,
      {.noFixed16Clamp = switches.noFixed16Clamp.on, .no7e3Clamp = switches.no7e3Clamp.on});
  BlitConstants constants;
  // A power of two from the bias: -2 gives 0.25, 3 gives 8. Depth is copied unscaled.
  constants.scale = call.depth ? 1.0f : std::ldexp(1.0f, ResolveExponentBias(call.destInfo));
  constants.swapRB = 0;
  constants.clampDest = clamp.clampDest;
  constants.destMin = clamp.destMin;
  constants.destMax = clamp.destMax;
  constants.toGamma = ResolveToGamma(call.depth, colorFormat, call.destFormat,
                                     {.resolveGamma = switches.resolveGamma.on,
                                      .k8Alpha = switches.k8Alpha.on,
                                      .noAlpha2 = switches.noAlpha2.on});
  if ((constants.toGamma & 4) != 0) NoteK8AlphaImage(call);
  return constants;
}

// Step 13, ResolvedImageLock held: a new content baseline of the guest memory under the image
// at its first resolve of a frame when one is needed, then the image's frame.
void UpdateBaseline(ResolvedImage& image, const ResolveCall& call) {
  const int64_t frame = static_cast<int64_t>(call.frame);
  const int64_t last = image.lastResolvedFrame;
  // Only the first resolve of a frame gets in; MOVRA_RESOLVE_BASELINE_EVERY_FRAME overrides the
  // age test but not this one.
  if (last != frame &&
      (ResolveBaselineNeeded(last, frame, image.baselineFrame, image.stale != 0) ||
       Switches().baselineEveryFrame.on)) {
    const ResolveDestination& destination = call.destination;
    // Between 64 bytes and 4 MB: 1280 x 720 at 4 bytes is 3,686,400 and is hashed whole, while
    // 1280 x 1024 would be 5,242,880 and is cut to 4,194,304. The product is taken in 64 bits, so
    // large sizes do not wrap at 32.
    const uint64_t bytes = std::max<uint64_t>(
        64, std::min<uint64_t>(uint64_t{destination.width} * destination.rows * call.bpp,
                               kBaselineMaxBytes));
    image.baselineHash = ContentHashGuestRange(destination.key, bytes, 256);
    image.baselineFrame = frame;
    image.stale = 0;
  }
  image.lastResolvedFrame = frame;
}

}  // namespace

// --- Decisions ----------------------------------------------------------------------------

bool ResolveRawRect(const uint32_t words[6], uint32_t endian, float raw[4]) {
  // The words are x, y pairs. A NaN in any of them fails the whole rectangle, because min and max
  // with a NaN depend on the order of their arguments.
  float v[6];
  for (int i = 0; i < 6; ++i) {
    const uint32_t word = endian == 2 ? __builtin_bswap32(words[i]) : words[i];
    std::memcpy(&v[i], &word, 4);
    if (std::isnan(v[i])) {
      raw[0] = raw[1] = raw[2] = raw[3] = 0.0f;
      return false;
    }
    v[i] = HeldCoordinate(v[i]);
  }
  // The bounding box of three corners contains the fourth: (0,0), (1280,0) and (1280,720) give 0,
  // 0, 1280, 720, in any vertex order.
  raw[0] = std::min({v[0], v[2], v[4]});
  raw[1] = std::min({v[1], v[3], v[5]});
  raw[2] = std::max({v[0], v[2], v[4]});
  raw[3] = std::max({v[1], v[3], v[5]});
  return true;
}

// Each edge is held to the scissor on its own, so a rectangle wholly outside collapses: x 1300 to
// 1400 against 0 to 1280 becomes 1280 to 1280, which Resolve then treats as empty.
GuestRect ClampResolveRect(const float raw[4], const GuestRect& scissor) {
  return GuestRect{ClampCoordinate(raw[0], scissor.left, scissor.right),
                   ClampCoordinate(raw[1], scissor.top, scissor.bottom),
                   ClampCoordinate(raw[2], scissor.left, scissor.right),
                   ClampCoordinate(raw[3], scissor.top, scissor.bottom)};
}

// Takes bits 16 to 21 as a signed number from -32 to 31: the left shift brings bit 21 to the sign
// place and the right shift copies it down. A field of 0x3F gives -1.
int32_t ResolveExponentBias(uint32_t destInfo) {
  return static_cast<int32_t>(destInfo << 10) >> 26;
}

uint32_t ResolveHostFormat(bool depth, uint32_t destFormat, int32_t exponentBias,
                           bool no1010102As8888) {
  if (depth) return kResolveFormatDepth;
  if (destFormat == 6) return kResolveFormatRgba8;
  // Format 7 gets an 8-bit image only without a bias, since a scale above 1 can push values out of
  // the range 0 to 1.
  if (destFormat == 7 && exponentBias == 0)
    return no1010102As8888 ? kResolveFormatRgba16F : kResolveFormatRgba8;
  return kResolveFormatRgba16F;
}

ResolveClamp ResolveDestClamp(bool depth, uint32_t destInfo, uint32_t hostFormat,
                              uint32_t colorFormat, const ResolveClampSwitches& switches) {
  ResolveClamp clamp;
  if (depth) return clamp;
  const uint32_t destFormat = (destInfo >> 7) & 0x3F;
  if (destFormat >= 24 && destFormat <= 26 && !switches.noFixed16Clamp) {
    // Signed needs bit 13 set and bit 15 clear; the limits are then those of a signed 16-bit
    // integer, otherwise those of an unsigned one.
    const bool signedNumbers = (destInfo & (1u << 13)) != 0 && (destInfo & (1u << 15)) == 0;
    clamp.clampDest = 1;
    clamp.destMin = signedNumbers ? -32768.0f : 0.0f;
    clamp.destMax = signedNumbers ? 32767.0f : 65535.0f;
  } else if (hostFormat == kResolveFormatRgba16F && destFormat == 7) {
    clamp.clampDest = 1;
    clamp.destMin = 0.0f;
    clamp.destMax = 1.0f;
  } else if (hostFormat == kResolveFormatRgba16F && !switches.no7e3Clamp &&
             (colorFormat == 3 || colorFormat == 12)) {
    clamp.clampDest = 1;
    clamp.destMin = 0.0f;
    // 31.875 is the largest 7e3 float, (1 + 127/128) x 16, scaled like the copied colour: with a
    // bias of -2 the limit is 7.96875.
    clamp.destMax = std::ldexp(31.875f, ResolveExponentBias(destInfo));
  }
  return clamp;
}

// Flags 2 and 4 need different destination formats, so they never meet; flag 1 may join either.
uint32_t ResolveToGamma(bool depth, uint32_t colorFormat, uint32_t destFormat,
                        const ResolveGammaSwitches& switches) {
  if (depth) return 0;
  uint32_t bits = 0;
  if (switches.resolveGamma && colorFormat == 1) bits |= 1;
  if (destFormat == 7 && !switches.noAlpha2) bits |= 2;
  if (destFormat == 2 && switches.k8Alpha) bits |= 4;
  return bits;
}

// Reads runs of hex digits with one separator character between them and compares each with the
// key; 1A000000,1B000000 is two entries. The list ends at the first place without a digit, so two
// separators in a row end it.
bool FreezeListHolds(const char* list, uint32_t key) {
  if (list == nullptr) return false;
  const char* at = list;
  for (;;) {
    int digit = HexDigit(*at);
    if (digit < 0) return false;
    uint64_t value = 0;
    // The value sticks at 0x100000000, one past the largest key, so a run of digits too long for
    // 32 bits matches nothing instead of wrapping.
    for (; digit >= 0; digit = HexDigit(*++at))
      value = std::min<uint64_t>((value << 4) | static_cast<uint64_t>(digit), 0x100000000ull);
    if (value == key) return true;
    if (*at == '\0') return false;
    ++at;  // the separator
  }
}

ResolveHostSize ResolveHostSizeOf(uint32_t width, uint32_t rows, float kx, float ky, bool round,
                                  uint32_t roundedWidth) {
  auto held = [](double v) {
    // Written as a negation so that NaN is caught too; it gives 1, as do zero and negative sizes.
    if (!(v >= 1.0)) return 1u;
    return static_cast<uint32_t>(std::min<double>(v, kMaxTextureSide));
  };
  ResolveHostSize size;
  if (round) {
    size.width = held(roundedWidth);
    size.height = held(static_cast<double>(std::lround(static_cast<double>(rows) * ky)));
  } else {
    // The 0.001 makes up for single-precision factors just below the wanted value: 1280 x 0.7f is
    // 895.99998, which would otherwise be cut to 895 instead of 896.
    size.width = held(std::trunc(static_cast<double>(width) * kx + 0.001));
    size.height = held(std::trunc(static_cast<double>(rows) * ky + 0.001));
  }
  return size;
}

// Needed at the first resolve, after a gap or when the baseline is old or stale. An image last
// resolved in frame 10 does not ask for one in frame 14 but does in frame 15; a baseline taken in
// frame 10 lasts through frame 17.
bool ResolveBaselineNeeded(int64_t lastResolvedFrame, int64_t frame, int64_t baselineFrame,
                           bool stale) {
  return lastResolvedFrame == -1 || lastResolvedFrame + 4 < frame || frame - baselineFrame > 7 ||
         stale;
}

// The form is a hex address, then optionally a comma and a decimal count: 1A000000,2 skips two
// matches. A missing or negative count is 0. Text that does not start with a hex digit leaves the
// request unset.
void ParseResolveCapture(const char* text, ResolveCaptureRequest& request) {
  request.set = false;
  request.address = 0;
  request.remaining.store(0);
  if (text == nullptr || HexDigit(text[0]) < 0) return;
  char* end = nullptr;
  const unsigned long long address = std::strtoull(text, &end, 16);
  int64_t count = 0;
  if (end != nullptr && *end == ',') count = std::max<long long>(0, std::atoll(end + 1));
  request.set = true;
  // Masked like the destination in TakeResolveCapture, so addresses that differ only in the top
  // three bits count as the same one.
  request.address = static_cast<uint32_t>(address) & 0x1FFFFFFFu;
  request.remaining.store(count);
}

bool TakeResolveCapture(ResolveCaptureRequest& request, uint32_t destination) {
  if (!request.set || (destination & 0x1FFFFFFFu) != request.address) return false;
  // fetch_sub returns the count before the step, so a count of 2 gives 2, 1, 0 and fires on the
  // third match; after that it is negative and does not fire again.
  return request.remaining.fetch_sub(1, std::memory_order_acq_rel) == 0;
}

void ResetResolveStateForTest(const char* captureText) {
  ResolveState& state = State();
  // Uses up the once flag, so that a later Capture() does not parse the environment over the text
  // given here.
  std::call_once(state.captureOnce, [] {});
  ParseResolveCapture(captureText, state.capture);
  std::lock_guard<std::mutex> hold(state.k8Lock);
  state.k8Images.clear();
}

size_t K8AlphaImageCount() {
  ResolveState& state = State();
  std::lock_guard<std::mutex> hold(state.k8Lock);
  return state.k8Images.size();
}

uint64_t ResolveCount() { return State().count.load(std::memory_order_relaxed); }

// --- The resolve ------------------------------------------------------------------------------

void Resolve(DrawContext& context) {
  State().count.fetch_add(1, std::memory_order_relaxed);
  ResolveSwitches& switches = Switches();
  if (!RendererReady()) InitRenderer();
  BeginFrame(context);
  // Without force this does nothing while the pass's surfaces are bound already. The copy takes
  // its source from the list, so the binding has to come first.
  BindPassSurfaces(context, false);
  RecordingState& list = CurrentRecordingState(context);

  ResolveCall call;
  ReadRegisters(context, call);
  GpuPassMarker(context, "resolve to %08X (colour %03X)", call.destBase,
                static_cast<int32_t>(list.colourKey));

  // Source 4 is depth and 0 to 3 are colour; 5 and above are caught further down as having nothing
  // to copy.
  call.depth = (call.copyControl & 7) == 4;
  call.destFormat = (call.destInfo >> 7) & 0x3F;
  call.bpp = call.depth ? 4 : DestinationBytesPerPixel(call.destFormat);
  call.tileBpp = switches.noTileBpp.on ? 4 : call.bpp;
  call.hostFormat = ResolveHostFormat(call.depth, call.destFormat,
                                      ResolveExponentBias(call.destInfo),
                                      switches.no1010102As8888.on);
  call.frame = FrameCounter();
  call.traced = DrawTraceArmed();

  PassScissor(context, call.passScissor);
  uint32_t words[6] = {};
  uint32_t endian = 0;
  if (ReadVertexWords(context, words, endian) && ResolveRawRect(words, endian, call.raw))
    call.rect = ClampResolveRect(call.raw, call.passScissor);
  else
    call.rect = GuestRect{};  // nothing readable: an empty rectangle

  // Returns before the copy, the scene step, the writeback and the clears, so none of them meets
  // an empty rectangle.
  if (call.rect.left >= call.rect.right || call.rect.top >= call.rect.bottom) {
    TraceResolveOutsideTile(call);
    return;
  }
  if ((switches.trace.on && call.rect.right - call.rect.left >= TraceMinimumWidth()) ||
      call.traced)
    TraceResolve(call);
  CheckCapture(call.destBase);

  const uint32_t sourceSelect = call.copyControl & 7;
  const uint32_t copyCommand = (call.copyControl >> 20) & 3;
  // Command 3, or a source of 5 and above, copies nothing: such a resolve goes straight to the
  // clears.
  if (copyCommand == 3 || sourceSelect >= 5) {
    ResolveClears(context, call);
    return;
  }

  // Used again under the second lock scope below, so it relies on the image staying where it is
  // while the lock is free.
  ResolvedImage* image = nullptr;
  GuestRect copyRect;
  bool dropped = false;
  uint32_t usedViews = 0;
  {
    // Held from the choice of destination to the recorded copy, so no other holder of the lock
    // changes the image between sizing and drawing. The mutex is not recursive: nothing called in
    // this scope may take it again.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    DecideResolveDestination(context, call);
    const ResolveDestination& destination = call.destination;
    image = &GetResolvedImage(destination.key);
    image->bytesPerPixel = call.bpp;

    BlitConstants constants = CopyConstants(call);

    const PassSizes sizes = CurrentPassSizes();
    const float passScale = PassScale(context, sizes);
    const float render = RenderScaleFactor();
    // Host pixels per guest pixel: at an output of 1920 x 1080 with both other factors 1, kx and
    // ky are 1.5.
    call.kx = passScale * ScaleFactorX(call.surfaceInfo, sizes) * render;
    call.ky = passScale * (static_cast<float>(sizes.outputHeight) / 720.0f) * render;
    const char* freeze = context.freezeResolves.Read(call.frame);
    if (freeze != nullptr && image->resource != nullptr &&
        FreezeListHolds(freeze, destination.key)) {
      // Frozen: the image keeps its contents and its baseline.
      image->lastResolvedFrame = static_cast<int64_t>(call.frame);
      call.hostWidth = image->hostWidth;
      call.hostHeight = image->hostHeight;
    } else {
      const bool round = switches.roundSize.on;
      const ResolveHostSize host =
          ResolveHostSizeOf(destination.width, destination.rows, call.kx, call.ky, round,
                            round ? ScaleGuestX(context, destination.width) : 0);
      call.hostWidth = host.width;
      call.hostHeight = host.height;
      CreateResolveTarget(*image, destination.width, destination.rows, host.width, host.height,
                          call.hostFormat);
      if (call.traced)
        LogPrintf("resolve: -> %08X %ux%u as %ux%u host (scale %.3f x %.3f, texture %ux%u)",
                  destination.key, destination.width, destination.rows, call.hostWidth,
                  call.hostHeight, call.kx, call.ky, image->hostWidth, image->hostHeight);

      UpdateBaseline(*image, call);

      // Moves the rectangle down to its band of the image: rows 0 to 256 with a band row of 256
      // land at 256 to 512. The right and bottom edges are also held to the image's guest size.
      const int32_t band = static_cast<int32_t>(destination.bandRow);
      copyRect = GuestRect{call.rect.left, call.rect.top + band,
                           std::min(call.rect.right, static_cast<int32_t>(destination.width)),
                           std::min(call.rect.bottom + band,
                                    static_cast<int32_t>(destination.rows))};
      ID3D12Resource* source =
          call.depth ? list.depthResource.Get() : list.colourResource.Get();
      uint32_t descriptor = 0;
      // Read beforehand for the dropped-blit trace, as the tests below can stop before
      // TakeSlotViews is reached.
      usedViews = CurrentFrameSlot().viewCount.load(std::memory_order_relaxed);
      // Dropped as well without a source surface bound or a blit for the sample count: the
      // image keeps what it had.
      if (copyRect.left >= copyRect.right || copyRect.top >= copyRect.bottom ||
          source == nullptr || CopyPipeline(call) == nullptr ||
          !TakeSlotViews(1, descriptor, &usedViews)) {
        dropped = true;
      } else {
        // The band in host rows, for example 256 x 1.5 = 384, which is how far the copied rows lie
        // below their place in the surface.
        constants.srcRow = static_cast<int32_t>(std::lround(destination.bandRow * call.ky));
        RecordCopy(context, call, *image, copyRect, constants, descriptor);
      }
    }
  }
  if (dropped) TraceResolveBlitDropped(call, copyRect, usedViews);

  // Runs with the lock released, and is reached for frozen and dropped copies too.
  ResolveSceneStep(context, call, call.destination.width);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // The blit copies unswapped, with swapRB at 0; the image only carries the flag, from bit 24.
    const bool swap = !call.depth && (call.destInfo & (1u << 24)) != 0;
    image->swapRedBlue = swap ? 1 : 0;
    image->guestFormat = call.depth ? 0 : call.destFormat;
    image->plainRgba8 =
        !call.depth && call.destFormat == 6 && ((call.colorInfo >> 16) & 0xF) == 0 ? 1 : 0;
  }
  ResolveWriteback(context, call);
  // The clears come last: the copy recorded above has to read the surface before they wipe it.
  ResolveClears(context, call);
}

}  // namespace quab2gpu

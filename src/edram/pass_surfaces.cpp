/*
 * Keeps the host render targets that stand for EDRAM and binds a pass's colour and depth pair on a
 * thread's list. BindPassSurfaces turns the registers into two keys, hands the old colour
 * surface's state back to its map entry, then copies the new entries into the list's
 * RecordingState, making a surface when its key is new. From then on the list tracks the live
 * colour state itself, so an entry's state is current only after a hand-back. The maps and their
 * lock are process-wide, while the bound copies belong to one recording state.
 */
#include "edram/pass_surfaces.h"

#include <cstdlib>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/switches.h"
#include "d3d12/resource_desc.h"
#include "edram/blit_pipelines.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"

namespace quab2gpu {
namespace {

// A surface's descriptor number is its place in the map, so the map limit and the heap's view
// count have to match.
static_assert(kSurfaceMapLimit == kSurfaceViewDescriptors);

// The lock covers the maps and the sharedLogged flags; both arrays are indexed by kind.
struct SurfaceMaps {
  std::mutex lock;
  SurfaceMap<EdramSurface> maps[2];
  bool sharedLogged[2] = {false, false};
};

SurfaceMaps& Maps() {
  static SurfaceMaps maps;
  return maps;
}

const char* const kKindNames[2] = {"colour", "depth"};

struct SurfaceSwitches {
  Switch byPitch{"MOVRA_SURFACE_BY_PITCH"};
  Switch byBase{"MOVRA_SURFACE_BY_BASE"};
};

SurfaceSwitches& Switches() {
  static SurfaceSwitches switches;
  return switches;
}

// Makes the entry's resource and its view of descriptor `index`. Under SurfaceLock.
void MakeSurface(uint8_t kind, EdramSurface& surface, uint32_t index) {
  RendererObjects& objects = RendererState();
  ID3D12Device* device = objects.device;
  const HostSurfaceFormat made = HostSurfaceFormatFor(kind, AntiAliasingLevel());
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc =
      Texture2DDesc(SurfaceWidth(), SurfaceRows(), static_cast<DXGI_FORMAT>(made.format),
                    made.samples, static_cast<D3D12_RESOURCE_FLAGS>(made.flags));
  // Given to the resource as its optimised clear value; D3D12 clears fastest when a later clear
  // uses the same value.
  D3D12_CLEAR_VALUE clear = {};
  clear.Format = static_cast<DXGI_FORMAT>(made.clearFormat);
  if (kind == kColourSurface) {
    for (int i = 0; i < 4; ++i) clear.Color[i] = made.clearColour[i];
  } else {
    clear.DepthStencil.Depth = made.clearDepth;
    clear.DepthStencil.Stencil = 0;
  }
  // The entry starts in the state the resource is created in, so the first list to bind it issues
  // its barrier from the right one.
  surface.state = made.initialState;
  HRESULT hr = device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, static_cast<D3D12_RESOURCE_STATES>(made.initialState),
      &clear, IID_PPV_ARGS(&surface.resource));
  if (FAILED(hr)) {
    RendererCreationFailed(kind == kColourSurface ? "CreateCommittedResource(colour surface)"
                                                  : "CreateCommittedResource(depth surface)",
                           hr);
  }
  CountResourceCreated(kind == kColourSurface ? "colour surface" : "depth surface");

  const D3D12_DESCRIPTOR_HEAP_TYPE heapType =
      kind == kColourSurface ? D3D12_DESCRIPTOR_HEAP_TYPE_RTV : D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
  ID3D12DescriptorHeap* views =
      kind == kColourSurface ? objects.rtvHeap.Get() : objects.dsvHeap.Get();
  // Descriptor index lies that many increments past the heap's start; RTV and DSV increments can
  // differ, so the step is asked for by heap type.
  surface.view = CpuHeapStart(views);
  surface.view.ptr += static_cast<SIZE_T>(index) * device->GetDescriptorHandleIncrementSize(heapType);
  if (kind == kColourSurface) {
    device->CreateRenderTargetView(surface.resource.Get(), nullptr, surface.view);
  } else {
    D3D12_DEPTH_STENCIL_VIEW_DESC view = {};
    view.Format = static_cast<DXGI_FORMAT>(made.viewFormat);
    view.ViewDimension = static_cast<D3D12_DSV_DIMENSION>(made.viewDimension);
    view.Flags = D3D12_DSV_FLAG_NONE;
    view.Texture2D.MipSlice = 0;
    device->CreateDepthStencilView(surface.resource.Get(), &view, surface.view);
  }
}

// GetSurface's body, under SurfaceLock.
EdramSurface& SurfaceLocked(SurfaceMaps& maps, uint8_t kind, uint32_t key) {
  SurfaceMap<EdramSurface>& map = maps.maps[kind];
  SurfaceMap<EdramSurface>::Found found = map.Find(key);
  if (found.entry != nullptr) {
    if (found.shared && !maps.sharedLogged[kind]) {
      maps.sharedLogged[kind] = true;
      LogPrintf("renderer: EDRAM %s surfaces full (%u): key %03X and later new keys share the "
                "oldest surface",
                kKindNames[kind], kSurfaceMapLimit, key);
    }
    return *found.entry;
  }
  EdramSurface& surface = map.Insert(key);
  // Insert has already counted the new entry: the first surface finds size 1 and takes descriptor
  // 0, the 64th takes 63.
  MakeSurface(kind, surface, static_cast<uint32_t>(map.Size() - 1));
  LogPrintf("renderer: EDRAM %s surface at base %03X", kKindNames[kind], key);
  return surface;
}

// What a list keeps of a surface it binds: copied under the lock.
struct BoundSurface {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  uint32_t state = 0;
  uint64_t view = 0;
};

// Copies the fields while the lock is held, so a hand-back from another thread cannot change them
// midway; the ComPtr copy also keeps the resource alive for the list.
BoundSurface TakeSurface(uint8_t kind, uint32_t key) {
  SurfaceMaps& maps = Maps();
  std::lock_guard<std::mutex> hold(maps.lock);
  EdramSurface& surface = SurfaceLocked(maps, kind, key);
  return {surface.resource, surface.state, surface.view.ptr};
}

}  // namespace

std::mutex& SurfaceLock() { return Maps().lock; }

// The mask keeps the index within the two maps. The lock is dropped on return, so the caller has
// to take it again to read the entry.
EdramSurface& GetSurface(uint8_t kind, uint32_t key) {
  SurfaceMaps& maps = Maps();
  std::lock_guard<std::mutex> hold(maps.lock);
  return SurfaceLocked(maps, kind & 1, key);
}

uint32_t SurfaceRowsSetting() {
  static const uint32_t rows = SurfaceRowsFromText(std::getenv("MOVRA_SURFACE_ROWS"));
  return rows;
}

uint32_t SurfaceRows() { return HostSurfaceHeight(SurfaceRowsSetting(), OutputHeight()); }

uint32_t SurfaceWidth() { return HostSurfaceWidth(OutputWidth(), OutputHeight()); }

std::atomic<int32_t>& PendingAliasedClear() {
  static std::atomic<int32_t> base{-1};
  return base;
}

void BindPassSurfaces(DrawContext& context, bool force) {
  SurfaceSwitches& switches = Switches();
  const uint32_t surfaceInfo = ReadViewRegister(context, surface_reg::kSurfaceInfo);
  const uint32_t colorInfo = ReadViewRegister(context, surface_reg::kColorInfo);
  const uint32_t depthInfo = ReadViewRegister(context, surface_reg::kDepthInfo);
  const uint32_t colourKey =
      ColourSurfaceKey(surfaceInfo, colorInfo, switches.byPitch.on, switches.byBase.on);
  const uint32_t depthKey = DepthSurfaceKey(depthInfo);
  RecordingState& list = CurrentRecordingState(context);
  // Equal keys leave the list as it is: no barrier, no pending clear taken and no new
  // OMSetRenderTargets. A fresh list has no targets set yet, which is why it needs the forced
  // binding.
  if (!force && colourKey == list.colourKey && depthKey == list.depthKey) return;

  // The list leaves its colour surface: the state it left it in goes back to the entry. A key
  // past the limit hands it to the oldest surface, the one it was bound to.
  if (list.colourKey != kNoSurfaceKey && !list.keepSurfaceState) {
    SurfaceMaps& maps = Maps();
    std::lock_guard<std::mutex> hold(maps.lock);
    // The resource test keeps the state out of an entry that holds some other resource. The
    // hand-back has to come before TakeSurface below: a forced binding of the same key reads the
    // state straight back from this entry.
    SurfaceMap<EdramSurface>::Found found = maps.maps[kColourSurface].Find(list.colourKey);
    if (found.entry != nullptr && found.entry->resource.Get() == list.colourResource.Get())
      found.entry->state = list.colourState;
  }

  BoundSurface colour = TakeSurface(kColourSurface, colourKey);
  BoundSurface depth = TakeSurface(kDepthSurface, depthKey);
  list.colourResource = std::move(colour.resource);
  list.depthResource = std::move(depth.resource);
  list.colourState = colour.state;
  list.colourView = colour.view;
  list.depthView = depth.view;
  list.colourKey = colourKey;
  list.depthKey = depthKey;

  GpuPassMarker(context, "pass colour %03X depth %03X", colourKey,
                static_cast<int32_t>(depthKey));
  CommandRecorder& recorder = *list.recorder;
  // Must precede the aliased clear below, since a render target can be cleared only in
  // RENDER_TARGET.
  if (list.colourState != D3D12_RESOURCE_STATE_RENDER_TARGET) {
    CommandRecorder::Barrier(context, list.colourResource.Get(),
                             static_cast<D3D12_RESOURCE_STATES>(list.colourState),
                             D3D12_RESOURCE_STATE_RENDER_TARGET);
    list.colourState = D3D12_RESOURCE_STATE_RENDER_TARGET;
  }
  // The value the exchange expects: the pending base is taken only when it equals this pass's
  // colour base, and of several threads just one wins it and records the clear.
  int32_t aliased = static_cast<int32_t>(EdramBase(colorInfo));
  if (PendingAliasedClear().compare_exchange_strong(aliased, -1, std::memory_order_acq_rel)) {
    recorder.Append(kOpClearRtv, rec::ClearRtv{list.colourView, {0.0f, 0.0f, 0.0f, 0.0f}, 0});
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {static_cast<SIZE_T>(list.colourView)};
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = {static_cast<SIZE_T>(list.depthView)};
  recorder.OMSetRenderTargets(1, &rtv, false, &dsv);
}

void TransitionBoundSurface(DrawContext& context, uint32_t state) {
  RecordingState& list = CurrentRecordingState(context);
  // Does nothing when no surface is bound or the state already matches, since D3D12 rejects a
  // transition between equal states.
  if (list.colourState == state || !list.colourResource) return;
  CommandRecorder::Barrier(context, list.colourResource.Get(),
                           static_cast<D3D12_RESOURCE_STATES>(list.colourState),
                           static_cast<D3D12_RESOURCE_STATES>(state));
  list.colourState = state;
}

void ReleaseAllSurfaces(DrawContext& context) {
  RecordingState& list = CurrentRecordingState(context);
  // Issues every record appended so far, while the descriptors still hold the views they name.
  if (list.recorder != nullptr) list.recorder->DirectList();
  {
    SurfaceMaps& maps = Maps();
    std::lock_guard<std::mutex> hold(maps.lock);
    for (SurfaceMap<EdramSurface>& map : maps.maps) {
      map.ForEach([](EdramSurface& surface) { DeferRelease(std::move(surface.resource)); });
      map.Clear();
    }
  }
  // With no key bound, the next BindPassSurfaces sees both keys change and skips the hand-back,
  // for there is no entry left to receive it.
  list.colourKey = kNoSurfaceKey;
  list.depthKey = kNoSurfaceKey;
  list.colourResource.Reset();
  list.depthResource.Reset();
  list.colourState = D3D12_RESOURCE_STATE_RENDER_TARGET;
}

size_t SurfaceCount(uint8_t kind) {
  SurfaceMaps& maps = Maps();
  std::lock_guard<std::mutex> hold(maps.lock);
  return maps.maps[kind & 1].Size();
}

}  // namespace quab2gpu

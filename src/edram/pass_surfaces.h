// The EDRAM host surfaces and their binding to the current pass.
//
// Every distinct guest colour or depth surface (by the keys of edram/surface_keys.h) gets a host
// render target of its own that keeps its contents from pass to pass, as EDRAM would, until the
// surfaces are released at an output-size or anti-aliasing change. Two maps, colour and depth,
// hold at most 64 surfaces each; the n-th surface made in a map since the maps were last emptied
// takes descriptor n of the renderer's RTV or DSV heap, and a new key past the 64th shares the
// oldest surface of its kind.
//
// SurfaceLock guards both maps and their entries: GetSurface, the state hand-back of
// BindPassSurfaces and ReleaseAllSurfaces take it; nothing else runs under it but the device's
// creation calls and the log. A surface's view is made on the device at once, under the lock,
// not through the creating thread's recorder: another drawing thread may bind the new surface and
// replay its list before the creator's recorder would have replayed the creation.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "d3d12/d3d12_extra.h"
#include "edram/surface_keys.h"

namespace quab2gpu {

struct DrawContext;

struct EdramSurface {
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  // D3D12_RESOURCE_STATES the resource was last left in by a list that bound it; the list that
  // has it bound tracks the live state itself.
  uint32_t state = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE view = {};  // RTV for colour, DSV for depth
};

// Any drawing thread. The surface of the key in the map of `kind` (kColourSurface or
// kDepthSurface), made with its view when the key is new, or the oldest surface of the kind when
// the map already holds 64 (the first time that happens for a kind, one line says so). A failed
// creation ends the process. The entry stays where it is until ReleaseAllSurfaces; read its fields
// under SurfaceLock().
EdramSurface& GetSurface(uint8_t kind, uint32_t key);
std::mutex& SurfaceLock();

// Drawing thread. Binds the current pass's colour and depth surfaces (keys from the thread's
// registers) on the thread's list: the colour surface moved to RENDER_TARGET, a pending aliased
// clear taken, OMSetRenderTargets recorded. Without `force` nothing happens while both keys are
// the ones bound; BeginFrame, the list splits and the split between draw pieces force it on a
// fresh list, the draw path and the resolve call it without.
void BindPassSurfaces(DrawContext& context, bool force);

// Drawing thread. A barrier of the bound colour resource from the list's state to `state`
// (D3D12_RESOURCE_STATES) when they differ.
void TransitionBoundSurface(DrawContext& context, uint32_t state);

// Frame begin, on the thread that records on the main list, with the GPU idle and no draw piece
// running. First drains the thread's recorder (CommandRecorder::DirectList): its records not yet
// replayed name views by descriptor, and the descriptors are numbered anew from here on, so a
// later surface's view would take their place before they are issued. Then moves every surface
// into the current slot's deferred releases, empties both maps and unbinds the thread's list, so
// that the next binding makes surfaces at the current size and sample count.
void ReleaseAllSurfaces(DrawContext& context);

// Any thread. MOVRA_SURFACE_ROWS's rows (SurfaceRowsFromText), read once per process.
uint32_t SurfaceRowsSetting();
// Any thread. The host surfaces' height at the current output size (HostSurfaceHeight).
uint32_t SurfaceRows();
// Any thread. The host surfaces' width at the current output size (HostSurfaceWidth).
uint32_t SurfaceWidth();

// The EDRAM base of a depth surface the resolve cleared over a whole pass, -1 for none: the next
// binding of a colour surface at that base clears it to zero, exactly once (compare-exchange).
std::atomic<int32_t>& PendingAliasedClear();

// Any thread (tests, reports). Surfaces in the map of a kind.
size_t SurfaceCount(uint8_t kind);

}  // namespace quab2gpu

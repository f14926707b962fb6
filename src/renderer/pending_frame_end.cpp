// Stand-ins for frame begin and the deferred batch until their own files land: frame begin waits
// for the slot's fence and reopens the main list on the slot's allocator, and lists run as soon
// as they are handed over.
#include <windows.h>

#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

bool gFrameOpen = false;

}  // namespace

void BeginFrame(DrawContext&) {
  if (gFrameOpen) return;
  RendererObjects& objects = RendererState();
  FrameSlot& slot = CurrentFrameSlot();
  if (objects.frameFence->GetCompletedValue() < slot.fenceValue) {
    objects.frameFence->SetEventOnCompletion(slot.fenceValue, objects.fenceEvent);
    WaitForSingleObject(objects.fenceEvent, INFINITE);
  }
  slot.allocator->Reset();
  objects.mainList->Reset(slot.allocator.Get(), nullptr);
  gFrameOpen = true;
}

void ClearFrameOpen() { gFrameOpen = false; }


}  // namespace quab2gpu

/*
 * Resets a thread's cached draw state, releases what its context owns and reads environment
 * switches once per frame.
 */
#include "command_processor/draw_context.h"

#include <cstdlib>

#include "platform/event.h"

namespace quab2gpu {

void CachedDrawState::Reset() {
  // The fresh state assigned below would null these two, so they are saved first.
  CommandRecorder* keptRecorder = recorder;
  const uint64_t keptEpoch = recorderEpoch;
  *this = CachedDrawState{};
  recorder = keptRecorder;
  recorderEpoch = keptEpoch;
}

bool CachedDrawState::Revalidate(CommandRecorder* current, uint64_t epoch) {
  if (ValidFor(current, epoch)) return true;
  *this = CachedDrawState{};
  // Naming the new pair lets the next call with it return true.
  recorder = current;
  recorderEpoch = epoch;
  return false;
}

DrawContext::~DrawContext() {
  if (fenceWaitEventMade && fenceWaitEvent != nullptr) CloseAutoResetEvent(fenceWaitEvent);
  if (releasePipelineThreadMap != nullptr) releasePipelineThreadMap(pipelineThreadMap);
  if (releaseSlotMemo != nullptr) releaseSlotMemo(slotMemo);
}

const char* FrameStringSwitch::Read(uint64_t frameCounter) {
  if (frameCounter != frame) {
    frame = frameCounter;
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') {
      on = false;
    } else {
      on = true;
      // Copied, because a later environment change may invalidate getenv's pointer.
      value = text;
    }
  }
  return on && !value.empty() ? value.c_str() : nullptr;
}

}  // namespace quab2gpu

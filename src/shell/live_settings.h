// Settings the game changes while it runs: read from its console variables at every present and
// brought into the plug-in, directly into Config or through the renderer's mailboxes.
#pragma once

#include "command_processor/live_mailboxes.h"

struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace quab2gpu {

// Presenting thread, once per present (Host::beforePresent); calls must not overlap. Each
// setting acts only when its text changed since it last acted. At the first present the
// anti-aliasing and render-size texts are only remembered; the game's UI overlay is drawn last.
void ApplyLiveSettings(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer);
// The same with the rule of Wine given: under Wine anti-aliasing stays off whatever the game asks.
void ApplyLiveSettingsAs(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer, bool underWine);

}  // namespace quab2gpu

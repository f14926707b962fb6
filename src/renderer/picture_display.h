// Whole pictures shown outside the frame flow: the progress screens drawn while the renderer's
// frames are stalled (pipeline seeding, the start-up precompile).
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// The size the last loading picture was drawn at (1280x720 until one is stored).
void SetLoadingPictureSize(uint32_t width, uint32_t height);
void LoadingPictureSize(uint32_t* width, uint32_t* height);

// Scales a picture of 32-bit pixels, row after row, to an output of outWidth x outHeight whose
// rows are rowPitch bytes apart: nearest neighbour, the picture's aspect kept up to the full
// width, the side margins filled with its first and last columns. Writes nothing for an empty
// picture or output.
void FitPicture(const uint32_t* picture, uint32_t width, uint32_t height, uint8_t* out,
                uint32_t outWidth, uint32_t outHeight, uint64_t rowPitch);

// The command set of the pictures shown outside the frame flow, shared by ShowPicture and the
// held present of the progress screens; process-wide once made.
constexpr uint64_t kOverlayUploadBytes = 0x4F000;
struct PictureCommands {
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;  // closed between uses
  Microsoft::WRL::ComPtr<ID3D12Resource> overlayUpload;     // upload heap, mapped for good
  uint8_t* overlayMapped = nullptr;
  // Frame-fence value behind the list's last execution: the allocator, the list and the
  // uploads may be used again once the fence has reached it.
  uint64_t fenceValue = 0;
};

// Frame-ending thread, once the renderer has its device. The picture command set, made on first
// use; null when its allocator or list could not be made.
PictureCommands* GetPictureCommands();

// Frame-ending thread (the pipeline seeding and the precompile). Shows `picture`, 32-bit RGBA
// pixels of the loading-picture size row after row, fitted to the output: copied into the back
// buffer and presented, or handed to a host that presents. Nothing happens before the renderer
// has started, for a picture of another size, or while the last picture is still on the GPU.
void ShowPicture(const std::vector<uint32_t>& picture);

// The thread blocked in warm-up work (a draw's wait, the precompile, the seed build), with the
// held-present flag set: presents the last finished frame again under the progress overlay,
// with the picture command set, copied into the back buffer or handed to a host that presents
// (record kind 1). Nothing is shown before the first frame has ended, before the renderer has
// its device, when the copy into the back buffer cannot be recorded, or while the last picture
// is still on the GPU. Never runs beside ShowPicture (one lock serves both); the caller keeps
// it from overlapping the frame end.
void HoldPresent();
// Any thread. NowNs time of the last HoldPresent call; 0 before the first.
std::atomic<int64_t>& LastHeldPresentNs();

// Inside HoldPresent (the progress overlay's upload provider): `bytes` aligned to `alignment`
// of the picture upload buffer, handed out from its start at every held present; false when
// the buffer is full.
bool HeldOverlayUpload(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                       uint64_t* offset, void** mapped);

// Tests: HoldPresent shows `image` (in the pixel- and non-pixel-shader-resource state between
// uses) in place of the frame end's last front image; null gives the frame end's back.
void SetHeldImageForTest(ID3D12Resource* image);

}  // namespace quab2gpu

// Whole pictures shown outside the frame flow: the progress screens drawn while the renderer's
// frames are stalled (pipeline seeding, the start-up precompile).
#pragma once

#include <cstdint>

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

}  // namespace quab2gpu

// The loading screens the start-up precompile shows ("PREPARING SHADERS", "COMPILING SHADERS",
// "BUILDING PIPELINES"): drawn with GDI into a fresh picture of 32-bit RGBA pixels, with the
// online service's brand line, the screen's title and subtitle, a progress bar and its counts.
// Two layouts: over the boot picture from the opening movie (scaled and darkened, with the boot
// music's caption while it plays), or without one over a blue vignette with the game's title.
// Every length is given for 1280 x 720 and scaled by height / 720.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

// The progress bar's bounds at a scale (x1 and yB exclusive) and its frame's width.
struct LoadingBar {
  int x0;
  int x1;
  int yTop;
  int yBottom;
  int frame;
};
LoadingBar LoadingBarAt(float scale);             // over the vignette
LoadingBar PictureLoadingBarAt(float scale);      // over the boot picture

// A picture to draw the screen over: blue, green, red, alpha bytes, rows top down.
struct BootPicture {
  const uint8_t* pixels;
  int32_t width;
  int32_t height;
};

// The precompile's thread (one at a time: the size record and the background caches are not
// locked). Draws the screen at width x height into `picture` (row after row, opaque): over the
// boot picture when there is one (and then starts the boot music), else over the vignette. Every
// drawing restarts the boot music's 12-second limit. False, with `picture` untouched, when GDI
// cannot make its device context or bitmap.
bool PaintLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                        uint32_t height, std::vector<uint32_t>* picture);
// The same drawing over `art` (null: the vignette), with the music's caption when
// `musicCaption`; touches neither the boot picture nor the music. The scaled and darkened
// picture is kept for the next drawing of the same size and picture.
bool PaintLoadingScreenOver(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                            uint32_t height, const BootPicture* art, bool musicCaption,
                            std::vector<uint32_t>* picture);

// Any thread. An anti-aliased disc of red 226 and the given green and blue into `pixels` (GDI's
// blue, green, red, x bytes, width x height, rows top down); pixels outside are not touched.
void FillCircle(uint8_t* pixels, uint32_t width, uint32_t height, float cx, float cy,
                float radius, uint8_t green, uint8_t blue);

}  // namespace quab2gpu

// The loading screen the warm-up shows while it compiles and builds: the title, a progress bar
// and the counts, painted with GDI into a picture of 32-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

// The screen's colours, as RGBA pixels of the picture (0xAABBGGRR).
constexpr uint32_t kLoadingBackground = 0xFF181210u;
constexpr uint32_t kLoadingTrack = 0xFF48403Cu;
constexpr uint32_t kLoadingFill = 0xFFFFA05Au;

// Where the progress bar lies in a picture of width x height: left, top, right, bottom
// (exclusive), and how far it is filled for done of total (none for a total of 0).
struct LoadingBar {
  uint32_t left;
  uint32_t top;
  uint32_t right;
  uint32_t bottom;
  uint32_t filledRight;
};
LoadingBar LoadingBarOf(uint32_t width, uint32_t height, uint32_t done, uint32_t total);

// Frame-ending thread (any thread works: the painter keeps nothing between calls). Paints the
// screen at width x height into `picture`, row after row; false, with `picture` emptied, when
// GDI cannot make its bitmap.
bool PaintLoadingScreen(const wchar_t* title, uint32_t done, uint32_t total, uint32_t width,
                        uint32_t height, std::vector<uint32_t>* picture);

}  // namespace quab2gpu

// The boot picture: the first video frame at 15.98 s or later of the opening movie, decoded once
// by Media Foundation's source reader as RGB32 (or, where the reader gives no RGB32, as NV12 or
// YUY2 converted here to the same picture) and kept for the process (blue, green, red, alpha
// 255 a pixel, rows top down without gaps). Offered to the game through tq5_movra_boot_art; the
// loading screens use it as their background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace quab2gpu {

// One decoder's stream of video samples, in the format it was opened with.
class BootFrameReader {
 public:
  virtual ~BootFrameReader() = default;
  // The next sample and its time stamp (100 ns units): false at a failed read or at the stream's
  // end.
  virtual bool Next(int64_t* time100ns) = 0;
  // The current sample's bytes, its buffers joined into one: false when they cannot be joined or
  // locked. Valid until the next call of Next.
  virtual bool Bytes(const uint8_t** bytes, size_t* length) = 0;
  // The row pitch of the bytes Bytes gave when their buffer knows it (a 2D buffer), else 0: the
  // stream's pitch applies.
  virtual uint32_t BufferPitch() { return 0; }
};

// How the reader's frames are laid out: RGB32 (blue, green, red, x), NV12 (a luma plane, then
// interleaved U, V at half width and height) or YUY2 (Y0, U, Y1, V for each pair of pixels).
enum class BootFrameFormat { kRgb32, kNv12, kYuy2 };

// Any thread (pure). Converts one NV12 or YUY2 frame of `length` bytes to `pixels`: width x
// height x 4 bytes of blue, green, red, 255, rows top down (BT.601 limited range, clamped; at an
// odd width or height the last column or row has a chroma sample of its own). `pitch` is the bytes of a luma row
// (NV12) or of a packed row (YUY2); 0 takes it from the length when the length divides into the
// rows exactly, else the smallest row. An NV12 frame of odd height whose length holds a luma
// plane of one row more (the chroma plane starting at an even row) is read that way. False, with
// `pixels` untouched, for RGB32, a size over 16384 a side or 0, a pitch below a row's bytes, or
// bytes too short for the rows.
bool ConvertYuvFrame(BootFrameFormat format, const uint8_t* bytes, size_t length,
                     uint32_t width, uint32_t height, uint32_t pitch,
                     std::vector<uint8_t>* pixels);

// The frame's row pitch in bytes from the stream's default stride (`hasStride` false: absent):
// negative means rows bottom-up, 0 and absent mean width x 4.
struct BootFramePitch {
  uint32_t bytes;
  bool bottomUp;
};
BootFramePitch PitchFromStride(bool hasStride, int32_t stride, uint32_t width);

// The caller's thread. Reads at most 600 samples of `reader` and copies the first one at
// 15.98 s or later whose bytes cover `pitch` x `height` into `pixels` (width x height x 4, rows
// top down, alpha 255); false, with `pixels` untouched, when none comes or the size is not one a
// picture can have (0, over 16384 a side, or a pitch below a row's bytes). For NV12 and YUY2
// the sample is converted (ConvertYuvFrame, with the buffer's own pitch when it has one, else
// `pitch.bytes`, 0 meaning from the length); bottom-up rows are taken for RGB32 only.
bool TakeBootFrame(BootFrameReader& reader, uint32_t width, uint32_t height,
                   BootFramePitch pitch, std::vector<uint8_t>* pixels,
                   BootFrameFormat format = BootFrameFormat::kRgb32);

// The caller's thread. Opens `movie` with Media Foundation (video processing on, the first video
// stream as RGB32, else NV12, else YUY2, logging the fallback), seeks to 16 s and takes the
// frame; false when the reader does not open, refuses all three or yields no frame.
bool DecodeMovieFrame(const std::filesystem::path& movie, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height);

// Any thread; takes the picture lock, then the movie-path lock. The process's boot picture,
// decoded at the first call that finds the movie (a movie that failed once is not tried again):
// true with the pixels (owned here, fixed for the process), width and height.
bool DecodeBootArt(const uint8_t** pixels, int32_t* width, int32_t* height);

// Any thread, once per process: Media Foundation started (lite), shared with the boot music.
// False when it did not start.
bool StartMediaFoundation();

}  // namespace quab2gpu

extern "C" {
// The game's threads. The boot picture (blue, green, red, alpha); false, writing nothing, when an
// argument is null or there is no picture.
__declspec(dllexport) bool tq5_movra_boot_art(uint8_t** pixels, int32_t* width, int32_t* height);
}

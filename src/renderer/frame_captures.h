// Frame captures and dumps: their triggers at the frame end (MOVRA_DUMP_FRAME, the traced
// frame, F12, the tall pass, MOVRA_CAPTURE_AT, MOVRA_DUMP_AT, the debug server's screenshot),
// the read-back of the shown image, and the files written once the frame's fence has passed:
// "frame.png", "frame2.png", "out/frames/%05llu.png", "out/sweep/%03llu.png",
// "out/res/%08X_%ux%u_v%d.png" and the screenshot's path, or instead the sweep statistic and the
// region hash as log lines.
//
// "frame" is the renderer frame counter: before it moves for the triggers, after it everywhere
// else. Every file goes below the capture folder (the working folder); a name that comes from
// outside is refused unless it is a relative path below it. A folder or file that cannot be made
// costs one log line and that file, never the frame end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;
struct ResolvedImage;

// ---------------------------------------------------------------------------------------------
// The frame end's steps (frame-ending thread only).

// Before the frame counter moves: the dump frame, F12, tall-pass and timed captures.
void CaptureTriggers(uint32_t frontBuffer);
// A debug-server screenshot of this frame to `path` is pending: this frame becomes the dump
// frame; it is read back, written once the frame's fence has passed and reported to the debug
// server with its result (ShotWritten).
void SetShotPending(bool pending, const std::string& path);
// The timed dump (MOVRA_DUMP_AT); only a frame whose front image was found becomes the dump
// frame.
void TimedDump(bool frontFound);
// Whether this frame is read back; when it is, records the copy of `shown` (null when no front
// image was found) into the output read-back buffer.
bool ReadBackDecision(DrawContext& context, ID3D12Resource* shown);
// Releases the previous resolved-image dumps' buffers and, on a read-back frame with
// MOVRA_DUMP_RESOLVES or the traced dump frame, records the copy of every resolved image.
void ResolvedImageDumps(DrawContext& context, bool readBack);
// After the fence wait of a read-back frame: writes its dumps. `frameNumber` is the command
// processor's swap count, for the log line.
void WriteFrameDumps(uint64_t frameNumber);

// Frame-ending thread. Records the copy of `image` (a resolved image or one of its earlier
// targets; its resource, size and format) into a read-back buffer of its own for the dump
// "out/res/%08X_%ux%u_v%d.png". `inCopySource`: the resource is in the copy-source state already
// (the frame's front image), so no barriers go around the copy. Nothing for an image without a
// resource.
void DumpResolvedImage(DrawContext& context, uint32_t address, const ResolvedImage& image,
                       int32_t index, bool inCopySource);

// ---------------------------------------------------------------------------------------------
// The settings and the conversions, as pure functions (any thread).

// MOVRA_SWEEP's third value: the frames of the sweep window; 0 when unset or missing.
uint32_t ReadSweepSetting();

// A rectangle of the frame image in pixels.
struct CaptureRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};
// MOVRA_REGION_HASH "x,y,width,height": true only when all four were read.
bool ParseRegionHash(const char* text, CaptureRect* region);
// FNV-1a 64 over one bit per pixel of the part of `region` inside the image (1 when the largest
// of red, green and blue is 91 or more), folded to 32 bits (low half XOR high half). A region
// outside the image hashes to the folded offset basis.
uint32_t RegionHash(const uint8_t* rgba, uint32_t width, uint32_t height, const CaptureRect& region);

// MOVRA_SWEEP_STAT "x,y,width,height" (defaults 0, 0, 1, 1; a width or height of 0 counts as 1):
// the average red, green and blue of that rectangle of the 1280 x 720 image, each the sum over
// the part inside the image divided by the requested area.
struct SweepAverages {
  uint64_t red = 0;
  uint64_t green = 0;
  uint64_t blue = 0;
  friend bool operator==(const SweepAverages&, const SweepAverages&) = default;
};
SweepAverages SweepStatistic(const uint8_t* rgba1280x720, const char* text);

// A half-precision value as the dumps read it: exponent 31 is +-65504, exponent 0 is the
// mantissa x 2^-10 x 6.1035e-05.
float HalfToDumpFloat(uint16_t half);
// One channel byte of an RGBA16F pixel: 255 above 1, else max(value, 0) x 255 rounded.
uint8_t HalfChannelByte(uint16_t half);

// The spread of a depth image: lo and hi, the smallest and largest values strictly between 0
// and 1 (lo 1, hi 0 when there are none); the minimum and maximum of all values; the count
// strictly inside (0, 1).
struct DepthSpread {
  float lo = 1.0f;
  float hi = 0.0f;
  float minimum = 0.0f;
  float maximum = 0.0f;
  uint64_t inside = 0;
};
DepthSpread MeasureDepth(const float* values, size_t count);
// The grey level of one depth value: black at or below 0, white at or above 1, the values
// inside stretched over 0.1 to 0.9 between lo and hi (0.5 when lo and hi do not span).
uint8_t DepthGrey(float value, const DepthSpread& spread);

// One resolved image read back: rows of `rowPitch` bytes in DXGI `format` (41 depth, 10 RGBA16F,
// anything else 4 bytes copied) to width x height RGBA8 pixels with alpha 255. `spread` gets the
// depth image's spread.
std::vector<uint8_t> ResolveDumpPixels(const uint8_t* rows, uint32_t width, uint32_t height,
                                       uint32_t rowPitch, uint32_t format, DepthSpread* spread);

// A nearest-pixel copy of a width x height RGBA8 image at toWidth x toHeight:
// out[y][x] = in[(height x y) / toHeight][(x x width) / toWidth].
std::vector<uint8_t> NearestScaled(const uint8_t* rgba, uint32_t width, uint32_t height,
                                   uint32_t toWidth, uint32_t toHeight);

// A capture name from outside (the debug server's screenshot path): a relative path below the
// capture folder, its parts plain names (no absolute, drive, UNC or device path, no "." or
// "..", no stream or wildcard characters).
bool CaptureNameAccepted(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The captures' decisions on plain values, which the frame-end steps above run with the
// system's key, clock and image; tests run them on their own.

// What the triggers read once, at their first use.
struct CaptureSettings {
  uint64_t dumpFrame = 0;    // MOVRA_DUMP_FRAME
  uint64_t dumpEvery = 0;    // MOVRA_DUMP_EVERY
  uint32_t sweepLength = 0;  // MOVRA_SWEEP's third value
  double captureAt = 0.0;    // MOVRA_CAPTURE_AT, seconds
  double dumpAt = 0.0;       // MOVRA_DUMP_AT, seconds
  bool regionOk = false;     // MOVRA_REGION_HASH parsed
  CaptureRect region;
};

// What the triggers see at one frame end.
struct TriggerInputs {
  bool keyDown = false;         // F12 down and MOVRA_NO_CAPTURE_KEY off
  bool foregroundOurs = false;  // the foreground window belongs to this process
  bool tallPassSeen = false;    // MOVRA_CAPTURE_TALL on and a tall pass seen since the last call
  int64_t nowNs = 0;
};
// The triggers at frame `frame` (before the counter moves).
void RunCaptureTriggers(uint64_t frame, const TriggerInputs& inputs);
// The timed dump at frame `frame` (after the counter moved).
void RunTimedDump(uint64_t frame, bool frontFound, int64_t nowNs);
// Whether frame `frame` is read back.
bool DecideReadBack(uint64_t frame, bool frontFound);
// Writes the outputs of read-back frame `frame` from its image (`width` x `height` RGBA8, alpha
// already 255): a region hash, an "out/frames" file, a sweep file or statistic, the pending
// screenshot, or "frame.png" / "frame2.png", with their log lines.
void WriteFrameImage(uint64_t frame, uint64_t frameNumber, const uint8_t* rgba, uint32_t width,
                     uint32_t height);

// The dump frame as it stands (0 for none).
uint64_t CaptureDumpFrame();

// Tests: the settings in place of the environment's, the capture state back to its start, and
// the folder the files go below (empty: the working folder).
void SetCaptureSettingsForTest(const CaptureSettings& settings);
void ResetCapturesForTest();
void SetCaptureFolderForTest(const std::string& folder);

}  // namespace quab2gpu

// The EDRAM copy of a draw packet in edram mode 6 (a resolve): the rectangle of the bound host
// colour or depth surface that the guest copies to memory is drawn into the resolved image of its
// destination at host resolution (depth also packed into the guest's depth words), the image's
// destination, scene, write-back and clear steps run around it.
//
// The decisions are plain functions of register values (below, tested as tables); Resolve reads
// the registers, records the copy and hands the per-resolve record to the other steps.
//
// Locking: Resolve takes ResolvedImageLock from the destination decision up to its scene step,
// and again for the image's flags; the scene step, the write-back and the clears run without it.
// K8AlphaImages' lock is a leaf taken inside it.
#pragma once

#include <atomic>
#include <cstdint>

#include "command_processor/draw_context.h"

namespace quab2gpu {

// Drawing thread (command processor, draw worker or piece worker), for a draw whose edram mode is
// 6: the copy the thread's registers describe, recorded on the thread's recorder.
void Resolve(DrawContext& context);

// Any thread. Resolves so far (every call counts, whatever it copied).
uint64_t ResolveCount();

// --- Decisions on plain values -----------------------------------------------------------

// The rectangle of the three vertices (six 32-bit floats as read from guest memory, in the
// order x0 y0 x1 y1 x2 y2), byte-swapped first when `endian` is 2: the bounds per axis
// {left, top, right, bottom}, each held inside +-1e9. False (raw left as zeros) when a
// coordinate is not a number.
bool ResolveRawRect(const uint32_t words[6], uint32_t endian, float raw[4]);

// The raw rectangle rounded (lroundf) and clamped into the pass scissor: a coordinate above the
// scissor's high edge becomes that edge, else at least its low edge.
GuestRect ClampResolveRect(const float raw[4], const GuestRect& scissor);

// The DXGI format of the image: 41 for depth; 28 for 8_8_8_8 (6) and for 2_10_10_10 (7) with
// exponent bias 0 (10 with MOVRA_NO_1010102_AS_8888); 10 for every other colour format.
uint32_t ResolveHostFormat(bool depth, uint32_t destFormat, int32_t exponentBias,
                           bool no1010102As8888);

// RB_COPY_DEST_INFO's signed exponent bias (bits 16-21).
int32_t ResolveExponentBias(uint32_t destInfo);

// The blit's destination clamp: clampDest 1 exactly when a range applies.
struct ResolveClamp {
  uint32_t clampDest = 0;
  float destMin = 0.0f;
  float destMax = 1.0f;
};
struct ResolveClampSwitches {
  bool noFixed16Clamp = false;  // MOVRA_NO_FIXED16_RESOLVE_CLAMP
  bool no7e3Clamp = false;      // MOVRA_NO_7E3_RESOLVE_CLAMP
};
// colorFormat: RB_COLOR_INFO bits 16-19.
ResolveClamp ResolveDestClamp(bool depth, uint32_t destInfo, uint32_t hostFormat,
                              uint32_t colorFormat, const ResolveClampSwitches& switches);

// The blit's toGamma bits: 1 gamma-encode (colour format 1 with MOVRA_RESOLVE_GAMMA), 2 two-bit
// alpha (destination 2_10_10_10 unless MOVRA_NO_RESOLVE_ALPHA2), 4 alpha into all channels
// (destination 8 with MOVRA_K8_RESOLVE_ALPHA). Depth gets none.
struct ResolveGammaSwitches {
  bool resolveGamma = false;  // MOVRA_RESOLVE_GAMMA
  bool k8Alpha = false;       // MOVRA_K8_RESOLVE_ALPHA
  bool noAlpha2 = false;      // MOVRA_NO_RESOLVE_ALPHA2
};
uint32_t ResolveToGamma(bool depth, uint32_t colorFormat, uint32_t destFormat,
                        const ResolveGammaSwitches& switches);

// Whether a MOVRA_FREEZE_RESOLVES text lists `key`: hexadecimal numbers, each followed by one
// separator character; reading stops where no number can be read.
bool FreezeListHolds(const char* list, uint32_t key);

// The image's host size: with `round` (MOVRA_ROUND_RESOLVE_SIZE) `roundedWidth` (ScaleGuestX of
// the width) and lround(rows x ky), else trunc(width x kx + 0.001) and trunc(rows x ky + 0.001);
// each at least 1 and at most 16384, the largest 2D texture the device makes.
struct ResolveHostSize {
  uint32_t width = 1;
  uint32_t height = 1;
};
ResolveHostSize ResolveHostSizeOf(uint32_t width, uint32_t rows, float kx, float ky, bool round,
                                  uint32_t roundedWidth);

// Whether the image needs a new content baseline: it is new (last -1), was last resolved more
// than 4 frames ago, its baseline is more than 7 frames old, or it is stale.
bool ResolveBaselineNeeded(int64_t lastResolvedFrame, int64_t frame, int64_t baselineFrame,
                           bool stale);

// The capture request of MOVRA_CAPTURE_ON_RESOLVE: a hexadecimal address, optionally a comma and
// a decimal count n (0 when absent); the (n + 1)-th resolve to the address fires it, once.
struct ResolveCaptureRequest {
  bool set = false;
  uint32_t address = 0;  // & 0x1FFFFFFF
  std::atomic<int64_t> remaining{0};
};
// Fills the request from the text (null or empty: not set; no hexadecimal number: not set).
void ParseResolveCapture(const char* text, ResolveCaptureRequest& request);
// Any thread. Counts a resolve to `destination` (& 0x1FFFFFFF applied here): true for the one
// that finds the count at 0.
bool TakeResolveCapture(ResolveCaptureRequest& request, uint32_t destination);

// Tests: MOVRA_CAPTURE_ON_RESOLVE as if it held `text` (null: unset) when first read, and
// K8AlphaImages emptied.
void ResetResolveStateForTest(const char* captureText);
// Any thread: the addresses K8AlphaImages holds.
size_t K8AlphaImageCount();

}  // namespace quab2gpu

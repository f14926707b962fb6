// The passes over the front image at the frame end: the guest's display gamma and the debug
// views, each one dispatch of a pipeline of the FSR 1 compute set (skipped until its set-up has
// made them); and the display gamma state the command processor's register stores fill.
#pragma once

#include <cstdint>

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;

// Command-processor thread, the register store of 0x1925 (value in host byte order): entry
// `index` of the 256-entry gamma table; a larger index is ignored.
void StoreGammaLut(uint32_t index, uint32_t value);
// Command-processor thread, the register store of 0x1924: word `channel` of piecewise-linear
// segment `segment`; a segment from 128 or a channel from 3 is ignored.
void StoreGammaPwl(uint32_t segment, uint32_t channel, uint32_t value);

// Frame-ending thread. The gamma pass on `front` (guest copy format `fmt`, shader-resource
// state): its output image, in the copy-source state, or null when it did not run.
ID3D12Resource* RunGammaPass(DrawContext& context, ID3D12Resource* front, uint32_t fmt);
// Frame-ending thread. The debug views of `shown`: their output (copy source, *state 0x800), or
// `shown` unchanged.
ID3D12Resource* RunDebugViews(DrawContext& context, ID3D12Resource* shown, uint32_t* state);

// The ramp a pass applies: the output level at the inputs 0, 1/16, ..., 16/16, linear between.
struct GammaRamp {
  float s[17] = {};
};

enum class GammaSource : uint32_t { kNone = 0, kPwl = 1, kTable = 2 };

// The source of a frame's ramp: the PWL for a 2:10:10:10 front buffer (guest format 7) once it
// was written, unless `noPwl`; else the table once it was written; else none.
GammaSource ChooseGammaSource(uint32_t fmt, bool noPwl, bool pwlWritten, bool tableWritten);
// The ramp of 128 PWL segments of three words (word 1 of each is read) or of the 256 table
// words (bits 10-19 of each are a 10-bit level).
GammaRamp RampFromPwl(const uint32_t (&pwl)[128][3]);
GammaRamp RampFromTable(const uint32_t (&table)[256]);
// Every sample within 0.002 of its input: the pass would change nothing.
bool RampIsIdentity(const GammaRamp& ramp);
// FNV-1a steps over the samples as 16-bit levels, the first mixed with the source kind.
uint64_t RampHash(const GammaRamp& ramp, GammaSource kind);

// The 96-byte root constants of both passes (the shaders' cbuffer Constants).
struct DisplayPassConstants {
  uint32_t con0[4];
  uint32_t con1[4];
  uint32_t con2[4];
  uint32_t con3[4];
  uint32_t rcasCon[4];
  uint32_t outSize[4];
};
static_assert(sizeof(DisplayPassConstants) == 96);

DisplayPassConstants GammaPassConstants(const GammaRamp& ramp, uint32_t width, uint32_t height);
// mode 0 motion vectors, 1 depth or reactive mask.
DisplayPassConstants ViewPassConstants(uint32_t mode, uint32_t sceneWidth, uint32_t sceneHeight,
                                       uint32_t width, uint32_t height, bool turned);

// Frame-ending thread: builds the ramp of `source` from the stored words and hashes it; a ramp
// that differs from the last one is counted and its first four are logged ("gamma:").
GammaRamp BuildCurrentRamp(GammaSource source);

// Tests, while no frame ends: the gamma state, written flags, hash and notice count back to
// their load values.
void ResetDisplayGammaForTest();
// The pass outputs as made so far (null before the first); not owned.
ID3D12Resource* GammaImageForTest();
ID3D12Resource* ViewImageForTest();

}  // namespace quab2gpu

// The texture slots of a draw: the tinfo and tbias records of each slot either shader samples,
// memoised per thread, and the descriptor tables.
//
// A slot's records depend only on its six fetch words, the frame (uploads and descriptor
// indices are per frame) and the resolve generation (a resolve can change which image stands
// behind a fetch). Each drawing thread keeps a table of 8192 entries keyed by the words' hash,
// so a fetch constant that comes back in many draws of a frame costs one hash and one compare.
#pragma once

#include <cstdint>

#include "edram/resolved_images.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

constexpr uint32_t kSlotMemoEntries = 8192;

// One memoised slot (80 bytes). frame ~0: empty.
struct TextureSlotMemoEntry {
  uint32_t fetch[kTextureFetchWords];
  uint64_t frame;
  uint64_t generation;
  uint32_t tinfo[4];
  uint32_t tbias[4];  // x and z, w as f32 bits, y the descriptor index
  uint8_t resolvedScene;
};
static_assert(sizeof(TextureSlotMemoEntry) == 80);

// Drawing thread, into the pixel block.
void FillTextureSlots(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the constants are copied out: root tables 2, 3 and 4.
void RecordDescriptorTables(DrawContext& context, DrawSetup& setup);

// The parts of the two steps on plain values, for tests.

// tinfo x bits: the static sampler and the flags the translated shader emulates.
enum : uint32_t {
  kSamplerLinearWrap = 0,
  kSamplerLinearClamp = 1,
  kSamplerPointClamp = 2,
  kSamplerPointWrap = 3,
  kTexFlagBorder = 1u << 16,
  kTexFlagBorderWhite = 1u << 17,
  kTexFlagClampX = 1u << 18,
  kTexFlagClampY = 1u << 19,
  kTexFlagGammaShift = 24,
  kTexFlagMirrorX = 1u << 28,
  kTexFlagMirrorY = 1u << 29,
  kTexFlagMirrorOnceX = 1u << 30,
  kTexFlagMirrorOnceY = 1u << 31,
};
constexpr uint32_t kTexSwizzleInShader = 1u << 31;  // tinfo w

// The switches the records depend on, as the drawing thread read them for this slot.
struct TextureSlotSwitches {
  bool oldClamp = false;           // MOVRA_OLD_CLAMP
  bool noGpuSwizzle = false;       // MOVRA_NO_GPU_SWIZZLE
  bool noMirror = false;           // MOVRA_NO_MIRROR
  bool noTextureMirror = false;    // MOVRA_NO_TEXTURE_MIRROR
  bool plainResolveGamma = false;  // MOVRA_PLAIN_RESOLVE_GAMMA
  bool noLodBias = false;          // MOVRA_NO_LOD_BIAS
  bool anisoFromFetch = false;     // MOVRA_ANISO_FROM_FETCH
  uint32_t gammaMode = 1;          // MOVRA_TEXTURE_GAMMA
  float renderScale = 1.0f;        // the frame's render scale
};

struct TextureSlotRecords {
  uint32_t tinfo[4] = {};
  uint32_t tbias[4] = {};  // as TextureSlotMemoEntry::tbias
};

// Any thread. The two records of a fetch: `uploadSwizzle` the upload's swizzle-in-shader flag,
// `resolved` the image FetchResolvedImage found (null: none), `descriptor` the view's index.
TextureSlotRecords BuildTextureSlotRecords(const TextureFetch& fetch, bool uploadSwizzle,
                                           const ResolvedFetch* resolved, uint32_t descriptor,
                                           const TextureSlotSwitches& switches);

// Any thread. The gamma flags (tinfo x bits 24-27) of texture gamma mode `mode` (0-5; others
// none), before the resolve rule: `swizzle` the selectors as the shader applies them.
uint32_t TextureGammaFlags(uint32_t mode, const TextureFetch& fetch, uint32_t swizzle,
                           bool swizzleInShader, bool uploadSwizzle, bool resolved);

// Any thread. MOVRA_TEXTURE_GAMMA, decimal, read once; unset (or not a number) is mode 1.
uint32_t TextureGammaMode();
uint32_t TextureGammaModeFrom(const char* text);

// Any thread. The memo entry of six fetch words: FNV-1a 64 over the words, folded to 13 bits.
uint32_t SlotMemoIndex(const uint32_t words[kTextureFetchWords]);

// The handles of root tables 2 (the frame slot's views), 3 (the views shared by all frames)
// and 4 (the sampler bank; only with a sampler heap).
struct DescriptorTableHandles {
  uint64_t view = 0;
  uint64_t sharedView = 0;
  uint64_t sampler = 0;
  bool hasSampler = false;
};
DescriptorTableHandles TableHandlesFor(uint64_t viewHeapStart, uint32_t increment,
                                       uint32_t slotViewBase, bool hasSamplerHeap,
                                       uint64_t samplerTable);
// Drawing thread. Records each table whose handle differs from the thread's cached draw state.
void RecordTableHandles(DrawContext& context, const DescriptorTableHandles& handles);

}  // namespace quab2gpu

/*
 * Builds the tinfo and tbias records for the texture slots a draw samples, then points the root
 * tables at the descriptors. FillTextureSlots walks the slot mask, reads each fetch constant and
 * either copies the records from the thread's memo or goes through ResolveSlot, which uploads the
 * texture, looks for a resolved image behind it and packs everything with BuildTextureSlotRecords.
 * RecordDescriptorTables appends only the tables whose handles changed. The DrawContext carries
 * the state shared between these steps: the memo, the failure text and the sampledResolvedScene
 * flag.
 */
#include "renderer/texture_slots.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/environment.h"
#include "common/png_writer.h"
#include "common/switches.h"
#include "edram/column_traces.h"
#include "edram/pass_placement.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "uploads/sampler_bank.h"
#include "uploads/texture_descriptors.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kDefaultTextureFormat = 28;  // R8G8B8A8_UNORM
// Root table 3 starts at this descriptor. Indices in tbias count from here and not from the start
// of the heap, which is why the placeholders below subtract the same base.
constexpr uint32_t kSharedViewDescriptor = kTextureAreaBase;
// Null views of the texture area, by descriptor kind (0 2D, 1 cube, 2 3D).
constexpr uint32_t kPlaceholderIndex[3] = {kNullView2D - kTextureAreaBase,
                                           kNullViewCube - kTextureAreaBase,
                                           kNullView3D - kTextureAreaBase};

// Word 0 packs a 2-bit sign field per component in bits 2-9, then the 3-bit clamp modes of x (bits
// 10-12) and y (bits 13-15). Clamp mode 0 is plain wrapping.
uint32_t ClampX(const TextureFetch& f) { return (f.words[0] >> 10) & 7; }
uint32_t ClampY(const TextureFetch& f) { return (f.words[0] >> 13) & 7; }
uint32_t SignField(const TextureFetch& f, uint32_t component) {
  return (f.words[0] >> (2 + 2 * component)) & 3;
}
// Only field value 0 selects point sampling; the other three count as linear.
bool LinearFilter(const TextureFetch& f) { return ((f.words[3] >> 19) & 3) != 0; }
uint32_t Anisotropy(const TextureFetch& f) { return (f.words[3] >> 25) & 7; }
uint32_t BorderColour(const TextureFetch& f) { return f.words[5] & 3; }
// Dimension as the records and the descriptor kinds see it: 1D constants (0) count as 2D.
uint32_t SlotDimension(const TextureFetch& f) {
  const uint32_t d = f.dimension();
  return d == kTexture1D ? kTexture2D : d;
}
// The result also indexes kPlaceholderIndex, so the two must keep the same order.
uint32_t DescriptorKind(uint32_t dimension) {
  return dimension == kTextureCube ? 1u : dimension == kTexture3D ? 2u : 0u;
}

constexpr uint32_t kSignGamma = 3;

// Flag i follows component i as the texture stores it, before any swizzle. Sign fields of 3 on
// components 0 to 2 give 0x07000000.
uint32_t SignGamma(const TextureFetch& f) {
  uint32_t flags = 0;
  for (uint32_t i = 0; i < 4; ++i)
    if (SignField(f, i) == kSignGamma) flags |= 1u << (kTexFlagGammaShift + i);
  return flags;
}

// Flag i follows output channel i, which takes the sign of the component its selector picks. If
// channel 0 selects component 2 and that one has sign 3, bit 24 is set.
uint32_t SwizzleGamma(const TextureFetch& f, uint32_t swizzle) {
  uint32_t flags = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t selector = (swizzle >> (3 * i)) & 7;
    // Selectors above 3 name no component, so they have no sign field to read and get no flag.
    if (selector <= 3 && SignField(f, selector) == kSignGamma)
      flags |= 1u << (kTexFlagGammaShift + i);
  }
  return flags;
}

// Selectors that pick x pick z and the other way round.
uint32_t SwapRedBlue(uint32_t swizzle) {
  // Selectors 0, 1, 2, 3 (0x688) become 2, 1, 0, 3 (0x60A); selectors other than 0 and 2 pass
  // unchanged.
  uint32_t out = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t selector = (swizzle >> (3 * i)) & 7;
    if (selector == 0)
      selector = 2;
    else if (selector == 2)
      selector = 0;
    out |= selector << (3 * i);
  }
  return out;
}

uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }

// Read once, at first use.
struct OnceSwitches {
  bool memoOff = false;        // MOVRA_NO_SLOT_MEMO or MOVRA_DUMP_PS_TEXTURES set
  bool dumpSet = false;        // MOVRA_DUMP_PS_TEXTURES set
  uint64_t dumpPixelHash = 0;  // its value, hexadecimal
};

const OnceSwitches& Once() {
  static const OnceSwitches once = [] {
    OnceSwitches s;
    const char* dump = std::getenv("MOVRA_DUMP_PS_TEXTURES");
    s.dumpSet = dump != nullptr;
    if (dump != nullptr) s.dumpPixelHash = std::strtoull(dump, nullptr, 16);
    // Dumping also turns the memo off, because a memo hit skips ResolveSlot, where the dump is
    // made.
    s.memoOff = s.dumpSet || EnvironmentSet("MOVRA_NO_SLOT_MEMO");
    return s;
  }();
  return once;
}

// Read once per FillTextureSlots, so the slots of one draw share one set of values. The memo key
// does not include them: a switch flipped while running reaches an already memoised fetch when the
// frame or the resolve generation changes.
TextureSlotSwitches CurrentSlotSwitches() {
  static Switch plainResolveGamma("MOVRA_PLAIN_RESOLVE_GAMMA");
  static Switch noMirror("MOVRA_NO_MIRROR");
  static Switch noTextureMirror("MOVRA_NO_TEXTURE_MIRROR");
  static Switch noLodBias("MOVRA_NO_LOD_BIAS");
  RendererSwitches& live = LiveSwitches();
  TextureSlotSwitches s;
  s.oldClamp = live.oldClamp.on;
  s.noGpuSwizzle = live.noGpuSwizzle.on;
  s.noMirror = noMirror.on;
  s.noTextureMirror = noTextureMirror.on;
  s.plainResolveGamma = plainResolveGamma.on;
  s.noLodBias = noLodBias.on;
  s.anisoFromFetch = AnisoFromFetch();
  s.gammaMode = TextureGammaMode();
  s.renderScale = RenderScaleFactor();
  return s;
}

// Pairs with the new[] in SlotMemoTable; the context holds this pointer beside the table it frees.
void ReleaseSlotMemo(TextureSlotMemoEntry* table) { delete[] table; }

// Allocated on the first draw that needs it: 8192 entries of 80 bytes, 640 KiB for each context.
TextureSlotMemoEntry* SlotMemoTable(DrawContext& context) {
  if (context.slotMemo == nullptr) {
    context.slotMemo = new TextureSlotMemoEntry[kSlotMemoEntries];
    for (uint32_t i = 0; i < kSlotMemoEntries; ++i) {
      std::memset(&context.slotMemo[i], 0, sizeof(TextureSlotMemoEntry));
      // A merely zeroed entry would match an all-zero fetch in frame 0 and generation 0, and hand
      // out empty records.
      context.slotMemo[i].frame = ~0ull;
    }
    context.releaseSlotMemo = ReleaseSlotMemo;
  }
  return context.slotMemo;
}

// MOVRA_DUMP_PS_TEXTURES: level 0 of a texture of the chosen pixel shader, once per base address.
void DumpSlotTexture(const TextureFetch& fetch, uint32_t slot) {
  static std::mutex lock;
  static std::unordered_set<uint32_t> dumped;
  {
    // The lock covers only the set, so decoding and writing run outside it. The address counts as
    // dumped from here on, and a texture that fails to decode is not tried again.
    std::lock_guard<std::mutex> hold(lock);
    if (!dumped.insert(fetch.baseAddress()).second) return;
  }
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  std::vector<uint8_t> pixels;
  const bool decoded = SlotDimension(fetch) == kTexture3D ? DecodeVolumeTexture(fetch, pixels)
                                                           : DecodeTexture(fetch, pixels);
  // Decoded pixels take four bytes. A 64x64 volume of 4 slices gives 65,536 bytes, so 256 rows of
  // 256 bytes: the image is 256 rows high although its name says 64x64.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (!decoded || pixels.size() < rowBytes * height) return;
  std::error_code error;
  std::filesystem::create_directories("out/tex", error);
  char name[160];
  std::snprintf(name, sizeof(name), "out/tex/t%u_%08X_%s_%ux%u_sw%03X.png", slot,
                fetch.baseAddress(), TextureFormatName(FoldTextureFormat(fetch.format())), width,
                height, fetch.swizzle());
  // A volume's slices lie one under the other.
  WritePng(name, width, static_cast<uint32_t>(pixels.size() / rowBytes), pixels.data());
}

// Without a resolved image the trace gets a null pointer instead of an empty ColumnImage. The
// image lives on this stack frame, for the length of the call.
void TraceColumnSlot(const TextureFetch& fetch, const std::optional<ResolvedFetch>& resolved) {
  ColumnImage image;
  const ColumnImage* sampled = nullptr;
  if (resolved) {
    image.address = fetch.physicalAddress();
    image.width = resolved->width;
    image.rows = resolved->height;
    image.hostWidth = resolved->hostWidth;
    image.hostHeight = resolved->hostHeight;
    image.bytesPerPixel = resolved->bytesPerPixel;
    image.lastResolvedFrame = resolved->lastResolvedFrame;
    image.hasResource = resolved->resource != nullptr;
    sampled = &image;
  }
  const ColumnTraceGates gates{TraceColumnSurface, ColumnTraceActive};
  TraceColumnFetch(fetch, sampled, nullptr, FrameCounter(), gates);
}

// One slot that the memo did not answer: upload, descriptor, traces and the records.
TextureSlotRecords ResolveSlot(DrawContext& context, const TextureFetch& fetch, uint32_t slot,
                               const TextureSlotSwitches& switches) {
  // Cleared first so that the draw trace below cannot show text left by an earlier slot.
  context.textureFailure[0] = '\0';
  uint8_t uploadSwizzle = 0;
  uint32_t format = kDefaultTextureFormat;
  const uint32_t dimension = SlotDimension(fetch);
  const OnceSwitches& once = Once();
  if (once.dumpSet && dimension != kTextureCube && context.pixelHash == once.dumpPixelHash)
    DumpSlotTexture(fetch, slot);

  // A null texture is not an error here: the slot then gets the null view of its kind.
  ID3D12Resource* texture;
  if (dimension == kTextureCube)
    texture = UploadCubeTexture(context, fetch, format, uploadSwizzle);
  else if (dimension == kTexture3D)
    texture = Upload3DTexture(context, fetch, format, uploadSwizzle);
  else
    texture = Upload2DTexture(context, fetch, format, uploadSwizzle);

  const std::optional<ResolvedFetch> resolved = FetchResolvedImage(fetch);
  // Only the view is dropped; the resolved image still reaches BuildTextureSlotRecords and shapes
  // the records.
  if (dimension == kTextureCube && resolved && LiveSwitches().noLiveCube.on) texture = nullptr;

  const uint32_t kind = DescriptorKind(dimension);
  // The placeholder has the same dimension as the fetch, so a cube fetch without a texture still
  // indexes a cube view.
  const uint32_t descriptor =
      texture != nullptr
          ? GetTextureDescriptor(context, texture, static_cast<int32_t>(format), kind)
          : kPlaceholderIndex[kind];
  if (DrawTraceArmed()) {
    CaptureTextures(fetch, slot, dimension == kTextureCube, texture != nullptr, descriptor,
                    uploadSwizzle, context.textureFailure);
  }
  if (LiveSwitches().traceColumnTiles.on && dimension == kTexture2D)
    TraceColumnSlot(fetch, resolved);

  return BuildTextureSlotRecords(fetch, uploadSwizzle != 0, resolved ? &*resolved : nullptr,
                                 descriptor, switches);
}

}  // namespace

// Text that does not start with a number leaves `end` at `text` and gives mode 1, while "3x" gives
// 3. Values beyond 32 bits become the maximum, which selects no flags; plain truncation could turn
// them into a valid mode.
uint32_t TextureGammaModeFrom(const char* text) {
  if (text == nullptr) return 1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text) return 1;
  return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint32_t TextureGammaMode() {
  static const uint32_t mode = TextureGammaModeFrom(std::getenv("MOVRA_TEXTURE_GAMMA"));
  return mode;
}

// Mode 1 flags stored components when the shader swizzles and output channels when it does not.
// Modes 2 and 3 keep just one of those halves, modes 4 and 5 limit mode 1 to upload-swizzled or
// resolved textures.
uint32_t TextureGammaFlags(uint32_t mode, const TextureFetch& fetch, uint32_t swizzle,
                           bool swizzleInShader, bool uploadSwizzle, bool resolved) {
  switch (mode) {
    case 1:
      return swizzleInShader ? SignGamma(fetch) : SwizzleGamma(fetch, swizzle);
    case 2:
      return swizzleInShader ? 0 : SwizzleGamma(fetch, swizzle);
    case 3:
      return swizzleInShader ? SignGamma(fetch) : 0;
    case 4:
      // The recursion ends after one step, as mode 1 returns directly.
      return uploadSwizzle ? TextureGammaFlags(1, fetch, swizzle, swizzleInShader, true, resolved)
                           : 0;
    case 5:
      return resolved ? TextureGammaFlags(1, fetch, swizzle, swizzleInShader, uploadSwizzle, true)
                      : 0;
    default:
      return 0;
  }
}

// The result depends on the arguments alone. Fields are OR-ed onto the sampler number in tinfo x,
// so each needs bits of its own: sampler 0-1, a word 3 field 8-13, border and clamp 16-19,
// anisotropy 20-22, gamma 24-27, mirror 28-31.
TextureSlotRecords BuildTextureSlotRecords(const TextureFetch& fetch, bool uploadSwizzle,
                                           const ResolvedFetch* resolved, uint32_t descriptor,
                                           const TextureSlotSwitches& switches) {
  TextureSlotRecords out;
  const uint32_t dimension = SlotDimension(fetch);
  const uint32_t clampX = ClampX(fetch);
  const uint32_t clampY = ClampY(fetch);

  // The shader swizzles when the upload left it to do so, or when a resolved image stands behind a
  // fetch of texture type and noGpuSwizzle is off.
  const bool inShader = uploadSwizzle || (!switches.noGpuSwizzle && resolved != nullptr &&
                                          fetch.fetchType() == kFetchConstantTexture);
  uint32_t swizzle = fetch.swizzle();
  if (inShader && resolved != nullptr && resolved->swapRedBlue) swizzle = SwapRedBlue(swizzle);

  // The clamp samplers act on both axes, so they are chosen only if neither axis wraps. Clamp
  // modes x 2 and y 0 take the wrap sampler and set kTexFlagClampX for the shader. With oldClamp,
  // x decides for both.
  const bool clamped = switches.oldClamp ? clampX != 0 : clampX != 0 && clampY != 0;
  const bool linear = LinearFilter(fetch);
  // The order of wrap and clamp is reversed in the point pair (clamp 2, wrap 3), so the number
  // cannot be had by adding `clamped` to a base.
  uint32_t x = linear ? (clamped ? kSamplerLinearClamp : kSamplerLinearWrap)
                      : (clamped ? kSamplerPointClamp : kSamplerPointWrap);
  // Bits 13-18 of word 3 are passed on raw.
  x |= ((fetch.words[3] >> 13) & 0x3F) << 8;
  if (!clamped && !switches.oldClamp) {
    if (clampX != 0) x |= kTexFlagClampX;
    if (clampY != 0) x |= kTexFlagClampY;
  }

  uint32_t gamma = TextureGammaFlags(switches.gammaMode, fetch, swizzle, inShader, uploadSwizzle,
                                     resolved != nullptr);
  // An image marked gammaConverted loses the flags whatever the mode chose, so that the shader
  // does not convert it again.
  if (resolved != nullptr && resolved->gammaConverted && !switches.plainResolveGamma) gamma = 0;
  x |= gamma;

  // Mirror: 1 mirrors; the odd clamp modes from 3 on mirror once.
  const auto mirrorOnce = [](uint32_t mode) { return mode == 3 || mode == 5 || mode == 7; };
  if (!switches.noMirror) {
    if (clampX == 1) x |= kTexFlagMirrorX;
    if (mirrorOnce(clampX)) x |= kTexFlagMirrorX | kTexFlagMirrorOnceX;
    if (clampY == 1) x |= kTexFlagMirrorY;
    if (mirrorOnce(clampY)) x |= kTexFlagMirrorY | kTexFlagMirrorOnceY;
  }
  // With noMirror off these bits are already set. With it on, mode 1 still gets its mirror bit
  // here, but modes 3, 5 and 7 get the mirror-once bit alone.
  if (!switches.oldClamp && !switches.noTextureMirror) {
    if (clampX == 1) x |= kTexFlagMirrorX;
    if (mirrorOnce(clampX)) x |= kTexFlagMirrorOnceX;
    if (clampY == 1) x |= kTexFlagMirrorY;
    if (mirrorOnce(clampY)) x |= kTexFlagMirrorOnceY;
  }

  const uint32_t anisotropy = Anisotropy(fetch);
  // Field values 2 to 5 are stored as 1 to 4 from bit 20, so 5 becomes 0x400000; other values
  // leave zero there. Point sampling and the clamp samplers do not get it.
  if (switches.anisoFromFetch && linear && !clamped && anisotropy >= 2 && anisotropy <= 5)
    x |= (anisotropy - 1) << 20;

  // Both axes must be in mode 6 or 7; a border on one axis alone sets neither flag.
  if (clampX >= 6 && clampY >= 6) {
    x |= kTexFlagBorder;
    if (BorderColour(fetch) == 1) x |= kTexFlagBorderWhite;
  }

  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  out.tinfo[0] = x;
  out.tinfo[1] = width;
  out.tinfo[2] = height;
  // The selectors take bits 8-19: 0x688 gives 0x80068800 plus the dimension. When the shader does
  // not swizzle, just the dimension is stored.
  out.tinfo[3] = dimension | (inShader ? kTexSwizzleInShader | swizzle << 8 : 0);

  // LOD bias: a signed 10-bit field in 1/32; a render scale below 1 samples coarser levels.
  const int32_t biasField = static_cast<int32_t>(fetch.words[4] << 10) >> 22;
  // The shift pair extracts bits 12-21 of word 4 with their sign: field 0x3F0 is -16, a bias of
  // -0.5. A render scale of 0.5 then adds log2(0.5) = -1, giving -1.5.
  float bias = static_cast<float>(biasField) / 32.0f;
  // A scale of 0 is kept out because its logarithm is minus infinity.
  if (!switches.noLodBias && switches.renderScale > 0.0f && switches.renderScale < 1.0f)
    bias += std::log2(switches.renderScale);

  // The part of the resolved image that the fetch covers: a 640 wide fetch on a 1280 wide image
  // gives 0.5, and a fetch larger than the image is capped at 1. Without a usable image both stay
  // 1.
  float shareX = 1.0f;
  float shareY = 1.0f;
  if (dimension != kTextureCube && inShader && resolved != nullptr &&
      resolved->resource != nullptr && resolved->width != 0 && resolved->height != 0) {
    shareX = std::fmin(static_cast<float>(width) / static_cast<float>(resolved->width), 1.0f);
    shareY = std::fmin(static_cast<float>(height) / static_cast<float>(resolved->height), 1.0f);
  }
  out.tbias[0] = FloatBits(bias);
  out.tbias[1] = descriptor;
  out.tbias[2] = FloatBits(shareX);
  out.tbias[3] = FloatBits(shareY);
  return out;
}

// Each step mixes in a whole 32-bit word, not a byte.
uint32_t SlotMemoIndex(const uint32_t words[kTextureFetchWords]) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t i = 0; i < kTextureFetchWords; ++i) {
    h ^= words[i];
    h *= 0x100000001B3ull;
  }
  // The mask works only while kSlotMemoEntries is a power of two. Different words can share an
  // index, so callers must compare the words themselves.
  return static_cast<uint32_t>(((h >> 29) ^ h) & (kSlotMemoEntries - 1));
}

void FillTextureSlots(DrawContext& context, DrawSetup& setup) {
  PSConstants& block = PixelBlock(setup);
  const uint32_t mask = setup.textureMask;
  // Clears up to the highest used slot: mask 0b1001 has 28 leading zeros, so slots 0 to 3 are
  // zeroed, the unused 1 and 2 included. Slots above keep their old contents unless
  // fullConstantBlocks is on.
  const uint32_t zeroed = LiveSwitches().fullConstantBlocks.on ? kTextureFetchSlots
                          : mask != 0 ? 32u - static_cast<uint32_t>(std::countl_zero(mask))
                                      : 0u;
  std::memset(block.tinfo, 0, sizeof(block.tinfo[0]) * zeroed);
  std::memset(block.tbias, 0, sizeof(block.tbias[0]) * zeroed);
  if (mask == 0) return;

  const bool memoOn = !Once().memoOff;
  // Frame and generation are read once, before any upload, and stamp every entry this call stores.
  const uint64_t frame = FrameCounter();
  const uint64_t generation = CurrentResolveSerial();
  TextureSlotMemoEntry* memo = nullptr;
  if (memoOn) {
    // Entries are checked one by one against the frame and generation; the thread only notes
    // what it last drew under.
    context.slotMemoFrame = frame;
    context.slotMemoGeneration = generation;
    memo = SlotMemoTable(context);
  }
  const TextureSlotSwitches switches = CurrentSlotSwitches();

  // Clearing the lowest set bit visits just the used slots, in rising order: 0b1001 gives slot 0,
  // then slot 3.
  for (uint32_t bits = mask; bits != 0; bits &= bits - 1) {
    const uint32_t slot = static_cast<uint32_t>(std::countr_zero(bits));
    TextureFetch fetch;
    ReadTextureFetch(context, fetch, slot);
    // Each index has a single entry, so a miss overwrites what was there. The full compare below
    // guards against a colliding hash.
    TextureSlotMemoEntry* entry = memo != nullptr ? &memo[SlotMemoIndex(fetch.words)] : nullptr;
    if (entry != nullptr && entry->frame == frame && entry->generation == generation &&
        std::memcmp(entry->fetch, fetch.words, sizeof(entry->fetch)) == 0) {
      std::memcpy(block.tinfo[slot], entry->tinfo, sizeof(entry->tinfo));
      std::memcpy(block.tbias[slot], entry->tbias, sizeof(entry->tbias));
      // A hit skips ResolveSlot, so the flag it would have raised has to be replayed from the
      // entry.
      context.sampledResolvedScene = context.sampledResolvedScene || entry->resolvedScene != 0;
      continue;
    }

    const bool saved = context.sampledResolvedScene;
    // Cleared so that the value read after ResolveSlot belongs to this slot alone. Otherwise one
    // slot that sampled a resolved scene would mark the memo entries of all later ones.
    context.sampledResolvedScene = false;
    const TextureSlotRecords records = ResolveSlot(context, fetch, slot, switches);
    const bool resolvedScene = context.sampledResolvedScene;
    std::memcpy(block.tinfo[slot], records.tinfo, sizeof(records.tinfo));
    std::memcpy(block.tbias[slot], records.tbias, sizeof(records.tbias));
    if (entry != nullptr) {
      std::memcpy(entry->fetch, fetch.words, sizeof(entry->fetch));
      entry->frame = frame;
      entry->generation = generation;
      std::memcpy(entry->tinfo, records.tinfo, sizeof(entry->tinfo));
      std::memcpy(entry->tbias, records.tbias, sizeof(entry->tbias));
      entry->resolvedScene = resolvedScene ? 1 : 0;
    }
    // Joins this slot's answer with that of the earlier slots; the flag only accumulates over the
    // loop.
    context.sampledResolvedScene = resolvedScene || saved;
  }
}

DescriptorTableHandles TableHandlesFor(uint64_t viewHeapStart, uint32_t increment,
                                       uint32_t slotViewBase, bool hasSamplerHeap,
                                       uint64_t samplerTable) {
  DescriptorTableHandles handles;
  // Widened before multiplying, so the byte offset cannot wrap at 32 bits. Base 1000 with an
  // increment of 32 lies 32,000 bytes into the heap.
  handles.view = viewHeapStart + static_cast<uint64_t>(slotViewBase) * increment;
  handles.sharedView = viewHeapStart + static_cast<uint64_t>(kSharedViewDescriptor) * increment;
  handles.hasSampler = hasSamplerHeap;
  handles.sampler = hasSamplerHeap ? samplerTable : 0;
  return handles;
}

// The cache must mirror what the command stream has bound, so each entry is updated together with
// its append.
void RecordTableHandles(DrawContext& context, const DescriptorTableHandles& handles) {
  CachedDrawState& cache = CurrentDrawCache(context);
  CommandRecorder& recorder = CurrentRecorder(context);
  if (handles.view != cache.viewTable) {
    recorder.Append(kOpTable, rec::Table{2, handles.view});
    cache.viewTable = handles.view;
  }
  if (handles.sharedView != cache.sharedViewTable) {
    recorder.Append(kOpTable, rec::Table{3, handles.sharedView});
    cache.sharedViewTable = handles.sharedView;
    // Zero matches no real sampler handle, so a change of table 3 makes table 4 be recorded again
    // even if its handle is the same.
    cache.samplerTable = 0;
  }
  if (handles.hasSampler && handles.sampler != cache.samplerTable) {
    recorder.Append(kOpTable, rec::Table{4, handles.sampler});
    cache.samplerTable = handles.sampler;
  }
}

void RecordDescriptorTables(DrawContext& context, DrawSetup&) {
  RendererObjects& renderer = RendererState();
  // Before the renderer made its heaps no draw records anything that samples.
  if (renderer.viewHeap == nullptr) return;
  // SelectSamplerBank is called only when a sampler heap exists; otherwise table 4 is left out.
  const bool hasSamplerHeap = renderer.samplerHeap != nullptr;
  const DescriptorTableHandles handles = TableHandlesFor(
      GpuHeapStart(renderer.viewHeap.Get()).ptr, renderer.viewDescriptorSize,
      CurrentFrameSlot().viewBase, hasSamplerHeap, hasSamplerHeap ? SelectSamplerBank() : 0);
  RecordTableHandles(context, handles);
}

}  // namespace quab2gpu

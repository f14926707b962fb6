// Kept apart from xenos/texture_fetch.cpp and xenos/texture_decode.cpp, whose pure decoding
// knows nothing of the register file, the switches, the log or guest memory.
#include "command_processor/texture_fetch_registers.h"

#include "command_processor/register_file.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// Builds texture records from the register words a draw sees and decodes such records to pixels
// out of guest physical memory. Both steps take their own snapshot of the switches, so a live
// switch changed between reading a record and decoding it affects only the decode. The depth-only
// slot filter goes straight to the registers and needs no record.
constexpr uint64_t kMipMinLines = 40;
constexpr uint32_t kDepthOnlyMode = 5;
constexpr uint32_t kPhysicalTop = 0x20000000;

// The initialisers read the environment when the one static instance is built, so these three hold
// for the rest of the process.
struct OnceRead {
  bool noNpotMips = EnvironmentSet("MOVRA_NO_NPOT_MIPS");
  bool mipTail = EnvironmentSet("MOVRA_MIP_TAIL");
  bool red4444High = EnvironmentSet("MOVRA_4444_R_HIGH");
};

const OnceRead& ReadOnce() {
  static const OnceRead values;
  return values;
}

// The readable bytes of guest physical memory from a fetch's level 0 up to the top.
// Null before the set-up gave the guest base.
const uint8_t* GuestLevel(const TextureFetch& fetch, size_t& bytes) {
  if (!GuestBase()) return nullptr;
  const uint32_t physical = fetch.physicalAddress();
  // Bounds the decoder's reads: a level at 0x1FFFF000 leaves 0x1000 bytes. The address must lie
  // below the top, or this unsigned subtraction wraps.
  bytes = kPhysicalTop - physical;
  return GuestPointer(PhysicalOffset(physical));
}

}  // namespace

// The function-local switches are built once, but their state is copied on every call; the
// returned struct is a snapshot that later changes don't reach.
TextureSwitches CurrentTextureSwitches() {
  static Switch noOneDimensional("MOVRA_NO_1D_TEXTURES");
  static Switch noMipMin("MOVRA_NO_MIP_MIN");
  static Switch packedTiledOnly("MOVRA_PACKED_TILED_ONLY");
  static Switch noFaceStrideBpp("MOVRA_NO_FACE_STRIDE_BPP");
  const OnceRead& once = ReadOnce();
  TextureSwitches switches;
  switches.noOneDimensional = noOneDimensional.on;
  switches.noMipMin = noMipMin.on;
  switches.packedTiledOnly = packedTiledOnly.on;
  switches.noFaceStrideBpp = noFaceStrideBpp.on;
  switches.noNpotMips = once.noNpotMips;
  switches.mipTail = once.mipTail;
  switches.red4444High = once.red4444High;
  return switches;
}

void ReadTextureFetch(const DrawContext& context, TextureFetch& out, uint32_t slot) {
  static LogBudget mipMinLines;
  // The modulo keeps the read inside the fetch registers: slot 33 reads slot 1.
  const uint32_t first = reg::kTextureFetchBase + kTextureFetchWords * (slot % kTextureFetchSlots);
  uint32_t words[kTextureFetchWords];
  for (uint32_t i = 0; i < kTextureFetchWords; ++i) words[i] = ReadViewRegister(context, first + i);
  // One snapshot serves the parse, the test and the rebase, so they cannot disagree about a
  // switch.
  const TextureSwitches switches = CurrentTextureSwitches();
  out = TextureFetchFromWords(words, switches);
  if (!WantsMinLevelRebase(out, switches)) return;
  TextureFetch bound;
  const bool rebased = RebaseToMinLevel(out, bound, switches);
  // Logged while `out` still holds the record as read; a rebase that fails also spends one of the
  // 40 lines.
  if (mipMinLines.Take(kMipMinLines))
    LogPrintf("mipmin: slot %u %08X %s %ux%u min %u max %u mips %08X -> %s",
              slot % kTextureFetchSlots, out.baseAddress(),
              TextureFormatName(FoldTextureFormat(out.format())), out.widthMinusOne() + 1,
              out.heightMinusOne() + 1, out.minLevel(), out.maxLevel(), out.mipAddress(),
              rebased ? "level bound" : "unchanged");
  if (rebased) out = bound;
}

uint32_t TextureFetchMask(const DrawContext& context, uint32_t edramMode, uint32_t slotMask) {
  static Switch depthAlphaTestEmpty("MOVRA_DEPTH_ALPHATEST_EMPTY");
  if (edramMode != kDepthOnlyMode || depthAlphaTestEmpty.on) return slotMask;
  uint32_t kept = 0;
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    // The type sits in word 0, which the read's corrections leave alone.
    const uint32_t word0 =
        ReadViewRegister(context, reg::kTextureFetchBase + kTextureFetchWords * slot);
    // With slotMask 0b111 and texture constants in slots 0 and 2 only, the result is 0b101; a slot
    // outside slotMask is never added.
    if ((slotMask >> slot & 1) && (word0 & 3) == kFetchConstantTexture) kept |= 1u << slot;
  }
  return kept;
}

bool DecodeTexture(const TextureFetch& fetch, std::vector<uint8_t>& out) {
  size_t bytes;
  const uint8_t* level = GuestLevel(fetch, bytes);
  // `bytes` is set only when `level` is not null, so the null test must come first.
  return level && DecodeTextureAt(fetch, level, bytes, out, CurrentTextureSwitches());
}

bool DecodeVolumeTexture(const TextureFetch& fetch, std::vector<uint8_t>& out) {
  size_t bytes;
  const uint8_t* level = GuestLevel(fetch, bytes);
  return level && DecodeVolumeTextureAt(fetch, level, bytes, out, CurrentTextureSwitches());
}

}  // namespace quab2gpu

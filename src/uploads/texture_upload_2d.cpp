// The 2D texture upload: one host texture per guest texture, a change check at most once a frame
// (less often for textures that never change, with hashes made ahead by the content-hash
// workers), and a new upload through the frame's upload ring when the guest bytes changed:
// untiled blocks into a BC or float format, or decoded on the CPU to RGBA8.
//
// An upload takes its whole ring space in one allocation and fills it (decode, untiling) before
// it records the first barrier, so a full ring or a failed level leaves the texture as it was:
// in its shader-resource state with the data of its content key. The failed check's frame is
// forgotten (checkedFrame), so the next draw checks and uploads again.
#include "uploads/texture_upload_2d.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/content_hash.h"
#include "common/environment.h"
#include "common/flat_cache.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/png_writer.h"
#include "common/switches.h"
#include "edram/resolved_images.h"
#include "game/button_icons.h"
#include "platform/clock.h"
#include "platform/guarded_copy.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "uploads/content_hash_workers.h"
#include "uploads/pre_pieces_uploads.h"
#include "uploads/resolved_textures.h"
#include "uploads/texture_entry.h"
#include "uploads/texture_heap.h"
#include "uploads/texture_lock.h"
#include "uploads/texture_uploads.h"
#include "uploads/upload_ring.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kPhysicalTop = 0x20000000;
constexpr uint32_t kShaderResource = 0xC0;  // PIXEL_SHADER_RESOURCE | NON_PIXEL_SHADER_RESOURCE
constexpr uint32_t kCopyDest = 0x400;
constexpr uint64_t kRingAlignment = 512;
constexpr uint32_t kMaxLevels = 14;  // 4096 x 4096 down to 1 x 1 is 13 levels

std::atomic<uint64_t> lockedCalls{0};
std::atomic<uint64_t> uploads{0};
std::atomic<uint64_t> cacheHits{0};

struct TextureCacheTag {};

struct UploadSwitches {
  Switch linearSampledHash{"MOVRA_LINEAR_SAMPLED_HASH"};
  Switch noTexturePrehash{"MOVRA_NO_TEXTURE_PREHASH"};
  Switch noTextureAhead{"MOVRA_NO_TEXTURE_AHEAD"};
  Switch dumpTextures{"MOVRA_DUMP_TEXTURES"};
  Switch checkEvery4{"MOVRA_TEXTURE_CHECK_EVERY4"};
  Switch checkStagger{"MOVRA_TEXTURE_CHECK_STAGGER"};
  Switch staggerChanging{"MOVRA_STAGGER_CHANGING"};
  Switch noNativeBc{"MOVRA_NO_NATIVE_BC"};
  Switch noNativeR16{"MOVRA_NO_NATIVE_R16"};
  Switch traceTexchange{"MOVRA_TRACE_TEXCHANGE"};
  Switch noMips{"MOVRA_NO_MIPS"};
};

UploadSwitches& Switches() {
  static UploadSwitches* switches = new UploadSwitches;  // switches live for the process
  return *switches;
}

// The guest address of a MOVRA_DUMP_TEXTURE value: hexadecimal, "0x" allowed; 0 (with a log
// line) for text that is no 32-bit hexadecimal number.
uint32_t DumpAddressFrom(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 16);
  if (end == text || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull) {
    LogPrintf("renderer: MOVRA_DUMP_TEXTURE \"%s\" is no hexadecimal guest address: no texture "
              "is dumped",
              text);
    return 0;
  }
  return static_cast<uint32_t>(value);
}

// MOVRA_DUMP_TEXTURE, read once: the guest address whose texture goes to "texture.png"; 0 for
// none.
uint32_t DumpAddress() {
  static const uint32_t address = DumpAddressFrom(std::getenv("MOVRA_DUMP_TEXTURE"));
  return address;
}

bool PerfOn() {
  static const bool on = EnvironmentSet("MOVRA_PERF");
  return on;
}

// Guarded by TextureLock. Entries never move (node-based map); they leave it only through the
// frame begin's eviction of textures idle for more than 300 frames.
std::unordered_map<uint64_t, TextureEntry>& Textures2D() {
  static auto* map = new std::unordered_map<uint64_t, TextureEntry>;  // lives with the process
  return *map;
}

// The readable bytes of a level from its base, up to what its decode may read.
const uint8_t* LevelSpan(const TextureFetch& fetch, const TextureSwitches& switches,
                         size_t& bytes) {
  if (GuestBase() == nullptr) return nullptr;
  const uint32_t physical = fetch.physicalAddress();
  uint64_t reach = TextureByteSize(fetch, switches);
  if (fetch.tiled()) reach = std::max(reach, TiledReachBytes(fetch));
  reach = std::min<uint64_t>(reach, kPhysicalTop - physical);
  const uint8_t* data = GuestPointer(PhysicalOffset(physical));
  bytes = ReadableBytes(data, static_cast<size_t>(reach));
  return data;
}

struct HashCall {
  const uint8_t* data;
  uint64_t length;
  uint64_t stride;
  uint64_t result;
};

uint64_t HashInPlace(const uint8_t* data, uint64_t length, uint64_t stride) {
  HashCall call{data, length, stride, 0};
  const bool read = GuardedRead(
      [](void* context) {
        auto* c = static_cast<HashCall*>(context);
        c->result = ContentHash(c->data, c->length, c->stride);
      },
      &call);
  return read ? call.result : 0;
}

uint64_t GuardedProbeHash(const uint8_t* data, uint64_t length) {
  HashCall call{data, length, 0, 0};
  const bool read = GuardedRead(
      [](void* context) {
        auto* c = static_cast<HashCall*>(context);
        c->result = ProbeHash(c->data, c->length);
      },
      &call);
  return read ? call.result : ~call.result;
}

// The content hash of the check: made ahead by a worker (or taken and made here) when the
// prehash batch holds the texture for these bytes and its probe still matches, else made here.
uint64_t CheckHash(uint64_t key, const SampledHash& h) {
  UploadSwitches& s = Switches();
  if (s.noTexturePrehash.on) return HashInPlace(h.data, h.length, h.stride);
  PushPrehashJob(key, h.data, h.length, h.stride);
  PrehashHashes ahead{};
  if (TakePrehashedHashes(key, h.data, h.length, h.stride, ahead) &&
      GuardedProbeHash(h.data, h.length) == ahead.probeHash)
    return ahead.contentHash;
  return HashInPlace(h.data, h.length, h.stride);
}

void Transition(DrawContext& context, ID3D12Resource* resource, uint32_t before, uint32_t after) {
  CommandRecorder::Barrier(context, resource, static_cast<D3D12_RESOURCE_STATES>(before),
                           static_cast<D3D12_RESOURCE_STATES>(after));
}

// One level of an upload, filled into the ring before anything is recorded.
struct LevelCopy {
  uint64_t offset;  // in the frame's ring
  uint32_t width;   // footprint, in texels
  uint32_t height;
  uint32_t rowPitch;
};

// Makes `entry.resource` a texture of the size, format and level count, in COPY_DEST: the
// existing one through a transition when it fits, else a new one.
void PrepareDestination(DrawContext& context, TextureEntry& entry, uint32_t width,
                        uint32_t height, uint32_t dxgiFormat, uint32_t levels) {
  if (entry.resource && entry.width == width && entry.height == height &&
      entry.dxgiFormat == dxgiFormat && ResourceDesc(entry.resource.Get()).MipLevels == levels) {
    Transition(context, entry.resource.Get(), kShaderResource, kCopyDest);
    return;
  }
  ReleaseTexture(entry.resource);
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = static_cast<UINT16>(levels);
  desc.Format = static_cast<DXGI_FORMAT>(dxgiFormat);
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  CreateTextureResource(entry.resource, &desc, D3D12_RESOURCE_STATE_COPY_DEST, "texture");
  entry.width = width;
  entry.height = height;
  entry.dxgiFormat = dxgiFormat;
}

// Records the copies of the filled levels and the transition back to the shader-resource state.
void RecordCopies(DrawContext& context, ID3D12Resource* texture, uint32_t dxgiFormat,
                  const LevelCopy* levels, uint32_t count) {
  CommandRecorder& recorder = CurrentRecorder(context);
  ID3D12Resource* ring = CurrentFrameSlot().uploadRing.Get();
  for (uint32_t i = 0; i < count; ++i) {
    rec::Copy copy = {};
    copy.dst.pResource = texture;
    copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    copy.dst.SubresourceIndex = i;
    copy.src.pResource = ring;
    copy.src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    copy.src.PlacedFootprint.Offset = levels[i].offset;
    copy.src.PlacedFootprint.Footprint.Format = static_cast<DXGI_FORMAT>(dxgiFormat);
    copy.src.PlacedFootprint.Footprint.Width = levels[i].width;
    copy.src.PlacedFootprint.Footprint.Height = levels[i].height;
    copy.src.PlacedFootprint.Footprint.Depth = 1;
    copy.src.PlacedFootprint.Footprint.RowPitch = levels[i].rowPitch;
    recorder.Append(kOpCopy, copy);
  }
  Transition(context, texture, kCopyDest, kShaderResource);
}

// Takes one ring allocation for every level: true with each level's offset set.
bool TakeRing(LevelCopy* levels, uint32_t count, const uint64_t* sizes) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += RoundUp(sizes[i], kRingAlignment);
  const uint64_t base = RingAlloc(total, kRingAlignment);
  if (base == kRingFull) return false;
  uint64_t at = base;
  for (uint32_t i = 0; i < count; ++i) {
    levels[i].offset = at;
    at += RoundUp(sizes[i], kRingAlignment);
  }
  return true;
}

struct UntileCall {
  const TextureFetch* fetch;
  const uint8_t* source;
  size_t sourceBytes;
  uint8_t* destination;
  size_t destinationBytes;
  uint32_t rowPitch;
  const TextureSwitches* switches;
  bool result;
};

// The GPU-native upload of kind `kind`: the levels' raw blocks untiled into the ring.
ID3D12Resource* UploadNative(DrawContext& context, TextureEntry& entry,
                             const TextureFetch* levels, uint32_t count, uint32_t kind,
                             uint64_t key, const TextureSwitches& switches) {
  const UploadFormat format = UploadFormatOf(static_cast<UploadKind>(kind));
  const uint32_t e = format.blockEdge;
  LevelCopy copies[kMaxLevels];
  uint64_t sizes[kMaxLevels];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t wi = levels[i].widthMinusOne() + 1;
    const uint32_t hi = levels[i].heightMinusOne() + 1;
    const uint32_t bw = (wi - 1 + e) / e;
    const uint32_t bh = (hi - 1 + e) / e;
    copies[i].width = bw * e;
    copies[i].height = bh * e;
    copies[i].rowPitch = static_cast<uint32_t>(RoundUp(uint64_t{bw} * format.bytesPerBlock, 256));
    sizes[i] = uint64_t{bh} * copies[i].rowPitch;
  }
  if (!TakeRing(copies, count, sizes)) {
    TextureLabel(context, "upload ring full (compressed)", levels[0]);
    return nullptr;
  }
  uint8_t* ring = CurrentFrameSlot().ringBase;
  for (uint32_t i = 0; i < count; ++i) {
    UntileCall call{&levels[i], nullptr, 0, ring + copies[i].offset, sizes[i],
                    copies[i].rowPitch, &switches, false};
    call.source = LevelSpan(levels[i], switches, call.sourceBytes);
    const bool read = call.source != nullptr &&
                      GuardedRead(
                          [](void* c) {
                            auto* u = static_cast<UntileCall*>(c);
                            u->result = UntileToLinear(*u->fetch, u->source, u->sourceBytes,
                                                       u->destination, u->destinationBytes,
                                                       u->rowPitch, *u->switches);
                          },
                          &call);
    if (!read || !call.result) {
      TextureLabel(context, i == 0 ? "decode failed" : "mip decode failed", levels[0]);
      return nullptr;
    }
  }
  const uint32_t width = levels[0].widthMinusOne() + 1;
  const uint32_t height = levels[0].heightMinusOne() + 1;
  PrepareDestination(context, entry, width, height, format.dxgiFormat, count);
  RecordCopies(context, entry.resource.Get(), format.dxgiFormat, copies, count);
  entry.contentKey = key;
  entry.native = 1;
  return entry.resource.Get();
}

struct DecodeCall {
  const TextureFetch* fetch;
  const uint8_t* source;
  size_t sourceBytes;
  std::vector<uint8_t>* out;
  const TextureSwitches* switches;
  bool result;
};

// A level (every slice of a 3D fetch) decoded from guest memory read in place. The output is
// reserved first, so the guarded decode allocates nothing; a page that faults under it fails the
// level.
bool DecodeLevel(const TextureFetch& fetch, const TextureSwitches& switches,
                 std::vector<uint8_t>& out) {
  DecodeCall call{&fetch, nullptr, 0, &out, &switches, false};
  call.source = LevelSpan(fetch, switches, call.sourceBytes);
  if (call.source == nullptr) return false;
  const uint64_t texels = uint64_t{fetch.widthMinusOne() + 1} * (fetch.heightMinusOne() + 1) *
                          (fetch.depthMinusOne() + 1);
  if (texels > kMaxDecodedTexels) return false;
  out.reserve(static_cast<size_t>(texels * 4));
  const bool read = GuardedRead(
      [](void* c) {
        auto* d = static_cast<DecodeCall*>(c);
        d->result = d->fetch->dimension() == kTexture3D
                        ? DecodeVolumeTextureAt(*d->fetch, d->source, d->sourceBytes, *d->out,
                                                *d->switches)
                        : DecodeTextureAt(*d->fetch, d->source, d->sourceBytes, *d->out,
                                          *d->switches);
      },
      &call);
  return read && call.result;
}

// Texture dumps of the CPU path (traced frame, MOVRA_DUMP_TEXTURE).
void DumpDecoded(const TextureFetch& fetch, const std::vector<uint8_t>& pixels, uint32_t width,
                 uint32_t height, const char* name, bool traced) {
  char file[96];
  if (traced && EnvironmentSet("MOVRA_DUMP_TEXTURES")) {
    std::error_code error;
    std::filesystem::create_directories("out/tex", error);
    if (!error) {
      std::snprintf(file, sizeof file, "out/tex/%08X_%s_%ux%u.png", fetch.baseAddress(), name,
                    width, height);
      WritePng(file, width, height, pixels.data());
    }
  }
  const uint32_t dump = DumpAddress();
  if (dump != 0 && dump == fetch.baseAddress()) {
    if (WritePng("texture.png", width, height, pixels.data()))
      LogPrintf("renderer: wrote texture.png (%s %ux%u, endian %u, tiled %u, pitch %u)", name,
                width, height, fetch.endian(), fetch.tiled() ? 1u : 0u, fetch.pitch() * 32);
  }
}

// A button sheet to repaint on the CPU path's level 0: its number (-1 for none) and the
// TQ5_BUTTON_ICONS value the check read, so the texels match the key the texture keeps.
struct ButtonRepaint {
  int32_t sheet = -1;
  const std::string* value = nullptr;
};

struct SheetCall {
  const uint8_t* data;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  int32_t sheet;
};

// The button sheet of a texture's guest bytes, or -1. Only DXT5 textures of a sheet's size are
// read: their first width x height bytes, clamped to the physical view, and only when all of
// them are readable, through the guarded read (a page may turn unreadable under it).
int32_t GuestButtonSheet(const TextureFetch& fetch, uint32_t width, uint32_t height,
                         uint32_t folded) {
  if (folded != kButtonSheetFormat) return -1;
  if (!((width == 256 && height == 256) || (width == 128 && height == 128))) return -1;
  const uint64_t bytes = uint64_t{width} * height;
  size_t readable = 0;
  const uint8_t* data = GuestTextureSpan(fetch.physicalAddress(), bytes, readable);
  if (data == nullptr || readable < bytes) return -1;
  SheetCall call{data, width, height, folded, -1};
  const bool read = GuardedRead(
      [](void* c) {
        auto* s = static_cast<SheetCall*>(c);
        s->sheet = IdentifyButtonSheet(s->data, s->width, s->height, s->format);
      },
      &call);
  return read ? call.sheet : -1;
}

// The CPU upload's decoded levels, kept from one upload to the next (guarded by TextureLock): a
// new buffer costs the first touch of each of its pages at every upload, several times the
// decode of a large texture itself. A buffer above kKeptDecodeBytes is let go after its upload.
constexpr size_t kKeptDecodeBytes = 16u << 20;

std::vector<uint8_t>* DecodeBuffers() {
  static auto* buffers = new std::vector<uint8_t>[kMaxLevels];  // lives with the process
  return buffers;
}

struct ReleaseLargeDecodeBuffers {
  std::vector<uint8_t>* buffers;
  ~ReleaseLargeDecodeBuffers() {
    for (uint32_t i = 0; i < kMaxLevels; ++i)
      if (buffers[i].capacity() > kKeptDecodeBytes) std::vector<uint8_t>().swap(buffers[i]);
  }
};

// The CPU upload: every level decoded to RGBA8 first, then copied into the ring.
ID3D12Resource* UploadDecoded(DrawContext& context, TextureEntry& entry,
                              const TextureFetch* levels, uint32_t count, uint64_t key,
                              bool traced, uint32_t folded, const ButtonRepaint& repaint) {
  const TextureFetch& fetch = levels[0];
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  std::vector<uint8_t>* pixels = DecodeBuffers();
  const ReleaseLargeDecodeBuffers release{pixels};
  const TextureSwitches switches = CurrentTextureSwitches();
  for (uint32_t i = 0; i < count; ++i) {
    if (!DecodeLevel(levels[i], switches, pixels[i])) {
      TextureLabel(context, i == 0 ? "decode failed" : "mip decode failed", fetch);
      return nullptr;
    }
  }
  if (repaint.sheet >= 0 && pixels[0].size() >= size_t{width} * height * 4)
    RedrawButtonSheetFor(*repaint.value, static_cast<uint32_t>(repaint.sheet),
                         reinterpret_cast<uint32_t*>(pixels[0].data()), width);
  const char* name = TextureFormatName(folded);
  if (DrawTraceArmed())
    LogPrintf("texture upload: %08X %s %ux%u (%s)", fetch.baseAddress(), name, width, height,
              entry.resource ? "changed" : "new");
  DumpDecoded(fetch, pixels[0], width, height, name, traced);

  LevelCopy copies[kMaxLevels];
  uint64_t sizes[kMaxLevels];
  for (uint32_t i = 0; i < count; ++i) {
    copies[i].width = levels[i].widthMinusOne() + 1;
    copies[i].height = levels[i].heightMinusOne() + 1;
    copies[i].rowPitch = static_cast<uint32_t>(RoundUp(uint64_t{copies[i].width} * 4, 256));
    sizes[i] = uint64_t{copies[i].rowPitch} * copies[i].height;
    if (pixels[i].size() < uint64_t{copies[i].width} * copies[i].height * 4) {
      TextureLabel(context, i == 0 ? "decode failed" : "mip decode failed", fetch);
      return nullptr;
    }
  }
  if (!TakeRing(copies, count, sizes)) {
    TextureLabel(context, "upload ring full", fetch);
    return nullptr;
  }
  uint8_t* ring = CurrentFrameSlot().ringBase;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t row = size_t{copies[i].width} * 4;
    for (uint32_t y = 0; y < copies[i].height; ++y)
      std::memcpy(ring + copies[i].offset + uint64_t{y} * copies[i].rowPitch,
                  pixels[i].data() + y * row, row);
  }
  PrepareDestination(context, entry, width, height, 28, count);
  entry.native = 0;
  RecordCopies(context, entry.resource.Get(), 28, copies, count);
  entry.contentKey = key;
  return entry.resource.Get();
}

// The part of the upload under TextureLock: steps from the resolved image to the reuse.
ID3D12Resource* UploadLocked(DrawContext& context, const TextureFetch& fetch, uint32_t folded,
                             bool blockName, uint32_t& dxgiFormat, uint8_t& native) {
  UploadSwitches& s = Switches();
  dxgiFormat = 28;
  native = 0;
  if (!blockName) {
    if (ID3D12Resource* resolved = ResolvedImageTexture(context, fetch, dxgiFormat))
      return resolved;
    dxgiFormat = 28;
  }
  if (fetch.fetchType() != kFetchConstantTexture || fetch.dimension() != kTexture2D ||
      !IsDecodableFormat(folded)) {
    TextureLabel(context, "not a supported 2D texture", fetch);
    return nullptr;
  }
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  const uint64_t textureKey = TextureKey2D(fetch, folded);
  TextureEntry& entry = Textures2D()[textureKey];
  const uint64_t frame = FrameCounter();
  const bool traced = s.dumpTextures.on && DrawTraceArmed();
  auto reuse = [&]() -> ID3D12Resource* {
    dxgiFormat = entry.dxgiFormat;
    native = entry.native;
    return entry.resource.Get();
  };
  if (entry.resource && entry.checkedFrame == frame && !traced) return reuse();

  SampledHash sampled;
  if (!SampledHashParams(fetch, width, height, sampled)) {
    TextureLabel(context, "no guest memory", fetch);
    return nullptr;
  }
  const uint64_t m = entry.unchangedChecks >= 300 && !s.checkEvery4.on ? 15 : 3;
  const uint64_t page = fetch.words[1] >> 12;
  if (s.checkStagger.on && !traced && entry.resource && entry.unchangedChecks >= 30 &&
      (entry.changeCount < 8 || s.staggerChanging.on) && ((frame + page) & m) != 0) {
    if (((frame + page + 1) & m) == 0)
      QueueTexturePrehash(textureKey, sampled.data, sampled.length, sampled.stride);
    entry.checkedFrame = frame;
    return reuse();
  }
  entry.checkedFrame = frame;

  UploadKindSwitches kindSwitches;
  kindSwitches.noNativeBc = s.noNativeBc.on;
  kindSwitches.noNativeR16 = s.noNativeR16.on;
  kindSwitches.traced = traced;
  uint32_t kind = ChooseUploadKind(folded, width, height, kindSwitches);
  const uint64_t w0 = fetch.words[0];
  const uint64_t w1 = fetch.words[1];
  const uint64_t w3 = fetch.words[3];
  uint64_t key = CheckHash(textureKey, sampled) ^ ((w0 & 0x80000000u) << 9) ^
                 (((w0 >> 17) & 0x3FE0) << 24) ^ (kind == 0 ? (w3 << 7) & 0xFFF00 : 0) ^
                 (((w1 >> 6) & 3) << 44);
  // The icon switch is read only for button sheets, and then once per check: the key, the path
  // and the repaint all follow the same value even when it changes meanwhile.
  std::optional<std::string> icons;
  uint64_t iconsKey = 0;
  bool iconsRead = false;
  auto readIcons = [&]() {
    if (iconsRead) return;
    icons = ButtonIconsValue();
    iconsKey = ButtonIconsKeyFor(icons);
    iconsRead = true;
  };
  if (entry.buttonSheet >= 0) {
    readIcons();
    key ^= iconsKey;
  }
  if (entry.resource && key == entry.contentKey && !traced) {
    ++entry.unchangedChecks;
    return reuse();
  }
  const char* name = TextureFormatName(folded);
  if (entry.resource && s.traceTexchange.on)
    LogPrintf("texchange: %08X %s %ux%u frame %llu after %u unchanged", fetch.baseAddress(),
              name, width, height, static_cast<unsigned long long>(frame),
              entry.unchangedChecks);

  ReportTextureTime timer(fetch, width, height, !entry.resource);
  entry.unchangedChecks = 0;
  const int32_t sheet = GuestButtonSheet(fetch, width, height, folded);
  if (sheet >= 0) readIcons();
  ButtonRepaint repaint;
  if (sheet >= 0 && ButtonIconsEnabledFor(icons)) {
    kind = 0;
    repaint.sheet = sheet;
    repaint.value = &*icons;
  }
  // The key kept is the one the next check computes: with the icon key exactly while the
  // texture is a sheet (else a texture that became one, or stopped being one, would count as
  // changed once more at its next check and be uploaded again for nothing).
  if ((sheet >= 0) != (entry.buttonSheet >= 0)) key ^= iconsKey;
  entry.buttonSheet = sheet;
  const bool hadResource = static_cast<bool>(entry.resource);
  TextureFetch levels[kMaxLevels];
  levels[0] = fetch;
  uint32_t count = 1;
  if (!s.noMips.on && !traced) {
    const TextureSwitches switches = CurrentTextureSwitches();
    while (count < kMaxLevels && RebaseToMip(fetch, count, levels[count], switches)) ++count;
  }
  ID3D12Resource* result = nullptr;
  if (kind != 0)
    result = UploadNative(context, entry, levels, count, kind, key, CurrentTextureSwitches());
  else
    result = UploadDecoded(context, entry, levels, count, key, traced, folded, repaint);
  if (result == nullptr) {
    // Nothing was recorded and the texture keeps what it held; the next draw checks again.
    entry.checkedFrame = ~0ull;
    return nullptr;
  }
  if (hadResource) ++entry.changeCount;
  uploads.fetch_add(1, std::memory_order_relaxed);
  dxgiFormat = entry.dxgiFormat;
  native = entry.native;
  return result;
}

}  // namespace

uint64_t TextureKey2D(const TextureFetch& fetch, uint32_t folded) {
  const uint64_t w1 = fetch.words[1];
  return ((w1 >> 12) << 32) | (uint64_t{folded} << 26) | (uint64_t{fetch.widthMinusOne()} << 13) |
         fetch.heightMinusOne();
}

uint64_t TextureFetchKey(const TextureFetch& fetch, uint32_t folded) {
  const uint64_t w0 = fetch.words[0];
  const uint64_t w1 = fetch.words[1];
  const uint64_t w3 = fetch.words[3];
  return (((w3 & 0xFFF) << 41) ^ (w0 << 7) ^ TextureKey2D(fetch, folded)) + ((w1 & 0xC0) << 50);
}

uint64_t TiledReachBytes(const TextureFetch& fetch) {
  SurfaceGeometry g;
  if (!FetchGeometry(fetch, g)) return 0;
  uint32_t px = 0, py = 0;
  PackedMipOffset(fetch, g.edge, px, py, CurrentTextureSwitches());
  const uint32_t pitch =
      static_cast<uint32_t>(RoundUp(std::max(g.rowBlocks, px + g.blocksWide), 32));
  const uint32_t xEnd = static_cast<uint32_t>(RoundUp(px + g.blocksWide, 32));
  const uint32_t yEnd = static_cast<uint32_t>(RoundUp(py + g.blocksHigh, 32));
  // For a fixed place inside a tile, the address grows with the tile's column and row, so the
  // largest lies in the last tile of the padded surface. Inside a tile it grows with x & 7 and
  // y & 7 (bits 3 and 4 of each only pick the bank, the pipe and the half), so the largest is
  // one of the 16 elements with x & 7 = y & 7 = 7. This runs at every change check.
  uint64_t reach = 0;
  for (uint32_t y = yEnd - 25; y < yEnd; y += 8)
    for (uint32_t x = xEnd - 25; x < xEnd; x += 8)
      reach = std::max<uint64_t>(reach, TiledOffset2D(x, y, pitch, g.log2Bytes));
  return reach + (uint64_t{1} << g.log2Bytes);
}

uint64_t SampledHashStride(uint64_t length, bool tiled, bool linearSampled) {
  if (!tiled && !linearSampled) return 4;
  if (length <= 65536) return 4;
  if (length <= 0x80000) return 64;
  return 256;
}

bool SampledHashParams(const TextureFetch& fetch, uint32_t width, uint32_t height,
                       SampledHash& out) {
  if (GuestBase() == nullptr) return false;
  const uint32_t physical = fetch.physicalAddress();
  const uint64_t rowTexels = std::max<uint64_t>(width, uint64_t{fetch.pitch()} * 32);
  uint64_t length = std::max<uint64_t>(uint64_t{height} * rowTexels / 2,
                                       TextureByteSize(fetch, CurrentTextureSwitches()));
  if (fetch.tiled()) length = std::max(length, TiledReachBytes(fetch));
  length = std::max<uint64_t>(length, 64);
  length = std::min<uint64_t>(length, kPhysicalTop - physical);
  out.data = GuestPointer(PhysicalOffset(physical));
  out.length = ReadableBytes(out.data, static_cast<size_t>(length));
  out.stride = SampledHashStride(out.length, fetch.tiled(), Switches().linearSampledHash.on);
  return true;
}

void QueueTexturePrehash(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride) {
  UploadSwitches& s = Switches();
  if (s.noTexturePrehash.on || s.noTextureAhead.on) return;
  PushPrehashJob(key, data, length, stride);
}

void TextureLabel(DrawContext& context, const char* reason, const TextureFetch& fetch) {
  TextureFetch shown = fetch;
  shown.words[1] = (shown.words[1] & ~0x3Fu) | FoldTextureFormat(fetch.format());
  FormatTextureFailure(context.textureFailure, kTextureFailureChars, reason, shown);
}

uint32_t ChooseUploadKind(uint32_t folded, uint32_t width, uint32_t height,
                          const UploadKindSwitches& switches) {
  uint32_t kind = UploadConversionKind(folded);
  if (switches.noNativeBc) kind = 0;
  if (kind == kUploadUnorm16 && switches.noNativeR16) kind = 0;
  if (kind >= kUploadBc1 && kind <= kUploadBc5 && (width % 4 != 0 || height % 4 != 0)) kind = 0;
  if (switches.traced) kind = 0;
  return kind;
}

ReportTextureTime::ReportTextureTime(const TextureFetch& fetch, uint32_t width, uint32_t height,
                                     bool isNew)
    : start_(PerfOn() ? NowNs() : 0),
      address_(fetch.baseAddress()),
      format_(FoldTextureFormat(fetch.format())),
      width_(width),
      height_(height),
      isNew_(isNew) {}

ReportTextureTime::~ReportTextureTime() {
  if (start_ == 0) return;
  const double ms = static_cast<double>(NowNs() - start_) / 1e6;
  if (ms > 2.0)
    LogPrintf("perf: texture %08X %s %ux%u %s took %.1f ms", address_, TextureFormatName(format_),
              width_, height_, isNew_ ? "new" : "changed", ms);
}

std::unordered_map<uint64_t, TextureEntry>& Texture2DMap() { return Textures2D(); }

uint64_t Texture2DLockedCalls() { return lockedCalls.load(std::memory_order_relaxed); }
uint64_t Texture2DUploads() { return uploads.load(std::memory_order_relaxed); }
uint64_t Texture2DCacheHits() { return cacheHits.load(std::memory_order_relaxed); }

bool FindTexture2DEntry(uint64_t textureKey, Texture2DEntryView& out) {
  std::lock_guard<std::mutex> hold(TextureLock);
  auto it = Textures2D().find(textureKey);
  if (it == Textures2D().end()) return false;
  const TextureEntry& e = it->second;
  out.resource = e.resource.Get();
  out.contentKey = e.contentKey;
  out.checkedFrame = e.checkedFrame;
  out.unchangedChecks = e.unchangedChecks;
  out.changeCount = e.changeCount;
  out.width = e.width;
  out.height = e.height;
  out.dxgiFormat = e.dxgiFormat;
  out.native = e.native;
  out.mipLevels = e.resource ? ResourceDesc(e.resource.Get()).MipLevels : 0;
  return true;
}

ID3D12Resource* Upload2DTextureFromGuest(DrawContext& context, const TextureFetch& fetch,
                                    uint32_t& dxgiFormat, uint8_t& native) {
  FlatCache<TextureCacheValue>& own = ThreadFlatCache<TextureCacheTag, TextureCacheValue>();
  SharedFlatCache<TextureCacheValue>& shared =
      ProcessFlatCache<TextureCacheTag, TextureCacheValue>();
  const uint32_t folded = FoldTextureFormat(fetch.format());
  const bool blockName = StartsWithBlockName(TextureFormatName(folded));
  const bool cacheable =
      !(blockName == false && FindResolvedImage(fetch.baseAddress()) != nullptr) &&
      !DrawTraceArmed();
  const uint64_t fetchKey = TextureFetchKey(fetch, folded);
  const uint64_t frame = FrameCounter();
  RecordingState& state = CurrentRecordingState(context);
  if (cacheable) {
    if (const TextureCacheValue* hit = FindTwoLevel(own, shared, fetchKey, frame, state.inPiece)) {
      cacheHits.fetch_add(1, std::memory_order_relaxed);
      dxgiFormat = hit->dxgiFormat;
      native = hit->native;
      return hit->resource;
    }
  }
  ID3D12Resource* result = nullptr;
  {
    std::lock_guard<std::mutex> hold(TextureLock);
    lockedCalls.fetch_add(1, std::memory_order_relaxed);
    // A piece records its copies and barriers on the run's pre-pieces list.
    const PrePiecesUploads bind(state);
    result = UploadLocked(context, fetch, folded, blockName, dxgiFormat, native);
  }
  if (result != nullptr && cacheable)
    InsertTwoLevel(own, shared, fetchKey, frame, TextureCacheValue{result, dxgiFormat, native},
                   DrawWorkersConfigured());
  return result;
}

const uint8_t* GuestTextureSpan(uint32_t physical, uint64_t bytes, size_t& readable) {
  readable = 0;
  if (GuestBase() == nullptr) return nullptr;
  physical &= 0x1FFFFFFF;
  const uint64_t reach = std::min<uint64_t>(bytes, kPhysicalTop - physical);
  const uint8_t* data = GuestPointer(PhysicalOffset(physical));
  readable = ReadableBytes(data, static_cast<size_t>(reach));
  return data;
}

uint64_t GuardedContentHash(const uint8_t* data, uint64_t length, uint64_t stride) {
  return HashInPlace(data, length, stride);
}

bool DecodeGuestLevel(const TextureFetch& fetch, const TextureSwitches& switches,
                      std::vector<uint8_t>& out) {
  return DecodeLevel(fetch, switches, out);
}

}  // namespace quab2gpu

/*
 * Decides from debug settings whether a draw is left out, and logs the state of chosen draws. One
 * filter follows a small text file reread while running; another compares the draw's number and
 * vertex hash with environment settings for a chosen frame. The trace entry first counts frames
 * with a composite pass, which can choose the frame to trace, and then logs the draw if tracing is
 * armed. Parsers and decision functions work on plain values, and the entries feed them from one
 * process-wide state. The trace reads the setup's built fields, so it belongs after the constant
 * fills.
 */
#include "renderer/draw_filters.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/guest_memory.h"
#include "common/log_budget.h"
#include "pipelines/compiled_shader.h"
#include "platform/guarded_copy.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "xenos/pm4_packet.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// Counted in frames since the last read, so an edit to the file takes effect within about 30
// frames without a restart.
constexpr uint32_t kSkipFileEveryFrames = 30;
constexpr uint64_t kDumpSpacingFrames = 60;  // a dump only when more than this many passed
constexpr uint32_t kCompositePitch = 0x820;  // 2080 pixels
constexpr uint64_t kDrawCheckLines = 20;
// Texture slots take six registers and vertex slots two, counted from the same base. Texture slot
// 0 therefore covers vertex slots 0 to 2, and one register can be logged under both headings.
constexpr uint32_t kTextureFetchSlots = 32;
constexpr uint32_t kDumpVertexFetchSlots = 8;
constexpr uint32_t kMotionFlag = 1u << 10;  // PipelineKey flags: made for the motion root

// Unset, or text that does not start with a number, gives 0, which turns the composite count off.
uint32_t ReadCompositeTarget() {
  const char* text = std::getenv("MOVRA_CAPTURE_COMPOSITE");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

uint64_t ReadDumpFrame() {
  const char* text = std::getenv("MOVRA_DUMP_FRAME");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// Runs once, through Settings(), so later changes to these variables have no effect.
// MOVRA_SWEEP_ONLY, MOVRA_TRACE_VC and MOVRA_TRACE_VSTAT are not among them: they are looked up
// where they are used.
FrameFilterSettings ReadFrameFilterSettings() {
  FrameFilterSettings read;
  read.debugFile = DebugSwitchValueOn(std::getenv("MOVRA_DEBUG"));
  read.compositeTarget = ReadCompositeTarget();
  read.skipVertexHashes = ParseHashList(std::getenv("MOVRA_SKIP_VS"));
  read.sweep = ParseSweep(std::getenv("MOVRA_SWEEP"));
  read.skipDraws = ParseSkipDraws(std::getenv("MOVRA_SKIP_DRAWS"));
  read.dumpFrame = ReadDumpFrame();
  return read;
}

// The filters' process-wide state. The drawing threads (piece workers among them) share it;
// the lock is taken only while MOVRA_DEBUG or MOVRA_CAPTURE_COMPOSITE is on.
struct FilterState {
  // Guards the single write of the settings; after it they are read without the lock.
  std::once_flag settingsRead;
  FrameFilterSettings settings;

  // Guards the fields from the file down to the composite count. The line budget below is used
  // without it.
  std::mutex lock;
  DrawSkipFile file;
  // Tells "never read" from "read at frame 0". Without it the first read would wait until the
  // counter reached 30.
  bool fileRead = false;
  uint64_t fileReadFrame = 0;  // frame counter of the last read
  // Has the same role for dumps: the first one may come at any counter value, before the spacing
  // rule applies.
  bool dumped = false;
  uint64_t lastDumpFrame = 0;
  CompositeCount composite;

  LogBudget drawCheckLines;
};

FilterState& State() {
  static FilterState* state = new FilterState;  // drawing threads may outlive exit handlers
  return *state;
}

// Threads that arrive during the first read wait in call_once, so none sees half-filled settings.
// The returned reference stays valid because the state is never destroyed.
const FrameFilterSettings& Settings() {
  FilterState& state = State();
  std::call_once(state.settingsRead, [&] { state.settings = ReadFrameFilterSettings(); });
  return state.settings;
}

uint32_t Reg(const DrawContext& context, uint32_t index) { return ReadViewRegister(context, index); }

// The draw's number: the frame's draw count before it (a piece adds the draws it made so far).
uint32_t DrawNumber(DrawContext& context) {
  const RecordingState& recording = CurrentRecordingState(context);
  // For example, a frame count of 100 and a piece that has made 5 draws give number 105. Outside a
  // piece the frame count alone is the number. The relaxed load yields just the count and orders
  // no other memory.
  uint32_t number = FrameDrawCount().load(std::memory_order_relaxed);
  if (recording.inPiece) number += recording.drawCount;
  return number;
}

// A trace frame set at run time wins over MOVRA_DUMP_FRAME. 0 from both means no frame is chosen,
// and the frame filters then stay off.
uint64_t DumpFrameNow(const FrameFilterSettings& settings) {
  const uint64_t live = DrawTraceFrame();
  return live != 0 ? live : settings.dumpFrame;
}

std::string ReadWholeFile(const char* path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  // Lets the caller tell a file that could not be opened from an empty one, as both return empty
  // text.
  found = static_cast<bool>(in);
  if (!found) return {};
  std::string text;
  char chunk[4096];
  // The file is a few words; a very long one is read no further than needed.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // The last, partly filled chunk makes read() fail but still has a gcount, so it is appended
    // here. The next read on the failed stream counts 0 and ends the loop.
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Checked after the append, so the text ends at 16 full chunks, 65536 bytes, at the latest.
    if (text.size() >= 64 * 1024) break;
  }
  return text;
}

// The format number the dump shows: the guest's, with the 50-56 aliases shown as the formats
// they stand for.
uint32_t DumpFormat(uint32_t format) {
  // Indexed by format minus 50: format 52 shows as 19 and format 54 as 7. Numbers outside 50 to 56
  // pass through unchanged.
  static const uint32_t kAliases[] = {6, 18, 19, 20, 7, 16, 17};
  return format >= 50 && format <= 56 ? kAliases[format - 50] : format;
}

// Reads the registers as they stand at the call, so it must run while this draw's state is still
// in place. DebugDrawFilter calls it after letting go of the lock.
void LogDrawInformation(const DrawContext& context, const DrawSetup& setup, uint32_t draw) {
  LogPrintf("draw info %u: initiator %08X index base %08X size %08X vs %016llx ps %016llx", draw,
            setup.initiator, setup.indexBase, setup.indexSize,
            static_cast<unsigned long long>(context.vertexHash),
            static_cast<unsigned long long>(context.pixelHash));
  // These slots are logged raw, whatever type their low bits hold, unlike the texture slots below.
  for (uint32_t slot = 0; slot < kDumpVertexFetchSlots; ++slot) {
    // Vertex fetch slot n: the two words at 0x4800 + 2n.
    const uint32_t first = reg::kTextureFetchBase + 2 * slot;
    LogPrintf("  vertex fetch %u: %08X %08X", slot, Reg(context, first), Reg(context, first + 1));
  }
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    uint32_t w[6];
    for (uint32_t i = 0; i < 6; ++i) w[i] = Reg(context, reg::kTextureFetchBase + 6 * slot + i);
    // The low two bits of the first word give the constant's type. Groups of six that hold vertex
    // fetches or nothing are passed over, since decoding them as textures would print nonsense.
    if ((w[0] & 3) != kFetchConstantTexture) continue;
    // Width and height are stored minus one in 13 bits each: a third word of 0059E4FF gives
    // 1280x720. The address is the second word without its low 12 bits, which hold the format and
    // other fields.
    LogPrintf("  texture fetch %u: %08X %08X %08X %08X %08X %08X (dimension %u, %ux%u, format %u, "
              "filter mag %u min %u, address %08X)",
              slot, w[0], w[1], w[2], w[3], w[4], w[5], (w[5] >> 9) & 3, (w[2] & 0x1FFF) + 1,
              ((w[2] >> 13) & 0x1FFF) + 1, DumpFormat(w[1] & 0x3F), (w[3] >> 19) & 3,
              (w[3] >> 21) & 3, w[1] & 0xFFFFF000u);
  }
  LogPrintf("  surface %08X colour %08X depth %08X mode %08X window offset %08X scissor %08X %08X",
            Reg(context, 0x2000), Reg(context, 0x2001), Reg(context, 0x2002),
            Reg(context, 0x2208), Reg(context, 0x2080), Reg(context, 0x2081),
            Reg(context, 0x2082));
}

// Item 1 of the trace: each texture slot either shader samples.
std::string TextureSlotsText(const DrawContext& context, const DrawSetup& setup) {
  std::string text;
  // Without a pixel shader the mask is 0, so the slots listed all get the "vs:" prefix. A slot
  // that both shaders sample is shown without it.
  const uint32_t pixelMask = setup.pixel != nullptr ? setup.pixel->translated.textureSlotMask : 0;
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    if ((setup.textureMask >> slot & 1) == 0) continue;
    uint32_t w[6];
    for (uint32_t i = 0; i < 6; ++i) w[i] = Reg(context, reg::kTextureFetchBase + 6 * slot + i);
    TextureFetch fetch{};
    // The raw words go into a TextureFetch so that its accessors decode the fields; the same words
    // are printed in brackets beside them.
    std::memcpy(fetch.words, w, sizeof w);
    char item[192];
    // snprintf cuts an item that would pass 191 characters, and the next slot still starts a fresh
    // item.
    std::snprintf(item, sizeof item,
                  " %st%u=%s %ux%u@%08X sw%03X sg%02X d%u [%08X %08X %08X %08X %08X %08X]",
                  (pixelMask >> slot & 1) ? "" : "vs:", slot,
                  TextureFormatName(FoldTextureFormat(fetch.format())), fetch.widthMinusOne() + 1,
                  fetch.heightMinusOne() + 1, fetch.baseAddress(), fetch.swizzle(),
                  (w[0] >> 2) & 0xFF, fetch.dimension(), w[0], w[1], w[2], w[3], w[4], w[5]);
    text += item;
  }
  return text;
}

constexpr uint32_t kRegScreenScissorTl = 0x200E;   // PA_SC_SCREEN_SCISSOR_TL, _BR next
constexpr uint32_t kRegScreenScissorBr = 0x200F;
constexpr uint32_t kRegGenericScissorTl = 0x2090;  // PA_SC_GENERIC_SCISSOR_TL, _BR next
constexpr uint32_t kRegGenericScissorBr = 0x2091;
constexpr uint32_t kRegViewport = 0x210F;  // x scale, x offset, y scale, y offset, z scale, z offset
constexpr uint32_t kRegProgramControl = 0x2180;  // SQ_PROGRAM_CNTL
constexpr uint32_t kRegContextMisc = 0x2181;     // SQ_CONTEXT_MISC
constexpr uint32_t kRegClipControl = 0x2204;     // PA_CL_CLIP_CNTL
// Each float constant takes four registers, so constant i starts at 0x4000 + 4i. The 256 vertex
// constants end at 0x43FF, right before the pixel constants.
constexpr uint32_t kRegVertexConstants = 0x4000;
constexpr uint32_t kRegPixelConstants = 0x4400;
constexpr uint32_t kFloatConstants = 256;
// Corner positions are read at a fixed stride of 7 dwords, and the normals below at 8, whatever
// stride the shader's fetch records give. For other layouts these lines show unrelated dwords.
constexpr uint32_t kRectVertexDwords = 7;
constexpr uint32_t kNormalVertexDwords = 8;
constexpr uint32_t kNormalVertexLimit = 24;
// Limits just the listed values; the minimum, maximum and mean still cover the whole index list.
constexpr uint32_t kVstatFirstLimit = 48;

float RegFloat(const DrawContext& context, uint32_t index) {
  return std::bit_cast<float>(Reg(context, index));
}

// The mask holds 64 constants per word: constant 254 is bit 62 of word 3. The index must stay
// below 256, and a null shader reads no constant.
bool ConstantUsed(const CompiledShader* shader, uint32_t index) {
  return shader != nullptr && ((shader->translated.constantMask[index / 64] >> (index % 64)) & 1);
}

// `count` dwords of guest data at physical `address` in endian mode `endian`, read guarded and
// only inside the 512 MiB physical view; what cannot be read stays 0.
void ReadGuestData(uint32_t address, uint32_t endian, uint32_t* out, uint32_t count) {
  // Cleared before the early return, so a caller without guest memory logs zeros and not stale
  // stack contents. Only `count` dwords are cleared; a larger buffer's tail is the caller's to
  // fill.
  std::fill(out, out + count, 0u);
  if (GuestBase() == nullptr || count == 0) return;
  const uint32_t offset = PhysicalDwordOffset(address);
  const uint32_t readable = std::min(count, DwordsToPartEnd(offset));  // no wrap at the top
  GuardedCopy(out, GuestPointer(offset), readable);
  for (uint32_t i = 0; i < readable; ++i) out[i] = pm4::SwapForMode(out[i], endian);
}

// MOVRA_TRACE_VC: the vertex constants that are not zero or that the shader reads.
void TraceVertexConstants(const DrawContext& context, const DrawSetup& setup) {
  // Looked up for each traced draw; its value does not matter, just that it is set.
  if (std::getenv("MOVRA_TRACE_VC") == nullptr) return;
  for (uint32_t i = 0; i < kFloatConstants; ++i) {
    uint32_t w[4];
    for (uint32_t c = 0; c < 4; ++c) w[c] = Reg(context, kRegVertexConstants + 4 * i + c);
    const bool used = ConstantUsed(setup.vertex, i);
    // Tests raw bits, so a constant holding negative zero (80000000) is still listed. Constants
    // the shader reads are listed even when they are zero, marked "(read)".
    if (!used && (w[0] | w[1] | w[2] | w[3]) == 0) continue;
    LogPrintf("    vc%u = %g %g %g %g%s", i, std::bit_cast<float>(w[0]),
              std::bit_cast<float>(w[1]), std::bit_cast<float>(w[2]), std::bit_cast<float>(w[3]),
              used ? " (read)" : "");
  }
}

void TraceFetchRecords(const DrawSetup& setup) {
  if (setup.vertex == nullptr) return;
  const std::vector<VertexFetchRecord>& records = setup.vertex->translated.vertexFetchRecords;
  for (size_t k = 0; k < records.size(); ++k) {
    const uint32_t* d = records[k].dwords;
    // The field is shifted to the top of the word and back down arithmetically to copy its sign
    // bit: 63 becomes -1, 32 becomes -32 and 31 stays 31.
    const int32_t exponent = static_cast<int32_t>(((d[3] >> 16) & 63) << 26) >> 26;  // signed 6 bits
    LogPrintf("    fetch %zu: vf%u format %u%s%s stride %u offset %u exp %d", k, d[0] & 0x7F,
              (d[0] >> 8) & 0x3F, (d[0] >> 14) & 1 ? " signed" : "", (d[0] >> 15) & 1 ? " norm" : "",
              d[1], d[2], exponent);
  }
}

// The indices the draw's vertices are fetched with: the converted list, or 0 .. n-1 for auto
// indices; none otherwise.
std::vector<uint32_t> TracedIndices(const DrawSetup& setup) {
  // Returns a copy of the list. A draw with neither a converted list nor auto indices gives an
  // empty one, and the statistic then reports zeros.
  if (setup.converted != nullptr) return setup.converted->entries;
  std::vector<uint32_t> indices;
  if (setup.sourceSelect == kIndexSourceAuto)
    for (uint32_t i = 0; i < setup.indexCount; ++i) indices.push_back(i);
  return indices;
}

// MOVRA_TRACE_VSTAT "d,s": dword d of each s-dword vertex over the draw's indices.
void TraceVertexStatistic(uint32_t slot, uint32_t address, uint32_t endian, uint32_t sizeDwords,
                          const DrawSetup& setup) {
  const char* text = std::getenv("MOVRA_TRACE_VSTAT");
  unsigned d = 0, s = 0;
  // "3,8" picks the fourth dword of each 8-dword vertex. Requiring d below s also rejects a stride
  // of 0.
  if (text == nullptr || std::sscanf(text, "%u,%u", &d, &s) != 2 || d >= s) return;
  const std::vector<uint32_t> indices = TracedIndices(setup);
  double minimum = 0, maximum = 0, sum = 0;
  uint32_t inside = 0, above = 0;
  std::string first;
  for (size_t i = 0; i < indices.size(); ++i) {
    // Kept in 64 bits so that a large index cannot wrap and pass the size test below.
    const uint64_t at = uint64_t{indices[i]} * s;
    // With "3,8", index 10 needs dword 83, so the buffer must hold at least 84. Dword 0 of the
    // vertex lies no later, so this one test covers both reads. The size has at most 24 bits, so
    // the byte offsets below fit in 32.
    const bool present = at + d < sizeDwords;
    if (present) {
      uint32_t words[2] = {};
      ReadGuestData(address + static_cast<uint32_t>(at * 4), endian, &words[0], 1);
      ReadGuestData(address + static_cast<uint32_t>((at + d) * 4), endian, &words[1], 1);
      const double value = std::bit_cast<float>(words[1]);
      // The first value read sets both bounds; otherwise the starting 0 would count as data. An
      // index that appears twice in the list is counted twice.
      minimum = inside == 0 ? value : std::min(minimum, value);
      maximum = inside == 0 ? value : std::max(maximum, value);
      sum += value;
      ++inside;
      if (value > 0.5) ++above;
      if (i < kVstatFirstLimit) {
        char item[64];
        std::snprintf(item, sizeof item, " %u:%g@%g", indices[i], value,
                      static_cast<double>(std::bit_cast<float>(words[0])));
        first += item;
      }
    } else if (i < kVstatFirstLimit) {
      // A dash marks an index whose dword lies past the end of the fetch constant's data; it takes
      // no part in the statistic.
      first += " " + std::to_string(indices[i]) + ":-";
    }
  }
  LogPrintf("    vf%u dword %u of %u: min %g max %g mean %g, %u of %u above 0.5", slot, d, s,
            minimum, maximum, inside != 0 ? sum / inside : 0.0, above, inside);
  LogPrintf("    vf%u first indices (index:value@dword0):%s", slot, first.c_str());
}

// Each vertex fetch slot the vertex shader reads, with its data's first words.
void TraceVertexData(const DrawContext& context, const DrawSetup& setup) {
  if (setup.vertex == nullptr) return;
  // The corners come from the first usable slot of a rectangle list, so later slots do not print
  // them again.
  bool rectCornersDone = false;
  for (uint32_t slot : setup.vertex->translated.vertexFetchConstants) {
    if (slot >= kVertexFetchConstants) continue;
    const uint32_t w0 = Reg(context, reg::kTextureFetchBase + 2 * slot);
    const uint32_t w1 = Reg(context, reg::kTextureFetchBase + 2 * slot + 1);
    // The address is in the first word above its two type bits. The second word holds the endian
    // mode in bits 0 and 1 and the size in dwords in the next 24 bits: 00000062 means endian 2 and
    // 24 dwords.
    const uint32_t address = w0 & ~3u;
    const uint32_t endian = w1 & 3;
    const uint32_t size = (w1 >> 2) & 0xFFFFFF;
    uint32_t head[8];
    ReadGuestData(address, endian, head, std::min<uint32_t>(8, size));
    // ReadGuestData clears just the dwords it is asked for, so with a size of 3 the last five of
    // the eight printed words are cleared here.
    if (size < 8) std::fill(head + size, head + 8, 0u);
    LogPrintf("    vf%u: %08X size %u endian %u: %08X %08X %08X %08X %08X %08X %08X %08X", slot,
              address, size, endian, head[0], head[1], head[2], head[3], head[4], head[5],
              head[6], head[7]);
    if (setup.primitive == kPrimRectangleList && !rectCornersDone) {
      rectCornersDone = true;
      std::string corners;
      // A corner is printed only if its whole vertex fits: a size of 14 dwords gives two corners,
      // and 13 gives one.
      for (uint32_t v = 0; v < 3 && (v + 1) * kRectVertexDwords <= size; ++v) {
        uint32_t xy[2];
        ReadGuestData(address + v * kRectVertexDwords * 4, endian, xy, 2);
        char item[48];
        std::snprintf(item, sizeof item, " (%g,%g)", std::bit_cast<float>(xy[0]),
                      std::bit_cast<float>(xy[1]));
        corners += item;
      }
      LogPrintf("    rect corners:%s", corners.c_str());
    }
    std::string normals;
    // Counts whole vertices: a size of 100 dwords gives 12, and larger buffers stop at 24.
    const uint32_t vertices = std::min(kNormalVertexLimit, size / kNormalVertexDwords);
    for (uint32_t v = 0; v < vertices; ++v) {
      uint32_t z;
      // Dword 5 of each 8-dword vertex: for vertex 1 that is dword 13, byte offset 52. It is
      // logged as raw hexadecimal because its format is not looked up here.
      ReadGuestData(address + (v * kNormalVertexDwords + 5) * 4, endian, &z, 1);
      char item[16];
      std::snprintf(item, sizeof item, " %08X", z);
      normals += item;
    }
    LogPrintf("    vf%u normal z per vertex:%s", slot, normals.c_str());
    TraceVertexStatistic(slot, address, endian, size, setup);
  }
}

// The pixel constants the shader reads, with 254, 255 and a few the games keep their
// frame values in.
void TracePixelConstants(const DrawContext& context, const DrawSetup& setup) {
  // These are printed even when the pixel shader does not read them or there is none, so that
  // traces of different draws can be compared.
  static const uint32_t kAlways[] = {0, 1, 5, 6, 7, 14, 22, 254, 255};
  for (uint32_t i = 0; i < kFloatConstants; ++i) {
    const bool always = std::find(std::begin(kAlways), std::end(kAlways), i) != std::end(kAlways);
    if (!always && !ConstantUsed(setup.pixel, i)) continue;
    LogPrintf("    pc%u = %g %g %g %g", i, RegFloat(context, kRegPixelConstants + 4 * i),
              RegFloat(context, kRegPixelConstants + 4 * i + 1),
              RegFloat(context, kRegPixelConstants + 4 * i + 2),
              RegFloat(context, kRegPixelConstants + 4 * i + 3));
  }
}

// Writes one draw as a block of log lines, from the registers, the setup and the recording state.
// It changes none of them, so a traced draw goes on as it would have otherwise.
void TraceDraw(DrawContext& context, const DrawSetup& setup) {
  const std::string textures = TextureSlotsText(context, setup);
  const size_t converted = setup.converted != nullptr ? setup.converted->entries.size() : 0;
  uint32_t first[6] = {};
  uint32_t last = 0;
  if (converted != 0) {
    const std::vector<uint32_t>& list = setup.converted->entries;
    // A list shorter than six leaves the rest at 0. With no converted list the line shows zeros
    // and the draw line below shows n 0, also for auto-indexed draws.
    for (size_t i = 0; i < 6 && i < converted; ++i) first[i] = list[i];
    last = list[converted - 1];
  }
  LogPrintf("    indices (initiator %08X dma %08X offset %u): %u %u %u %u %u %u ... %u",
            setup.initiator, setup.indexBase, Reg(context, 0x2102), first[0], first[1], first[2],
            first[3], first[4], first[5], last);
  // One tag at most: an open occlusion query hides the memory export tag.
  const char* extra = context.queryOpen ? " [in occlusion query]"
                      : (setup.vertex != nullptr && setup.vertex->translated.memoryExport)
                          ? " [memexport]"
                          : "";
  LogPrintf("draw #%u vs %016llx ps %016llx prim %u n %zu blend %08X mask %X scissor %ld,%ld-%ld,%ld "
            "vte %03X wide %d layer %d pitch %u%s%s",
            DrawNumber(context), static_cast<unsigned long long>(context.vertexHash),
            static_cast<unsigned long long>(context.pixelHash), setup.primitive, converted,
            Reg(context, 0x2201), Reg(context, 0x2104), static_cast<long>(setup.guestScissor.left),
            static_cast<long>(setup.guestScissor.top), static_cast<long>(setup.guestScissor.right),
            static_cast<long>(setup.guestScissor.bottom), Reg(context, 0x2206) & 0x3FF,
            (setup.surfaceInfo & 0x3FFF) == 1280 ? 1 : 0, context.sampledResolvedScene ? 1 : 0,
            setup.surfaceInfo, extra, textures.c_str());
  const RecordingState& recording = CurrentRecordingState(context);
  LogPrintf("    host: scissor %ld,%ld-%ld,%ld viewport %g,%g %gx%g depth %p colour %p (bases %03X "
            "%03X)",
            static_cast<long>(setup.hostScissor.left), static_cast<long>(setup.hostScissor.top),
            static_cast<long>(setup.hostScissor.right),
            static_cast<long>(setup.hostScissor.bottom), setup.viewport.TopLeftX,
            setup.viewport.TopLeftY, setup.viewport.Width, setup.viewport.Height,
            static_cast<void*>(recording.depthResource.Get()),
            static_cast<void*>(recording.colourResource.Get()), Reg(context, 0x2002) & 0xFFF,
            Reg(context, 0x2001) & 0xFFF);
  LogPrintf("    bools %08X %08X %08X %08X %08X %08X %08X %08X", Reg(context, 0x4900),
            Reg(context, 0x4901), Reg(context, 0x4902), Reg(context, 0x4903), Reg(context, 0x4904),
            Reg(context, 0x4905), Reg(context, 0x4906), Reg(context, 0x4907));
  TraceVertexConstants(context, setup);
  if (setup.vertex != nullptr && setup.vertex->canonicalBase != nullptr)
    LogPrintf("    vs is a variant of %016llx (its code, this shader's fetch layout)",
              static_cast<unsigned long long>(setup.vertex->canonicalBase->hash));
  TraceFetchRecords(setup);
  TraceVertexData(context, setup);
  LogPrintf("    scissors: generic %08X-%08X screen %08X-%08X window %08X-%08X offset %08X vport "
            "%g,%g +%g,%g",
            Reg(context, kRegGenericScissorTl), Reg(context, kRegGenericScissorBr),
            Reg(context, kRegScreenScissorTl), Reg(context, kRegScreenScissorBr),
            Reg(context, 0x2081), Reg(context, 0x2082), Reg(context, 0x2080),
            RegFloat(context, kRegViewport + 1), RegFloat(context, kRegViewport + 3),
            RegFloat(context, kRegViewport), RegFloat(context, kRegViewport + 2));
  // The depth range the host clamps to is the viewport's: its two bounds as float bits.
  LogPrintf("    vport z scale %g offset %g, vte %08X, clip %08X, depth clamp/zrange regs %08X %08X",
            RegFloat(context, kRegViewport + 4), RegFloat(context, kRegViewport + 5),
            Reg(context, 0x2206), Reg(context, kRegClipControl),
            std::bit_cast<uint32_t>(setup.viewport.MinDepth),
            std::bit_cast<uint32_t>(setup.viewport.MaxDepth));
  const uint32_t programControl = Reg(context, kRegProgramControl);
  const uint32_t contextMisc = Reg(context, kRegContextMisc);
  // Shown as 7 when there is no pixel block to read the function from.
  uint32_t alphaFunction = 7;
  int32_t positionRegister = -1;
  // With a pixel block the trace shows the values the shader will get, not the registers they came
  // from. FillVertexInfo writes the position register there, so it must have run by now. 0xFF in
  // that field stands for no register and is logged as r-1.
  if (setup.ps != nullptr) {
    const PSConstants& pixel = *reinterpret_cast<const PSConstants*>(setup.ps);
    alphaFunction = pixel.pinfo[0];
    if (pixel.pinfo[1] != 0xFF) positionRegister = static_cast<int32_t>(pixel.pinfo[1]);
  } else if ((programControl >> 18) & 1) {
    // Without a block the register number comes from bits 8 to 15 of SQ_CONTEXT_MISC, and counts
    // only when bit 18 of SQ_PROGRAM_CNTL is set.
    positionRegister = static_cast<int32_t>((contextMisc >> 8) & 0xFF);
  }
  LogPrintf("    alpha ref %g (pinfo.x %u) edram mode %u colormask %X, pixel position into r%d "
            "(SQ_PROGRAM_CNTL %08X SQ_CONTEXT_MISC %08X)",
            RegFloat(context, 0x210E), alphaFunction, setup.edramMode, Reg(context, 0x2104),
            positionRegister, programControl, contextMisc);
  LogPrintf("    surface %08X color %08X depth %08X depthctl %08X stencil %08X colorctl %08X mode %X",
            Reg(context, 0x2000), Reg(context, 0x2001), Reg(context, 0x2002),
            Reg(context, 0x2200), Reg(context, 0x210D), Reg(context, 0x2202),
            Reg(context, 0x2208) & 7);
  TracePixelConstants(context, setup);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsers and decisions

DrawSkipFile ParseDrawSkipFile(std::string_view text) {
  DrawSkipFile file;
  // sscanf needs a terminating null, which a string_view does not promise, so the text is copied.
  const std::string whole(text);
  const char* at = whole.c_str();
  // fscanf's consumption: "%u %u" takes what it matched, also when the second number is missing.
  unsigned a = 0, b = 0;
  int used = 0;
  // "100 200 info 57" sets the range 100 to 199 and leaves the keyword scan at " info 57". The %n
  // count is stored only after both numbers match, so `used` can be trusted only in this branch.
  if (std::sscanf(at, "%u %u%n", &a, &b, &used) == 2) {
    file.skipFirst = a;
    file.skipEnd = b;
    at += used;
  } else if (std::sscanf(at, "%u%n", &a, &used) == 1) {
    // A lone number is consumed but sets no range: "5 info 9" skips nothing and selects draw 9.
    at += used;
  }
  // The scan widths of 15 and 31 leave room for the terminating null in each buffer.
  char keyword[16] = {}, value[32] = {};
  // A keyword without a value selects nothing, and the range read above still holds.
  if (std::sscanf(at, "%15s %31s", keyword, value) != 2) return file;
  if (std::strcmp(keyword, "info") == 0) {
    file.select = DrawSkipFile::kSelectDraw;
    file.value = std::strtoul(value, nullptr, 10);
  } else if (std::strcmp(keyword, "infovs") == 0) {
    file.select = DrawSkipFile::kSelectVertexHash;
    file.value = std::strtoull(value, nullptr, 16);
  }
  return file;
}

// Only the first character counts: "0" and "01" are off, while "off" is on.
bool DebugSwitchValueOn(const char* text) {
  return text != nullptr && text[0] != '\0' && text[0] != '0';
}

// The end is not part of the range, so equal bounds, or an end below the start, skip nothing.
bool DrawSkipFileSkips(const DrawSkipFile& file, uint32_t draw) {
  return draw >= file.skipFirst && draw < file.skipEnd;
}

bool DrawSkipFileSelects(const DrawSkipFile& file, uint32_t draw, uint64_t vertexHash) {
  switch (file.select) {
    case DrawSkipFile::kSelectDraw: return draw == file.value;
    case DrawSkipFile::kSelectVertexHash: return vertexHash == file.value;
    default: return false;
  }
}

SweepSetting ParseSweep(const char* text) {
  SweepSetting sweep;
  if (text == nullptr) return sweep;
  unsigned start = 0, step = 0, count = 0;
  // All three numbers are needed. Partial text gives the default setting, not a sweep with zeros
  // for the missing parts.
  if (std::sscanf(text, "%u,%u,%u", &start, &step, &count) != 3) return sweep;
  return SweepSetting{start, step, count};
}

DrawRange ParseSkipDraws(const char* text) {
  DrawRange range;
  if (text == nullptr) return range;
  unsigned first = 0, end = 0;
  // "120-130" leaves out draws 120 to 129.
  if (std::sscanf(text, "%u-%u", &first, &end) != 2) return range;
  return DrawRange{first, end};
}

// Reads hexadecimal hashes separated by commas and stops at the first item that does not parse,
// keeping those before it: "12ab,zz,34" gives 12AB alone.
std::vector<uint64_t> ParseHashList(const char* text) {
  std::vector<uint64_t> hashes;
  if (text == nullptr) return hashes;
  const char* at = text;
  for (;;) {
    unsigned long long value = 0;
    int used = 0;
    if (std::sscanf(at, "%llx%n", &value, &used) != 1) break;
    hashes.push_back(value);
    at += used;
    if (*at != ',') break;
    ++at;
  }
  return hashes;
}

// Each frame of the sweep tests the next window of draws. With start 100, step 50, count 4 and
// dump frame 1000, frame 1002 has k = 2 and the window 200 to 249. Normally that window is left
// out. With sweepOnly it is kept and the rest of 100 to 299 is left out, while draws below 100 or
// from 300 on stay.
bool SweepLeavesOut(const SweepSetting& sweep, uint64_t dumpFrame, uint64_t frame, uint32_t draw,
                    bool sweepOnly) {
  if (sweep.count == 0 || dumpFrame == 0) return false;
  // The first test must come first, as the unsigned subtraction would wrap for a frame before the
  // dump frame.
  if (frame < dumpFrame || frame - dumpFrame >= sweep.count) return false;
  const uint64_t k = frame - dumpFrame;
  const uint64_t low = sweep.start + k * sweep.step;
  const uint64_t high = low + sweep.step;
  const bool inWindow = draw >= low && draw < high;
  if (!sweepOnly) return inWindow;
  if (draw < sweep.start) return false;
  // Widened to 64 bits before multiplying, so a large count and step do not wrap the end of the
  // sweep.
  if (draw >= uint64_t{sweep.start} + uint64_t{sweep.count} * sweep.step) return false;
  return !inWindow;
}

bool FrameFiltersLeaveOut(const FrameFilterSettings& settings, uint64_t dumpFrame,
                          uint64_t frameCounter, uint32_t draw, uint64_t vertexHash,
                          bool sweepOnly) {
  // F = 0 names no frame: the filters that compare with it stay off.
  if (dumpFrame == 0) return false;
  // The hash list is compared with the counter itself, the two filters below with the counter plus
  // one. For dump frame 1000 the hashes apply at counter 1000, the draw range at counter 999.
  if (frameCounter == dumpFrame) {
    for (uint64_t hash : settings.skipVertexHashes)
      if (hash == vertexHash) return true;
  }
  const uint64_t frame = frameCounter + 1;
  if (SweepLeavesOut(settings.sweep, dumpFrame, frame, draw, sweepOnly)) return true;
  const DrawRange& skip = settings.skipDraws;
  // An end of 0 marks a range that was not set.
  return skip.end != 0 && frame == dumpFrame && draw >= skip.first && draw < skip.end;
}

// Several composite draws in one frame count once. The result is true only on the call that
// reaches the target: with target 3, the first matching draw of the third such frame. The caller
// holds the lock, since both members change here.
bool CompositeCount::Count(uint64_t frame, uint32_t surfaceInfo, uint32_t target) {
  if ((surfaceInfo & 0x3FFF) != kCompositePitch || frame == lastFrame) return false;
  lastFrame = frame;
  return ++frames == target;
}

// ---------------------------------------------------------------------------------------------
// The draw path's entries

bool DebugDrawFilter(DrawContext& context, const DrawSetup& setup) {
  if (!Settings().debugFile) return false;
  FilterState& state = State();
  const uint64_t counter = FrameCounter();
  const uint32_t draw = DrawNumber(context);
  bool skip = false;
  bool dump = false;
  {
    // The file is read under the lock, so one thread rereads it while the others wait, and they
    // then test their draws against the same contents.
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.fileRead || counter - state.fileReadFrame >= kSkipFileEveryFrames) {
      state.fileRead = true;
      state.fileReadFrame = counter;
      bool found = false;
      const std::string text = ReadWholeFile("out/draw_skip.txt", found);
      // A missing file leaves the range empty and nothing selected.
      state.file = found ? ParseDrawSkipFile(text) : DrawSkipFile{};
    }
    // The spacing keeps a draw that matches in every frame from flooding the log: after a dump at
    // counter 500 the next comes at 561 or later.
    if (DrawSkipFileSelects(state.file, draw, context.vertexHash) &&
        (!state.dumped || counter - state.lastDumpFrame > kDumpSpacingFrames)) {
      state.dumped = true;
      state.lastDumpFrame = counter;
      dump = true;
    }
    // Draws in EDRAM mode 6 are kept even when their number is in the range. The dump above does
    // not depend on this, so a draw can be both logged and skipped.
    skip = setup.edramMode != 6 && DrawSkipFileSkips(state.file, draw);
  }
  // Logged outside the lock, so other drawing threads do not wait for the many log lines.
  if (dump) LogDrawInformation(context, setup, draw);
  return skip;
}

bool FrameDrawFilters(DrawContext& context, const DrawSetup&) {
  const FrameFilterSettings& filters = Settings();
  // With no filter set, the usual case, this returns before reading the trace frame, the draw
  // number or the environment.
  if (filters.skipVertexHashes.empty() && filters.sweep.count == 0 && filters.skipDraws.end == 0)
    return false;
  const uint64_t dumpFrame = DumpFrameNow(filters);
  if (dumpFrame == 0) return false;
  // Being set is enough, whatever the value. The lookup is made only when a sweep is active.
  const bool sweepOnly = filters.sweep.count != 0 && std::getenv("MOVRA_SWEEP_ONLY") != nullptr;
  return FrameFiltersLeaveOut(filters, dumpFrame, FrameCounter(), DrawNumber(context),
                              context.vertexHash, sweepOnly);
}

void TraceDrawComposite(DrawContext& context, const DrawSetup& setup) {
  const uint32_t target = Settings().compositeTarget;
  if (target != 0) {
    FilterState& state = State();
    // Frames are numbered from 1 here, one above the counter, as for the sweep and the draw range.
    const uint64_t frame = FrameCounter() + 1;
    bool reached;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      reached = state.composite.Count(frame, setup.surfaceInfo, target);
    }
    if (reached) {
      // Aims at the next frame, because part of this one is already drawn. At counter 499 the
      // current frame is 500 and 501 is traced. Count returns true for a single caller, so this
      // needs no lock.
      SetDrawTraceFrame(frame + 1);
      LogPrintf("capture: composite pass %d, tracing frame %llu", static_cast<int>(target),
                static_cast<unsigned long long>(frame + 1));
    }
  }
  // Asked on each call, also when no composite target is set, so a trace armed in another way
  // works too.
  if (DrawTraceArmed()) TraceDraw(context, setup);
}

void CheckDrawOrigin(DrawContext& context, const DrawSetup& setup) {
  if (!LoadSwitches().d3d12Debug || setup.pipeline == nullptr) return;
  PipelineInformation info;
  // A pipeline with no recorded information cannot be compared and passes without a line.
  if (!FindPipelineInformation(setup.pipeline, &info)) return;
  const bool madeForMotion = (info.flags & kMotionFlag) != 0;
  // The motion flag must agree for every draw. The vertex hash is compared only for draws without
  // motion, so a motion draw with another hash is not reported.
  const bool wrong = madeForMotion != setup.motion ||
                     (!setup.motion && info.vertexHash != context.vertexHash);
  // The budget is asked only after a mismatch, so matching draws do not use up the 20 lines.
  if (!wrong || !State().drawCheckLines.Take(kDrawCheckLines)) return;
  const char* root = RootSignatureName(CurrentRecorder(context).lastRootSignature);
  // Other root signature names are folded into one label, as the check distinguishes just these
  // two.
  if (std::strcmp(root, "main") != 0 && std::strcmp(root, "motion") != 0) root = "other/none";
  LogPrintf("drawcheck: draw vs %016llx ps %016llx motion %d (ds.motionRoot %d, list root %s) got "
            "pipeline %p made for vs %016llx ps %016llx flags %X %s",
            static_cast<unsigned long long>(context.vertexHash),
            static_cast<unsigned long long>(context.pixelHash), setup.motion ? 1 : 0,
            CurrentDrawCache(context).motionRoot ? 1 : 0, root, static_cast<void*>(setup.pipeline),
            static_cast<unsigned long long>(info.vertexHash),
            static_cast<unsigned long long>(info.pixelHash), info.flags,
            info.fromLibrary ? "from the library" : "compiled");
}

void SetFrameFilterSettingsForTest(const FrameFilterSettings& settings) {
  Settings();  // the environment's values first, so they cannot replace these later
  // Written without the lock, because readers take none, so no draw may be running during the
  // call.
  State().settings = settings;
}

// Returns the locked fields to their starting values, so the next filtered draw rereads the file
// at any counter. The settings and the drawcheck line budget are left as they are.
void ResetDrawFiltersForTest() {
  FilterState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.file = DrawSkipFile{};
  state.fileRead = false;
  state.fileReadFrame = 0;
  state.dumped = false;
  state.lastDumpFrame = 0;
  state.composite = CompositeCount{};
}

}  // namespace quab2gpu

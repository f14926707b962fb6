/*
 * Builds the vertex and pixel constant blocks of one draw in the upload ring and records the views
 * that bind them. AllocateConstantBlocks must come first, as it sets the pointers and addresses in
 * DrawSetup that the later steps use. The fill steps then write guest registers, viewport and
 * point data, host hook values and motion data, either into the context's staging blocks or
 * straight into the ring. CopyOutConstants moves the staged parts a draw can read to the ring, so
 * it has to follow the last fill. Drawing threads share the motion keys, the reuse entries and the
 * trace totals, the first two under one lock.
 */
#include "renderer/draw_constants.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/pass_placement.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/polygon_offset.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/host_scale.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "renderer/upscaler_frame.h"
#include "translator/shader_translator.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kVertexFloatRegister = 0x4000;
constexpr uint32_t kPixelFloatRegister = 0x4400;
constexpr uint32_t kBoolRegister = 0x4900;  // 8 words, then the 32 loop constants
constexpr uint32_t kVertexFetchRegister = 0x4800;
constexpr uint32_t kBlendControlRegister = 0x2201;
constexpr uint32_t kProgramControlRegister = 0x2180;  // SQ_PROGRAM_CNTL
constexpr uint32_t kContextMiscRegister = 0x2181;     // SQ_CONTEXT_MISC
constexpr uint32_t kViewportScaleX = 0x210F;          // scale, offset pairs for x, y, z
constexpr uint32_t kPointSizeRegister = 0x2280;
constexpr uint32_t kPointMinMaxRegister = 0x2281;
// D3D12 requires constant buffer view addresses to be multiples of 256 bytes.
constexpr uint32_t kConstantAlignment = 256;
constexpr uint32_t kFullWidthPitch = 1280;
constexpr uint32_t kNoPositionRegister = 0xFF;
constexpr uint32_t kCameraCutSamples = 48;
constexpr uint64_t kTraceFrames = 120;
constexpr float kReactive = 0.9f;

// The staged ranges of the vertex block that every draw copies out whole.
constexpr size_t kVertexBoolsStart = offsetof(VSConstants, vb);
// These ranges come from the struct's field order, so moving a field in VSConstants or PSConstants
// changes what is copied. The assertion below stops the build when one of the checked sizes
// shifts.
constexpr size_t kVertexFetchStart = offsetof(VSConstants, vf);
constexpr size_t kVertexInfoStart = offsetof(VSConstants, vinfo);
constexpr size_t kVertexInfoBytes = offsetof(VSConstants, vfl) - kVertexInfoStart;
constexpr size_t kVertexUserStart = offsetof(VSConstants, vuser);
constexpr size_t kVertexUserBytes = sizeof(VSConstants) - kVertexUserStart;
constexpr size_t kPixelBoolsStart = offsetof(PSConstants, pb);
constexpr size_t kPixelInfoBytes = offsetof(PSConstants, tinfo) - kPixelBoolsStart;
static_assert(kVertexInfoBytes == 80 && kVertexUserBytes == 112 && kPixelInfoBytes == 192);

// A context with a register file of its own reads from that one; the others read the live
// registers.
const uint32_t* RegistersOf(const DrawContext& context) {
  return context.registerFile != nullptr ? context.registerFile : LiveRegisterFile();
}

float FloatBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A motion variant carries no rewrite of its own: its base's counts.
uint32_t RewriteIdOf(const CompiledShader* shader) {
  // Looks one step back, to the base's own id, and no further. A null shader counts as not
  // rewritten.
  if (shader == nullptr) return 0;
  if (shader->rewriteId != 0 || shader->canonicalBase == nullptr) return shader->rewriteId;
  return shader->canonicalBase->rewriteId;
}

// Clamped to 256, the number of constants a stage has. A missing shader needs none, unless the
// switch asks for the full set.
uint32_t StageConstantCount(const CompiledShader* shader, bool all) {
  if (all) return 256;
  if (shader == nullptr) return 0;
  return shader->translated.constantCount < 256 ? shader->translated.constantCount : 256;
}

// Totals since the last trace line. The adds are lock-free, and the mutex is there for the thread
// that prints and resets them.
struct ConstantsTrace {
  std::atomic<uint64_t> vertex{0};
  std::atomic<uint64_t> pixel{0};
  std::atomic<uint64_t> draws{0};
  std::atomic<uint64_t> lastLineFrame{~0ull};  // ~0: nothing traced yet
  std::mutex lineLock;
};

ConstantsTrace& Trace() {
  static ConstantsTrace trace;
  return trace;
}

void TraceConstantsUsed(uint32_t vertexCount, uint32_t pixelCount) {
  ConstantsTrace& trace = Trace();
  trace.vertex.fetch_add(vertexCount, std::memory_order_relaxed);
  trace.pixel.fetch_add(pixelCount, std::memory_order_relaxed);
  trace.draws.fetch_add(1, std::memory_order_relaxed);
  const uint64_t frame = FrameCounter();
  uint64_t last = trace.lastLineFrame.load(std::memory_order_relaxed);
  // The very first draw only sets the starting frame. If the exchange fails, another thread has
  // just set it, which serves equally well.
  if (last == ~0ull) {
    trace.lastLineFrame.compare_exchange_strong(last, frame, std::memory_order_relaxed);
    return;
  }
  if (frame < last + kTraceFrames) return;
  std::lock_guard<std::mutex> lock(trace.lineLock);
  // Several threads can pass the frame test together. The first to get the lock moves
  // lastLineFrame on, and the others see that it no longer equals the value they read and leave,
  // so one line is printed per interval.
  if (trace.lastLineFrame.load(std::memory_order_relaxed) != last) return;  // another thread
  const uint64_t draws = trace.draws.exchange(0, std::memory_order_relaxed);
  const uint64_t vertex = trace.vertex.exchange(0, std::memory_order_relaxed);
  const uint64_t pixel = trace.pixel.exchange(0, std::memory_order_relaxed);
  trace.lastLineFrame.store(frame, std::memory_order_relaxed);
  if (draws == 0) return;
  LogPrintf("constants used: vs %.1f ps %.1f per draw (%llu draws)",
            static_cast<double>(vertex) / static_cast<double>(draws),
            static_cast<double>(pixel) / static_cast<double>(draws),
            static_cast<unsigned long long>(draws));
}

// The variable is parsed once, on first use; a later change to the environment has no effect.
const ForcedBool& ForcedBoolSetting() {
  static const ForcedBool forced = ParseForcedBool(std::getenv("MOVRA_FORCE_BOOL"));
  return forced;
}

// The previous-frame lookup's own state: how often each draw key was seen in the constant
// frame it names. Its lock also serialises the reuse map between drawing threads.
struct MotionKeys {
  std::mutex lock;
  std::unordered_map<uint64_t, uint32_t> occurrences;
  uint32_t frame = 0;
};

MotionKeys& Keys() {
  static MotionKeys keys;
  return keys;
}

void CopyRange(uint8_t* ring, const uint8_t* staging, size_t start, size_t bytes) {
  if (bytes != 0) std::memcpy(ring + start, staging + start, bytes);
}

// The mask must not be 0, for which __builtin_clz is undefined; the caller tests that. A mask of
// 0x12 gives 4.
uint32_t HighestBit(uint32_t mask) { return 31u - static_cast<uint32_t>(__builtin_clz(mask)); }

}  // namespace

// Accepts exactly "<bit>:<value>" in decimal. "37:1" forces bit 37 on and "37:0" forces it off;
// null, trailing text or a bit of 256 and more returns the setting as it was constructed.
ForcedBool ParseForcedBool(const char* text) {
  ForcedBool forced;
  if (text == nullptr) return forced;
  char* end = nullptr;
  const unsigned long bit = std::strtoul(text, &end, 10);
  // strtoul itself would accept leading blanks and a sign, so the first character is tested to be
  // a digit as well.
  if (end == text || *text < '0' || *text > '9' || *end != ':') return forced;
  const char* valueText = end + 1;
  const unsigned long value = std::strtoul(valueText, &end, 10);
  if (end == valueText || *valueText < '0' || *valueText > '9' || *end != '\0') return forced;
  if (bit >= 256) return forced;
  forced.active = true;
  forced.bit = static_cast<uint32_t>(bit);
  forced.value = value != 0;
  return forced;
}

void FillBoolAndLoopConstants(const uint32_t* registers, const ForcedBool& forced,
                              VSConstants& vertex, PSConstants& pixel) {
  // Eight words hold the 256 bool bits, and the 32 loop constants follow directly in the register
  // file, so one pass reads both. The registers are big-endian and are swapped here.
  uint32_t words[8 + 32];
  for (uint32_t i = 0; i < 8 + 32; ++i) words[i] = __builtin_bswap32(registers[kBoolRegister + i]);
  if (forced.active) {
    // Done after the byte swap, so that the bit number refers to host order. Bit 37 is bit 5 of
    // word 1.
    const uint32_t bit = 1u << (forced.bit & 31);
    uint32_t& word = words[forced.bit >> 5];
    word = forced.value ? word | bit : word & ~bit;
  }
  static_assert(sizeof(vertex.vb) + sizeof(vertex.vl) == sizeof(words));
  // Both stages get the same words, the forced bit included.
  std::memcpy(vertex.vb, words, sizeof(vertex.vb));
  std::memcpy(vertex.vl, words + 8, sizeof(vertex.vl));
  std::memcpy(pixel.pb, words, sizeof(pixel.pb));
  std::memcpy(pixel.pl, words + 8, sizeof(pixel.pl));
}

MotionConstantCounts& MotionConstantStatistics() {
  static MotionConstantCounts counts;
  return counts;
}

// False means that the draw has no blocks and must not go on to the fill steps. On success, each
// block's CPU pointer and GPU address come from the same ring offset, so what is written through
// one is read through the other.
bool AllocateConstantBlocks(DrawContext& context, DrawSetup& setup) {
  const uint64_t vsOffset = RingAlloc(kVsConstantBytes, kConstantAlignment);
  if (vsOffset == kRingFull) return false;
  const uint64_t psOffset = RingAlloc(kPsConstantBytes, kConstantAlignment);
  if (psOffset == kRingFull) return false;
  FrameSlot& slot = CurrentFrameSlot();
  if (slot.ringBase == nullptr) return false;  // no mapped ring: nothing to write into
  const uint64_t gpuBase = slot.uploadRing ? slot.uploadRing->GetGPUVirtualAddress() : 0;
  setup.vsOffset = vsOffset;
  setup.psOffset = psOffset;
  setup.vsRing = slot.ringBase + vsOffset;
  setup.psRing = slot.ringBase + psOffset;
  setup.vsAddress = gpuBase + vsOffset;
  setup.psAddress = gpuBase + psOffset;
  setup.previousVsAddress = 0;
  setup.hooked = false;
  // Chosen anew for each draw. When staged, the fill steps write to the context's blocks and
  // CopyOutConstants must run; otherwise vs and ps are the ring itself and that step returns at
  // once.
  setup.staged = !LiveSwitches().constantsInRing.on;
  setup.vs = setup.staged ? context.vsStaging : setup.vsRing;
  setup.ps = setup.staged ? context.psStaging : setup.psRing;
  return true;
}

void FillGuestConstants(DrawContext& context, DrawSetup& setup) {
  const uint32_t* registers = RegistersOf(context);
  const RendererSwitches& switches = LiveSwitches();
  const bool all = switches.allConstants.on;
  const Host& host = GetHost();
  // One rewritten stage is enough. The flag is kept in the setup because RunDrawHooks and
  // CopyOutConstants have to make the same choice as the copy below.
  setup.hooked = host.onDraw != nullptr &&
                 (RewriteIdOf(setup.vertex) != 0 || RewriteIdOf(setup.pixel) != 0);

  // The float constants go straight to the ring, except the vertex ones the host hook sees.
  const uint32_t vertexCount = StageConstantCount(setup.vertex, all);
  const uint32_t pixelCount = StageConstantCount(setup.pixel, all);
  static const uint64_t kNoMask[4] = {};
  if (setup.vertex != nullptr || all) {
    // The hook receives the vertex block and may look at its float constants, so for a hooked draw
    // they must be in the block it is given. CopyOutConstants then starts at byte 0 instead of at
    // the bools, which brings them to the ring.
    uint8_t* destination = setup.hooked ? setup.vs : setup.vsRing;
    CopyUsedConstants(destination, registers + kVertexFloatRegister,
                      setup.vertex != nullptr ? setup.vertex->translated.constantMask : kNoMask,
                      vertexCount, all || setup.hooked);
  }
  if (setup.pixel != nullptr || all) {
    CopyUsedConstants(setup.psRing, registers + kPixelFloatRegister,
                      setup.pixel != nullptr ? setup.pixel->translated.constantMask : kNoMask,
                      pixelCount, all || setup.hooked);
  }
  if (switches.traceConstantsUsed.on) TraceConstantsUsed(vertexCount, pixelCount);

  FillBoolAndLoopConstants(registers, ForcedBoolSetting(), VertexBlock(setup), PixelBlock(setup));
}

void FillVertexInfo(DrawContext& context, DrawSetup& setup) {
  VSConstants& vertex = VertexBlock(setup);
  PSConstants& pixel = PixelBlock(setup);

  float wide = 1.0f;
  float aspect = 1.0f;
  // The pitch is the low 14 bits of the surface info. Only a pass exactly 1280 wide gets the
  // wide-view factors; with the others both stay 1, which leaves the first three vwide values at 1
  // too.
  if ((setup.surfaceInfo & 0x3FFF) == kFullWidthPitch) {
    wide = WideFovFactor();
    aspect = DisplayAspectFactor();
  }
  vertex.vwide[0] = 1.0f / wide;
  vertex.vwide[1] = aspect / wide;
  vertex.vwide[2] = LiveSwitches().noHudSqueeze.on ? 1.0f : 1.0f / aspect;
  vertex.vwide[3] = 1.0f;

  // Records past the shader's own are never read (nor copied out).
  if (setup.vertex != nullptr) {
    const auto& records = setup.vertex->translated.vertexFetchRecords;
    // The same limit of 32 applies in CopyOutConstants, so what is written here and what is copied
    // there agree.
    const size_t count = records.size() < 32 ? records.size() : 32;
    if (count != 0) std::memcpy(vertex.vfl, records.data(), count * sizeof(vertex.vfl[0]));
  }

  vertex.vinfo[0] = setup.converted != nullptr ? static_cast<uint32_t>(setup.converted->ringOffset)
                                               : 0;
  vertex.vinfo[1] = setup.primitive == kPrimPointList ? 2 : 0;

  vertex.vdepth[0] = PolygonOffsetDepth(context);
  vertex.vdepth[1] = vertex.vdepth[2] = vertex.vdepth[3] = 0.0f;

  for (uint32_t axis = 0; axis < 3; ++axis) {
    // Scale and offset alternate in the registers: axis 1 reads its scale from 0x2111 and its
    // offset from 0x2112.
    vertex.vscale[axis] = FloatBits(ReadViewRegister(context, kViewportScaleX + 2 * axis));
    vertex.voffset[axis] = FloatBits(ReadViewRegister(context, kViewportScaleX + 2 * axis + 1));
  }
  vertex.vscale[3] = 0.0f;
  vertex.voffset[3] = 0.0f;

  const uint32_t bigPass = BigPassWidth(context);
  vertex.vinfo[2] = bigPass != 0 ? bigPass : kNormalPassWidth;
  vertex.vinfo[3] = PassHeight(context);

  const uint32_t pointSize = ReadViewRegister(context, kPointSizeRegister);
  const uint32_t pointLimits = ReadViewRegister(context, kPointMinMaxRegister);
  // Each register packs two 16-bit fields in steps of one eighth, so 0x0008 becomes 1.0. The size
  // takes the high half first and the limits take the low half first.
  vertex.vpoint[0] = static_cast<float>(pointSize >> 16) * 0.125f;
  vertex.vpoint[1] = static_cast<float>(pointSize & 0xFFFF) * 0.125f;
  vertex.vpoint[2] = static_cast<float>(pointLimits & 0xFFFF) * 0.125f;
  vertex.vpoint[3] = static_cast<float>(pointLimits >> 16) * 0.125f;

  // Only a motion draw sets these; the rest copy out zeros rather than an older draw's values.
  std::memset(vertex.vjitter, 0, sizeof(vertex.vjitter));

  // Bit 18 of the program control word decides whether the register number in bits 8 to 15 of the
  // other word counts. When it is clear, 0xFF stands for none.
  pixel.pinfo[1] = (ReadViewRegister(context, kProgramControlRegister) >> 18) & 1
                       ? (ReadViewRegister(context, kContextMiscRegister) >> 8) & 0xFF
                       : kNoPositionRegister;
}

// Needs `hooked` from FillGuestConstants and has to run before CopyOutConstants, or what the host
// writes would miss the ring.
void RunDrawHooks(DrawContext& context, DrawSetup& setup) {
  VSConstants& vertex = VertexBlock(setup);
  // Cleared even for draws without a rewrite, because the staging block still holds the previous
  // draw's values and this range is copied out for every staged draw.
  std::memset(vertex.vuser, 0, sizeof(vertex.vuser));
  setup.clearBeforeDraw = false;
  const uint32_t vertexRewrite = RewriteIdOf(setup.vertex);
  const uint32_t pixelRewrite = RewriteIdOf(setup.pixel);
  if (vertexRewrite == 0 && pixelRewrite == 0) return;
  const Host& host = GetHost();
  if (setup.hooked && host.onDraw != nullptr) {
    host.onDraw(context.vertexHash, context.pixelHash, vertexRewrite, pixelRewrite, &vertex,
                vertex.vuser);
  }
  // Asked for any rewritten draw, whether or not onDraw exists. The colour is taken over only when
  // the host answers with a nonzero value.
  if (host.clearBeforeDraw != nullptr) {
    float colour[4] = {};
    if (host.clearBeforeDraw(context.vertexHash, context.pixelHash, vertexRewrite, pixelRewrite,
                             colour) != 0) {
      setup.clearBeforeDraw = true;
      std::memcpy(setup.clearColour, colour, sizeof colour);
    }
  }
}

// Replaces the 1.0 that FillVertexInfo put there, so it must run after that step and once the
// context knows whether the draw samples a resolved scene.
void FinishConstantFill(DrawContext& context, DrawSetup& setup) {
  VertexBlock(setup).vwide[3] = context.sampledResolvedScene ? 0.0f : 1.0f;
}

// Finds the constant block that the same draw used in the previous frame, so that the motion
// variant can read both. FillVertexInfo clears vjitter and therefore has to run before this.
void FillPreviousFrameConstants(DrawContext& context, DrawSetup& setup) {
  if (!setup.motion) {
    setup.previousVsAddress = 0;
    return;
  }
  static Switch noReactive("MOVRA_NO_REACTIVE");
  const uint32_t* registers = RegistersOf(context);
  TemporalFrameState& temporal = TemporalFrame();
  const uint32_t frame = temporal.constantFrame;
  const bool historyReset = temporal.historyReset != 0;

  // There is no draw identity to carry over between frames, so one is mixed from the index base,
  // the initiator, both shader hashes and, below, the first vertex fetch constant. The range test
  // there keeps the register read inside the fetch constants.
  uint64_t key = (static_cast<uint64_t>(setup.indexBase) << 20) ^ setup.initiator ^
                 context.pixelHash ^ (context.vertexHash * 0x9E3779B97F4A7C15ull);
  if (setup.vertex != nullptr && !setup.vertex->translated.vertexFetchConstants.empty() &&
      setup.vertex->translated.vertexFetchConstants[0] < kVertexFetchConstants) {
    const uint32_t slot = setup.vertex->translated.vertexFetchConstants[0];
    key ^= __builtin_bswap32(registers[kVertexFetchRegister + 2 * slot]);
    key *= 0xFF51AFD7ED558CCDull;
  }

  const uint64_t current = setup.vsAddress;
  bool history = false;
  uint64_t previous = current;
  {
    MotionKeys& keys = Keys();
    std::lock_guard<std::mutex> lock(keys.lock);
    if (keys.frame != frame) {
      // The occurrences count within one constant frame; a new frame starts them again.
      keys.occurrences.clear();
      keys.frame = frame;
    }
    // Draws with equal keys are told apart by their order within the frame. The first has seen = 0
    // and keeps its key, the second mixes in 1 times the multiplier; they match last frame's
    // entries as long as the order is the same.
    const uint32_t seen = keys.occurrences[key]++;
    key ^= static_cast<uint64_t>(seen) * 0xC2B2AE3D27D4EB4Full;

    ConstantReuseEntry& entry = ConstantReuseSlot(key);
    // A new entry is all zeros, which would pass the frame test in the first temporal frame:
    // history needs a block really written last frame, never address 0.
    const uint64_t last = entry.vertexConstants[(frame & 1) ^ 1];
    // The stamp must be exactly one frame old: an entry that skipped a frame holds an address from
    // an older one. The two addresses alternate by parity, so frame 7 reads index 0 here and
    // writes index 1 below.
    if (entry.frameStamp + 1 == frame && !historyReset && last != 0) {
      history = true;
      previous = last;
    }

    const uint32_t vertexCount =
        StageConstantCount(setup.vertex, false);  // the translation's own count
    // Compares the first four vertex constants, 16 floats, with those of the previous frame as a
    // sign of a camera cut. It stops at 48 comparisons, and a shader with fewer than four
    // constants has no such matrix to offer.
    if (temporal.cameraCutComparisons < kCameraCutSamples && vertexCount >= 4) {
      float now[16];
      for (uint32_t i = 0; i < 16; ++i)
        now[i] = FloatBits(__builtin_bswap32(registers[kVertexFloatRegister + i]));
      // The matrix has its own stamp, because it is stored only while samples are still wanted,
      // whereas the addresses are stored on each motion draw.
      if (history && entry.matrixFrame + 1 == frame) {
        float nowLength = 0.0f, oldLength = 0.0f, dot = 0.0f;
        for (uint32_t i = 0; i < 16; ++i) {
          nowLength += now[i] * now[i];
          oldLength += entry.matrix[i] * entry.matrix[i];
          dot += now[i] * entry.matrix[i];
        }
        // An all-zero matrix has no direction to compare, and a dot product that is not finite
        // would make the test below meaningless.
        if (nowLength > 0.0f && oldLength > 0.0f && std::isfinite(dot)) {
          ++temporal.cameraCutComparisons;
          // True when the cosine between the two matrices, taken as 16-part vectors, is under 0.9.
          // With squared lengths 4 and 9 the limit is 0.9 x 6 = 5.4, so a dot product of 5 counts
          // as a change; pure scaling does not.
          if (dot < 0.9f * std::sqrt(nowLength * oldLength)) ++temporal.cameraCutChanges;
        }
      }
      std::memcpy(entry.matrix, now, sizeof now);
      entry.matrixFrame = frame;
    }

    // Stored after last frame's address has been read, and still under the lock, so the next frame
    // finds this block.
    entry.vertexConstants[frame & 1] = current;
    entry.frameStamp = frame;
  }
  // Without history this is the current block's address, so the shader compares the draw with
  // itself.
  setup.previousVsAddress = previous;

  MotionConstantCounts& counts = MotionConstantStatistics();
  counts.writingMotion.fetch_add(1, std::memory_order_relaxed);
  if (history) counts.motionKnown.fetch_add(1, std::memory_order_relaxed);

  VSConstants& vertex = VertexBlock(setup);
  vertex.vjitter[0] = temporal.jitterPair[0];
  vertex.vjitter[1] = temporal.jitterPair[1];
  // A draw without history gets 0.9, unless the whole history was reset, when that would apply to
  // every draw, or the switch turns it off.
  const float reactive = !history && !historyReset && !noReactive.on ? kReactive : 0.0f;
  const uint32_t sourceFactor = ReadViewRegister(context, kBlendControlRegister) & 0x1F;
  const bool alphaBlended = sourceFactor == 6 || sourceFactor == 7;
  // Just one of the two components can be nonzero; the source blend factor, the low five bits of
  // the register, decides which.
  vertex.vjitter[2] = alphaBlended ? reactive : 0.0f;
  vertex.vjitter[3] = alphaBlended ? 0.0f : reactive;
}

void CopyOutConstants(DrawContext&, DrawSetup& setup) {
  if (!setup.staged) return;  // every field went straight into the ring
  const uint8_t* vs = setup.vs;
  const uint8_t* ps = setup.ps;
  // For an unhooked draw the float constants are already in the ring and their staging bytes are
  // stale, so copying from 0 would overwrite good values.
  const size_t vertexStart = setup.hooked ? 0 : kVertexBoolsStart;
  if (LiveSwitches().fullConstantBlocks.on) {
    CopyRange(setup.vsRing, vs, vertexStart, sizeof(VSConstants) - vertexStart);
    CopyRange(setup.psRing, ps, kPixelBoolsStart, sizeof(PSConstants) - kPixelBoolsStart);
    return;
  }

  CopyRange(setup.vsRing, vs, vertexStart, kVertexFetchStart - vertexStart);
  if (setup.vertex != nullptr) {
    uint32_t highest = 0;
    bool any = false;
    for (uint32_t slot : setup.vertex->translated.vertexFetchConstants) {
      if (slot >= kVertexFetchConstants) continue;  // such draws are skipped before this
      if (!any || slot > highest) highest = slot;
      any = true;
    }
    // Copies 16 bytes for each slot up to the highest one used, gaps included. If slots 1 and 5
    // are used, that is 6 x 16 = 96 bytes.
    if (any) CopyRange(setup.vsRing, vs, kVertexFetchStart, (highest + 1) * 16);
    const size_t records = setup.vertex->translated.vertexFetchRecords.size();
    CopyRange(setup.vsRing, vs, offsetof(VSConstants, vfl), (records < 32 ? records : 32) * 16);
  }
  CopyRange(setup.vsRing, vs, kVertexInfoStart, kVertexInfoBytes);
  CopyRange(setup.vsRing, vs, kVertexUserStart, kVertexUserBytes);

  CopyRange(setup.psRing, ps, kPixelBoolsStart, kPixelInfoBytes);
  // The draw's own mask is joined with those of both shaders, so a slot named by any of them is
  // covered. If bits 0 and 4 are set, 5 x 16 = 80 bytes go out of each array; an empty mask must
  // skip HighestBit.
  uint32_t textures = setup.textureMask;
  if (setup.vertex != nullptr) textures |= setup.vertex->translated.textureSlotMask;
  if (setup.pixel != nullptr) textures |= setup.pixel->translated.textureSlotMask;
  if (textures != 0) {
    const size_t bytes = (HighestBit(textures) + 1) * 16;
    CopyRange(setup.psRing, ps, offsetof(PSConstants, tinfo), bytes);
    CopyRange(setup.psRing, ps, offsetof(PSConstants, tbias), bytes);
  }
}

// Root parameters 0 and 1 take the two blocks. The previous block's index depends on whether lean
// fetch is on and must match the root signature in use; an address of 0 falls back to the current
// block, so the view never points at null because of missing history.
void RecordConstantViews(DrawContext& context, DrawSetup& setup) {
  CommandRecorder& recorder = CurrentRecorder(context);
  recorder.Append(kOpCbv, rec::Cbv{0, setup.vsAddress});
  recorder.Append(kOpCbv, rec::Cbv{1, setup.psAddress});
  if (setup.motion) {
    const uint32_t index = LeanFetchEnabled() ? 5 : 4;
    const uint64_t previous = setup.previousVsAddress != 0 ? setup.previousVsAddress
                                                           : setup.vsAddress;
    recorder.Append(kOpCbv, rec::Cbv{index, previous});
  }
}

}  // namespace quab2gpu

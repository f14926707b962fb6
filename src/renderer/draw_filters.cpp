#include "renderer/draw_filters.h"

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
#include "common/log_budget.h"
#include "pipelines/compiled_shader.h"
#include "renderer/command_recorder.h"
#include "renderer/device_failures.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kSkipFileEveryFrames = 30;
constexpr uint64_t kDumpSpacingFrames = 60;  // a dump only when more than this many passed
constexpr uint32_t kCompositePitch = 0x820;  // 2080 pixels
constexpr uint64_t kDrawCheckLines = 20;
constexpr uint32_t kTextureFetchSlots = 32;
constexpr uint32_t kDumpVertexFetchSlots = 8;
constexpr uint32_t kMotionFlag = 1u << 10;  // PipelineKey flags: made for the motion root

uint32_t ReadCompositeTarget() {
  const char* text = std::getenv("MOVRA_CAPTURE_COMPOSITE");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

uint64_t ReadDumpFrame() {
  const char* text = std::getenv("MOVRA_DUMP_FRAME");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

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
  std::once_flag settingsRead;
  FrameFilterSettings settings;

  std::mutex lock;
  DrawSkipFile file;
  bool fileRead = false;
  uint64_t fileReadFrame = 0;  // frame counter of the last read
  bool dumped = false;
  uint64_t lastDumpFrame = 0;
  CompositeCount composite;

  LogBudget drawCheckLines;
};

FilterState& State() {
  static FilterState* state = new FilterState;  // drawing threads may outlive exit handlers
  return *state;
}

const FrameFilterSettings& Settings() {
  FilterState& state = State();
  std::call_once(state.settingsRead, [&] { state.settings = ReadFrameFilterSettings(); });
  return state.settings;
}

uint32_t Reg(const DrawContext& context, uint32_t index) { return ReadViewRegister(context, index); }

// The draw's number: the frame's draw count before it (a piece adds the draws it made so far).
uint32_t DrawNumber(DrawContext& context) {
  const RecordingState& recording = CurrentRecordingState(context);
  uint32_t number = FrameDrawCount().load(std::memory_order_relaxed);
  if (recording.inPiece) number += recording.drawCount;
  return number;
}

uint64_t DumpFrameNow(const FrameFilterSettings& settings) {
  const uint64_t live = DrawTraceFrame();
  return live != 0 ? live : settings.dumpFrame;
}

std::string ReadWholeFile(const char* path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  if (!found) return {};
  std::string text;
  char chunk[4096];
  // The file is a few words; a very long one is read no further than needed.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() >= 64 * 1024) break;
  }
  return text;
}

// The format number the dump shows: the guest's, with the 50-56 aliases shown as the formats
// they stand for.
uint32_t DumpFormat(uint32_t format) {
  static const uint32_t kAliases[] = {6, 18, 19, 20, 7, 16, 17};
  return format >= 50 && format <= 56 ? kAliases[format - 50] : format;
}

void LogDrawInformation(const DrawContext& context, const DrawSetup& setup, uint32_t draw) {
  LogPrintf("draw info %u: initiator %08X index base %08X size %08X vs %016llx ps %016llx", draw,
            setup.initiator, setup.indexBase, setup.indexSize,
            static_cast<unsigned long long>(context.vertexHash),
            static_cast<unsigned long long>(context.pixelHash));
  for (uint32_t slot = 0; slot < kDumpVertexFetchSlots; ++slot) {
    // Vertex fetch slot n: the two words at 0x4800 + 2n.
    const uint32_t first = reg::kTextureFetchBase + 2 * slot;
    LogPrintf("  vertex fetch %u: %08X %08X", slot, Reg(context, first), Reg(context, first + 1));
  }
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    uint32_t w[6];
    for (uint32_t i = 0; i < 6; ++i) w[i] = Reg(context, reg::kTextureFetchBase + 6 * slot + i);
    if ((w[0] & 3) != kFetchConstantTexture) continue;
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
  const uint32_t pixelMask = setup.pixel != nullptr ? setup.pixel->translated.textureSlotMask : 0;
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    if ((setup.textureMask >> slot & 1) == 0) continue;
    uint32_t w[6];
    for (uint32_t i = 0; i < 6; ++i) w[i] = Reg(context, reg::kTextureFetchBase + 6 * slot + i);
    TextureFetch fetch{};
    std::memcpy(fetch.words, w, sizeof w);
    char item[192];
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

void TraceDraw(DrawContext& context, const DrawSetup& setup) {
  const std::string textures = TextureSlotsText(context, setup);
  const size_t converted = setup.converted != nullptr ? setup.converted->entries.size() : 0;
  uint32_t first[6] = {};
  uint32_t last = 0;
  if (converted != 0) {
    const std::vector<uint32_t>& list = setup.converted->entries;
    for (size_t i = 0; i < 6 && i < converted; ++i) first[i] = list[i];
    last = list[converted - 1];
  }
  LogPrintf("    indices (initiator %08X dma %08X offset %u): %u %u %u %u %u %u ... %u",
            setup.initiator, setup.indexBase, Reg(context, 0x2102), first[0], first[1], first[2],
            first[3], first[4], first[5], last);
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
  LogPrintf("    host: scissor %ld,%ld-%ld,%ld viewport %g,%g %gx%g", static_cast<long>(setup.hostScissor.left),
            static_cast<long>(setup.hostScissor.top), static_cast<long>(setup.hostScissor.right),
            static_cast<long>(setup.hostScissor.bottom), setup.viewport.TopLeftX,
            setup.viewport.TopLeftY, setup.viewport.Width, setup.viewport.Height);
  LogPrintf("    bools %08X %08X %08X %08X %08X %08X %08X %08X", Reg(context, 0x4900),
            Reg(context, 0x4901), Reg(context, 0x4902), Reg(context, 0x4903), Reg(context, 0x4904),
            Reg(context, 0x4905), Reg(context, 0x4906), Reg(context, 0x4907));
  LogPrintf("    surface %08X color %08X depth %08X depthctl %08X stencil %08X colorctl %08X mode %X",
            Reg(context, 0x2000), Reg(context, 0x2001), Reg(context, 0x2002),
            Reg(context, 0x2200), Reg(context, 0x210D), Reg(context, 0x2202),
            Reg(context, 0x2208) & 7);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsers and decisions

DrawSkipFile ParseDrawSkipFile(std::string_view text) {
  DrawSkipFile file;
  const std::string whole(text);
  const char* at = whole.c_str();
  // fscanf's consumption: "%u %u" takes what it matched, also when the second number is missing.
  unsigned a = 0, b = 0;
  int used = 0;
  if (std::sscanf(at, "%u %u%n", &a, &b, &used) == 2) {
    file.skipFirst = a;
    file.skipEnd = b;
    at += used;
  } else if (std::sscanf(at, "%u%n", &a, &used) == 1) {
    at += used;
  }
  char keyword[16] = {}, value[32] = {};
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

bool DebugSwitchValueOn(const char* text) {
  return text != nullptr && text[0] != '\0' && text[0] != '0';
}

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
  if (std::sscanf(text, "%u,%u,%u", &start, &step, &count) != 3) return sweep;
  return SweepSetting{start, step, count};
}

DrawRange ParseSkipDraws(const char* text) {
  DrawRange range;
  if (text == nullptr) return range;
  unsigned first = 0, end = 0;
  if (std::sscanf(text, "%u-%u", &first, &end) != 2) return range;
  return DrawRange{first, end};
}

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

bool SweepLeavesOut(const SweepSetting& sweep, uint64_t dumpFrame, uint64_t frame, uint32_t draw,
                    bool sweepOnly) {
  if (sweep.count == 0 || dumpFrame == 0) return false;
  if (frame < dumpFrame || frame - dumpFrame >= sweep.count) return false;
  const uint64_t k = frame - dumpFrame;
  const uint64_t low = sweep.start + k * sweep.step;
  const uint64_t high = low + sweep.step;
  const bool inWindow = draw >= low && draw < high;
  if (!sweepOnly) return inWindow;
  if (draw < sweep.start) return false;
  if (draw >= uint64_t{sweep.start} + uint64_t{sweep.count} * sweep.step) return false;
  return !inWindow;
}

bool FrameFiltersLeaveOut(const FrameFilterSettings& settings, uint64_t dumpFrame,
                          uint64_t frameCounter, uint32_t draw, uint64_t vertexHash,
                          bool sweepOnly) {
  // F = 0 names no frame: the filters that compare with it stay off.
  if (dumpFrame == 0) return false;
  if (frameCounter == dumpFrame) {
    for (uint64_t hash : settings.skipVertexHashes)
      if (hash == vertexHash) return true;
  }
  const uint64_t frame = frameCounter + 1;
  if (SweepLeavesOut(settings.sweep, dumpFrame, frame, draw, sweepOnly)) return true;
  const DrawRange& skip = settings.skipDraws;
  return skip.end != 0 && frame == dumpFrame && draw >= skip.first && draw < skip.end;
}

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
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.fileRead || counter - state.fileReadFrame >= kSkipFileEveryFrames) {
      state.fileRead = true;
      state.fileReadFrame = counter;
      bool found = false;
      const std::string text = ReadWholeFile("out/draw_skip.txt", found);
      // A missing file leaves the range empty and nothing selected.
      state.file = found ? ParseDrawSkipFile(text) : DrawSkipFile{};
    }
    if (DrawSkipFileSelects(state.file, draw, context.vertexHash) &&
        (!state.dumped || counter - state.lastDumpFrame > kDumpSpacingFrames)) {
      state.dumped = true;
      state.lastDumpFrame = counter;
      dump = true;
    }
    skip = setup.edramMode != 6 && DrawSkipFileSkips(state.file, draw);
  }
  if (dump) LogDrawInformation(context, setup, draw);
  return skip;
}

bool FrameDrawFilters(DrawContext& context, const DrawSetup&) {
  const FrameFilterSettings& filters = Settings();
  if (filters.skipVertexHashes.empty() && filters.sweep.count == 0 && filters.skipDraws.end == 0)
    return false;
  const uint64_t dumpFrame = DumpFrameNow(filters);
  if (dumpFrame == 0) return false;
  const bool sweepOnly = filters.sweep.count != 0 && std::getenv("MOVRA_SWEEP_ONLY") != nullptr;
  return FrameFiltersLeaveOut(filters, dumpFrame, FrameCounter(), DrawNumber(context),
                              context.vertexHash, sweepOnly);
}

void TraceDrawComposite(DrawContext& context, const DrawSetup& setup) {
  const uint32_t target = Settings().compositeTarget;
  if (target != 0) {
    FilterState& state = State();
    const uint64_t frame = FrameCounter() + 1;
    bool reached;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      reached = state.composite.Count(frame, setup.surfaceInfo, target);
    }
    if (reached) {
      SetDrawTraceFrame(frame + 1);
      LogPrintf("capture: composite pass %d, tracing frame %llu", static_cast<int>(target),
                static_cast<unsigned long long>(frame + 1));
    }
  }
  if (DrawTraceArmed()) TraceDraw(context, setup);
}

void CheckDrawOrigin(DrawContext& context, const DrawSetup& setup) {
  if (!LoadSwitches().d3d12Debug || setup.pipeline == nullptr) return;
  PipelineInformation info;
  if (!FindPipelineInformation(setup.pipeline, &info)) return;
  const bool madeForMotion = (info.flags & kMotionFlag) != 0;
  const bool wrong = madeForMotion != setup.motion ||
                     (!setup.motion && info.vertexHash != context.vertexHash);
  if (!wrong || !State().drawCheckLines.Take(kDrawCheckLines)) return;
  const char* root = RootSignatureName(CurrentRecorder(context).lastRootSignature);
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
  State().settings = settings;
}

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

#include "diagnostics/debug_shaders.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "debug_protocol/command_line.h"
#include "debug_protocol/replies.h"
#include "debug_protocol/shader_commands.h"
#include "diagnostics/debug_server.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_map.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/draw_path.h"
#include "renderer/frame_counters.h"

namespace quab2gpu {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kOverrideWaitNs = 30 * kNsPerSecond;
constexpr int64_t kDrawPairWaitNs = 2 * kNsPerSecond;
constexpr uint32_t kDrawPairPollMs = 5;

// The graphics debugger's in-application interface, version 1.1.2, as its published layout
// gives it: GetAPI fills a table of entry points, of which two are called here.
constexpr int kRenderdocApiVersion = 10102;
constexpr size_t kTriggerCaptureSlot = 15;
constexpr size_t kTriggerMultiFrameCaptureSlot = 22;
using RenderdocGetApi = int (*)(int version, void** api);
using TriggerCapture = void (*)();
using TriggerMultiFrameCapture = void (*)(uint32_t frames);

WiredTable<DebugShaderService>& ServiceTable() {
  static WiredTable<DebugShaderService> table(SystemDebugShaderService());
  return table;
}

const DebugShaderService& Service() { return ServiceTable().Get(); }

// Serialises draw-pair requests: the request word and the map are one per process.
std::mutex& DrawPairRequestLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Writes `text` to `path`, replacing a file of that name; false unless every byte was written.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

DebugShaderService SystemDebugShaderService() {
  return DebugShaderService{
      .setShaderOverride = SetShaderOverride,
      .isShaderInUse = IsShaderInUse,
      .getShaderSource = GetShaderSource,
      .armDrawTrace = ArmDrawTrace,
  };
}

void InstallDebugShaderService(const DebugShaderService& service) {
  ServiceTable().Install(service);
}

std::string DebugOverride(bool pixel, ArgStream& args) {
  OverrideArguments request;
  if (!ParseOverride(pixel, args, &request)) return ReplyError(kOverrideUsage);
  const DebugShaderService& service = Service();
  const uint64_t alias = service.setShaderOverride(request.hash, request.text);
  const int64_t start = NowNs();
  bool ready = true;
  if (alias == 0) {
    WaitFrames(3, 2.0);  // the shader's own hash is drawn again
  } else {
    // The alias is drawn once its shader and a pipeline with it are built; a text the compiler
    // rejects never gets there, and the reply says so after 30 s.
    ready = false;
    while (NowNs() - start < kOverrideWaitNs) {
      WaitFrames(1, 0.1);
      if (service.isShaderInUse(alias)) {
        WaitFrames(3, 2.0);
        ready = true;
        break;
      }
    }
  }
  return ReplyOk(OverrideBody(alias, ready));
}

std::string DebugHlsl(ArgStream& args) {
  HlslArguments request;
  if (!ParseHlsl(args, &request)) return ReplyError(kHlslUsage);
  const std::string text = Service().getShaderSource(request.hash);
  if (text.empty()) return ReplyError(kNoShaderSource);
  // The default folder is made whatever the path; a path into another folder that is missing
  // is not written.
  std::error_code ignored;
  std::filesystem::create_directory("out", ignored);
  std::filesystem::create_directory("out/hlsl", ignored);
  if (!WriteWhole(request.path, text)) return ReplyError("can't write " + request.path);
  return ReplyOk(HlslBody(request.path, text.size()));
}

std::string CollectDrawPairsJson() {
  std::lock_guard<std::mutex> serial(DrawPairRequestLock());
  TakeDrawPairs();  // the counts of an earlier request go
  std::atomic<int32_t>& request = DrawPairCollection();
  request.store(1);
  const int64_t start = NowNs();
  while (request.load() != 0 && NowNs() - start < kDrawPairWaitNs) Clock().sleepMs(kDrawPairPollMs);
  std::string items;
  bool first = true;
  for (const DrawPairCount& pair : TakeDrawPairs()) {
    items += DrawPairItem(first, pair.vertexHash, pair.pixelHash, pair.draws);
    first = false;
  }
  return items;
}

std::string DebugDrawstats() { return ReplyOk("\"pairs\":[" + CollectDrawPairsJson() + "]"); }

std::string DebugRdcapture(ArgStream& args) {
  // Only a debugger already in the process: loading it here would start its hooks mid-run.
  HMODULE module = GetModuleHandleW(L"renderdoc.dll");
  if (module == nullptr) return ReplyError(kNoRenderdoc);
  const auto getApi =
      reinterpret_cast<RenderdocGetApi>(reinterpret_cast<void*>(GetProcAddress(module, "RENDERDOC_GetAPI")));
  void* api = nullptr;
  if (getApi == nullptr || getApi(kRenderdocApiVersion, &api) == 0 || api == nullptr)
    return ReplyError(kRenderdocApiFailed);
  uint32_t frames = 1;
  if (!ParseCaptureFrames(args, &frames)) return ReplyError(kRdcaptureUsage);
  void* const* table = static_cast<void* const*>(api);
  if (frames < 2) {
    const auto trigger = reinterpret_cast<TriggerCapture>(table[kTriggerCaptureSlot]);
    if (trigger == nullptr) return ReplyError(kRenderdocApiFailed);
    trigger();
  } else {
    const auto trigger =
        reinterpret_cast<TriggerMultiFrameCapture>(table[kTriggerMultiFrameCaptureSlot]);
    if (trigger == nullptr) return ReplyError(kRenderdocApiFailed);
    trigger(frames);
  }
  return ReplyOk("\"note\":\"captured at the next present\"");
}

std::string DebugCapture() {
  Service().armDrawTrace();
  return ReplyOk("\"note\":\"traced into out\\\\capture and play log at the next frame\"");
}

}  // namespace quab2gpu

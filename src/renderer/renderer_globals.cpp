#include "renderer/renderer_globals.h"

#include <cstdlib>

#include "common/environment.h"
#include "platform/clock.h"
#include "renderer/frame_counters.h"

namespace quab2gpu {
namespace {

RendererLoadSwitches ReadLoadSwitches() {
  RendererLoadSwitches read;
  read.gpuShaders = EnvironmentSet("MOVRA_GPU_SHADERS");
  read.gpuPasses = read.gpuShaders || EnvironmentSet("MOVRA_GPU_PASSES");
  read.dumpHlsl = EnvironmentSet("MOVRA_DUMP_HLSL");
  read.traceDraws = ReadTraceDrawsFrame(std::getenv("MOVRA_TRACE_DRAWS"));
  read.perf = EnvironmentSet("MOVRA_PERF");
  read.d3d12Debug = EnvironmentSet("MOVRA_D3D12_DEBUG");
  read.optimizeShaders = EnvironmentSet("MOVRA_OPTIMIZE_SHADERS");
  read.frameEndTimes = EnvironmentSet("MOVRA_FRAME_END_TIMES");
  return read;
}

RendererValues* MakeValues() {
  // Never destroyed: threads that outlive the exit handlers (replay, savers) still touch them.
  auto* values = new RendererValues;
  const int64_t now = NowNs();
  values->reportWindowStart = now;
  // The draw trace starts at the frame the environment names; ArmDrawTrace replaces it later.
  SetDrawTraceFrame(LoadSwitches().traceDraws);
  return values;
}

}  // namespace

uint64_t ReadTraceDrawsFrame(const char* text) {
  if (text == nullptr) return 0;
  return std::strtoull(text, nullptr, 10);
}

const RendererLoadSwitches& LoadSwitches() {
  static const RendererLoadSwitches switches = ReadLoadSwitches();
  return switches;
}

RendererSwitches& LiveSwitches() {
  static RendererSwitches* switches = new RendererSwitches;  // switches live for the process
  return *switches;
}

RendererValues& RendererGlobalValues() {
  static RendererValues* values = MakeValues();
  return *values;
}

void InitRendererGlobals() {
  LoadSwitches();
  LiveSwitches();
  RendererGlobalValues();
}

}  // namespace quab2gpu
